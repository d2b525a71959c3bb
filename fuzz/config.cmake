# The configuration file's reader and its error report.
ostreld_fuzzer(config_toml
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_toml_fuzz.cpp ${PROJECT_SOURCE_DIR}/src/ostreld/config.cpp
  DEPS ostreld_core)
target_include_directories(config_toml_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src/ostreld/include)
target_compile_definitions(config_toml_fuzz PRIVATE TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=0)
