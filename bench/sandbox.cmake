# Process-backend lifecycles and exec round trips; audit-line building and durable appends.
add_executable(sandbox_bench ${CMAKE_CURRENT_SOURCE_DIR}/sandbox_bench.cpp)
target_link_libraries(sandbox_bench PRIVATE ostreld_sandbox benchmark::benchmark ostreld_warnings)
add_dependencies(benchmarks sandbox_bench)

# The audit log alone, without the rest of the daemon's library.
add_executable(audit_bench ${CMAKE_CURRENT_SOURCE_DIR}/audit_bench.cpp
                           ${PROJECT_SOURCE_DIR}/src/ostreld/audit.cpp)
target_include_directories(audit_bench PRIVATE ${PROJECT_SOURCE_DIR}/src/ostreld/include)
target_link_libraries(audit_bench PRIVATE ostreld_core nlohmann_json::nlohmann_json
                                          benchmark::benchmark ostreld_warnings)
add_dependencies(benchmarks audit_bench)
