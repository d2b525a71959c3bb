# The configuration file: reading a typical file, the error report, writing and the atomic save.
add_executable(config_bench ${CMAKE_CURRENT_SOURCE_DIR}/config_bench.cpp
                            ${PROJECT_SOURCE_DIR}/src/ostreld/config.cpp)
target_include_directories(config_bench PRIVATE ${PROJECT_SOURCE_DIR}/src/ostreld/include)
target_compile_definitions(config_bench PRIVATE TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=0)
target_link_libraries(config_bench PRIVATE ostreld_core fmt::fmt benchmark::benchmark ostreld_warnings)
add_dependencies(benchmarks config_bench)
