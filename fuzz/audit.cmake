# The audit line writer and redaction over any detail: the line is always valid JSON that reads
# back as the redacted detail.
ostreld_fuzzer(audit_line
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audit_line_fuzz.cpp ${PROJECT_SOURCE_DIR}/src/ostreld/audit.cpp
  DEPS ostreld_core nlohmann_json::nlohmann_json)
target_include_directories(audit_line_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src/ostreld/include)
