# Parsers of outside input in core: UUID texts and the key file's PEM/PKCS#8.
ostreld_fuzzer(uuid_text SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/uuid_text_fuzz.cpp DEPS ostreld_core)
ostreld_fuzzer(identity_pem SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/identity_pem_fuzz.cpp
               DEPS ostreld_core)
