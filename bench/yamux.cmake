# Throughput over loopback TCP: raw sockets, one and sixteen of our Yamux streams, and one
# hashicorp yamux stream between two Go peers. A standalone program: run bin/yamux_throughput.
add_executable(yamux_throughput ${CMAKE_CURRENT_SOURCE_DIR}/yamux_throughput.cpp)
target_link_libraries(yamux_throughput PRIVATE ostreld_yamux ostreld_core ostreld_testing_base
                      ostreld_warnings)
set_target_properties(yamux_throughput PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
target_compile_definitions(yamux_throughput PRIVATE
  OSTRELD_YAMUXPEER="${CMAKE_BINARY_DIR}/bin/peers/yamuxpeer")
if(TARGET peer_yamuxpeer OR OSTRELD_BUILD_TESTS)
  add_dependencies(yamux_throughput peer_yamuxpeer)
endif()
add_dependencies(benchmarks yamux_throughput)
