# The configuration file: reading a typical file, the error report, writing and the atomic save.
add_executable(config_bench ${CMAKE_CURRENT_SOURCE_DIR}/config_bench.cpp)
target_link_libraries(config_bench PRIVATE ostreld_config benchmark::benchmark ostreld_warnings)
add_dependencies(benchmarks config_bench)
