# End-to-end tunnel measurements over loopback through the daemon's real data path: a Beast
# WebSocket server (ws:// and wss://) with our Mux, or the Go test relay, on the relay side,
# WsBytes, Mux and the data-stream handlers on the daemon side, against direct TCP, the Go tunnel
# peer and socat; and curl through a real `ostreld run`. A standalone program: scripts/bench.sh
# builds and runs bin/tunnel_bench.
add_executable(tunnel_bench ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_bench.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_relay.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/daemon_memory.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/cpu_share.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/ssh_forward.cpp)
target_link_libraries(tunnel_bench PRIVATE ostreld_ostreld ostreld_tunnel ostreld_core
                      ostreld_testing_base ostreld_warnings)
set_target_properties(tunnel_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# The Go tunnel and the Go relay (for the Go relay, memory and curl rows) are built with the test
# peers (tests on); without them their rows read "n/a". The memory and curl rows run the real
# ostreld executable.
target_compile_definitions(tunnel_bench PRIVATE
  OSTRELD_GOTUNNEL="${CMAKE_BINARY_DIR}/bin/peers/gotunnel"
  OSTRELD_GORELAY="${CMAKE_BINARY_DIR}/bin/peers/relay"
  OSTRELD_EXECUTABLE="$<TARGET_FILE:ostreld_exe>")
add_dependencies(tunnel_bench ostreld_exe)
foreach(peer gotunnel relay)
  if(TARGET peer_${peer})
    add_dependencies(tunnel_bench peer_${peer})
  endif()
endforeach()
add_dependencies(benchmarks tunnel_bench)
