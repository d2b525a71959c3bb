# The command-line parser: every argument vector must end in a command line, help or a refusal.
ostreld_fuzzer(cli_args
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_args_fuzz.cpp ${PROJECT_SOURCE_DIR}/src/ostreld/cli.cpp
  DEPS ostreld_core fmt::fmt)
target_include_directories(cli_args_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src/ostreld/include)
