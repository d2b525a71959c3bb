# The audit line writer and redaction over any detail: the line is always valid JSON that reads
# back as the redacted detail.
ostreld_fuzzer(audit_line SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audit_line_fuzz.cpp
  DEPS ostreld_audit)
