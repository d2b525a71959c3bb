# Process-backend lifecycles and exec round trips; audit-line building and durable appends.
add_executable(sandbox_bench ${CMAKE_CURRENT_SOURCE_DIR}/sandbox_bench.cpp)
target_link_libraries(sandbox_bench PRIVATE ostreld_sandbox benchmark::benchmark ostreld_warnings)
add_dependencies(benchmarks sandbox_bench)

# The audit log alone, without the rest of the daemon's library.
add_executable(audit_bench ${CMAKE_CURRENT_SOURCE_DIR}/audit_bench.cpp)
target_link_libraries(audit_bench PRIVATE ostreld_audit benchmark::benchmark ostreld_warnings)
add_dependencies(benchmarks audit_bench)
