# The session handshake's readers of relay replies (challenge and outcome records), and the
# relay URL rules with the WebSocket client's URL reader.
ostreld_fuzzer(handshake SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/handshake_fuzz.cpp DEPS ostreld_tunnel)
ostreld_fuzzer(relay_url SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_url_fuzz.cpp DEPS ostreld_tunnel)
