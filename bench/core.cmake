# Identity signing and verification, UUID parsing, key-file reading and atomic saves.
add_executable(core_bench ${CMAKE_CURRENT_SOURCE_DIR}/core_bench.cpp)
target_link_libraries(core_bench PRIVATE ostreld_core benchmark::benchmark ostreld_warnings)
add_dependencies(benchmarks core_bench)
