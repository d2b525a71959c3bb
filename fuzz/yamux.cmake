# The Yamux engine in the server role: arbitrary bytes from the peer must never crash it, never
# make it buffer past a stream window, and every protocol violation must end the connection.
ostreld_fuzzer(yamux_server
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/yamux_server_fuzz.cpp
  DEPS ostreld_yamux ostreld_core)
