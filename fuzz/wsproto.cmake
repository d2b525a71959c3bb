# The wire records read from the relay: encoded frames, control messages and the data-stream
# open record. Whatever decodes must re-encode and decode to the same value.
ostreld_fuzzer(frame_decode SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame_decode_fuzz.cpp
  DEPS ostreld_wsproto)
ostreld_fuzzer(control_message SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/control_message_fuzz.cpp
  DEPS ostreld_wsproto)
ostreld_fuzzer(open_stream SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/open_stream_fuzz.cpp
  DEPS ostreld_wsproto)
