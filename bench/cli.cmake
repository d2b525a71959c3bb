# The command-line parser, help rendering and the log line formatter.
add_executable(cli_bench ${CMAKE_CURRENT_SOURCE_DIR}/cli_bench.cpp
                         ${PROJECT_SOURCE_DIR}/src/ostreld/cli.cpp)
target_include_directories(cli_bench PRIVATE ${PROJECT_SOURCE_DIR}/src/ostreld/include)
target_link_libraries(cli_bench PRIVATE ostreld_core fmt::fmt benchmark::benchmark ostreld_warnings)
add_dependencies(benchmarks cli_bench)
