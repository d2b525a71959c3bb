# The command-line parser, help rendering and the log line formatter.
add_executable(cli_bench ${CMAKE_CURRENT_SOURCE_DIR}/cli_bench.cpp)
target_link_libraries(cli_bench PRIVATE ostreld_command_line benchmark::benchmark ostreld_warnings)
add_dependencies(benchmarks cli_bench)
