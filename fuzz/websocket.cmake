# The WebSocket client's RFC 6455 framing, fed the bytes a relay sends after the opening
# handshake.
ostreld_fuzzer(ws_frames SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ws_frames_fuzz.cpp DEPS ostreld_tunnel)
# The framing's pure header reader and its rules, on their own.
ostreld_fuzzer(ws_frame_header SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ws_frame_header_fuzz.cpp
  DEPS ostreld_tunnel)
