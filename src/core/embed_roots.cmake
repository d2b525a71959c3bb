# cmake -DINPUT_DIR=<dir of .crt files> -DOUTPUT=<cpp> -P embed_roots.cmake
# Writes the PEM certificates of INPUT_DIR (in file-name order, each ending with a line feed)
# as one C array, so the binary carries its own root set and never reads a host's store.
file(GLOB certs LIST_DIRECTORIES false ${INPUT_DIR}/*.crt)
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificates in ${INPUT_DIR}")
endif()
set(hex "")
foreach(cert ${certs})
  file(READ ${cert} cert_hex HEX)
  string(APPEND hex "${cert_hex}")
  if(NOT cert_hex MATCHES "0a$")
    string(APPEND hex "0a")
  endif()
endforeach()
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}
  "// Generated at build time from the ${count} certificates in ${INPUT_DIR}. Do not edit.\n"
  "extern \"C\" const unsigned char ostreld_builtin_roots_pem[] = {\n${bytes}0x00};\n"
  "extern \"C\" const unsigned long ostreld_builtin_roots_pem_size = ${size};\n")
