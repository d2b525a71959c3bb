# The control plane's enrollment replies: the success reply and the error reply, and the verdict
# on a whole reply (status and body) that the enrollment flow acts on.
ostreld_fuzzer(enroll_status SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/enroll_status_fuzz.cpp
  DEPS ostreld_enroll)
ostreld_fuzzer(enroll_error_body SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/enroll_error_body_fuzz.cpp
  DEPS ostreld_enroll)
