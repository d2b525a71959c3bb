# cmake -DINPUT=<pem bundle> -DOUTPUT=<cpp> -P embed_roots.cmake
# Writes the bundle's bytes as a C array, so the binary carries its own root set and never
# reads the host's certificate store.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT} at build time. Do not edit.\n"
  "extern \"C\" const unsigned char ostreld_builtin_roots_pem[] = {\n${bytes}0x00};\n"
  "extern \"C\" const unsigned long ostreld_builtin_roots_pem_size = ${size};\n")
