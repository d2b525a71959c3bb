# The configuration file's reader and its error report.
ostreld_fuzzer(config_toml SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_toml_fuzz.cpp
  DEPS ostreld_config)
