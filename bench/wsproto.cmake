# The strict JSON reader against nlohmann::json::parse on the control-stream payloads, and the
# frame codec against a plain copy of the same bytes.
add_executable(wsproto_bench ${CMAKE_CURRENT_SOURCE_DIR}/wsproto_bench.cpp)
target_link_libraries(wsproto_bench PRIVATE ostreld_wsproto nlohmann_json::nlohmann_json
                                         benchmark::benchmark ostreld_warnings)
add_dependencies(benchmarks wsproto_bench)
