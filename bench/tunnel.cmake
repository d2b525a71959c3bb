# End-to-end tunnel measurements over loopback: direct TCP, our Mux (both roles) in front of a
# TCP sink/source, sixteen streams, 1 KiB round trips, and socat as a plain TCP relay. A
# standalone program: scripts/bench.sh builds and runs bin/tunnel_bench.
add_executable(tunnel_bench ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_bench.cpp)
target_link_libraries(tunnel_bench PRIVATE ostreld_tunnel ostreld_core ostreld_warnings)
set_target_properties(tunnel_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(benchmarks tunnel_bench)
