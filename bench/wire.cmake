# The strict JSON reader against nlohmann::json::parse on the control-stream payloads, and the
# frame codec against a plain copy of the same bytes.
add_executable(wire_bench ${CMAKE_CURRENT_SOURCE_DIR}/wire_bench.cpp)
target_link_libraries(wire_bench PRIVATE ostreld_wsproto nlohmann_json::nlohmann_json
                                         benchmark::benchmark ostreld_warnings)
add_dependencies(benchmarks wire_bench)
