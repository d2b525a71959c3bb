# The release manifest reader and the version comparison of the self-update. Only the pure
# sources are built in (not the HTTP road of the update module).
set(update_pure_sources
  ${PROJECT_SOURCE_DIR}/src/update/manifest.cpp ${PROJECT_SOURCE_DIR}/src/update/error.cpp)
ostreld_fuzzer(manifest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/manifest_fuzz.cpp ${update_pure_sources}
  DEPS ostreld_json ostreld_core fmt::fmt)
target_include_directories(manifest_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src/update/include)
ostreld_fuzzer(is_newer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/is_newer_fuzz.cpp ${update_pure_sources}
  DEPS ostreld_json ostreld_core fmt::fmt)
target_include_directories(is_newer_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src/update/include)
