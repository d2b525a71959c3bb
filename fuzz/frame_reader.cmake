# The data stream's frame reader, in pieces of every size, against the codec.
ostreld_fuzzer(frame_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame_reader_fuzz.cpp
  DEPS ostreld_tunnel)
