# The command-line parser under ostreld's command line: every argument vector must end in a
# command line, help or a refusal.
ostreld_fuzzer(cli_args SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_args_fuzz.cpp
  DEPS ostreld_command_line)
