# Shared build settings for every ostreld target.

add_library(ostreld_warnings INTERFACE)
target_compile_options(ostreld_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)

# ostreld_gcc12_quiet(WARNING SOURCES...)
# Turns one GCC 12 warning off for the named sources of the calling directory, where that
# release reports a known false positive; other compilers are untouched. The one that recurs,
# mismatched-new-delete, comes from GCC 12 at -O2 pairing the sized delete of Asio's recycled
# coroutine frames with the wrong allocation function; any other call says why next to it.
function(ostreld_gcc12_quiet warning)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-${warning})
  endif()
endfunction()

# Debug sections compressed in objects and executables: a build tree with debug information is
# then a fifth (ASan) to a half (RelWithDebInfo) smaller at no cost in compile time. GDB and the
# sanitizers' symbolizers read the compressed sections.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
check_cxx_compiler_flag(-gz OSTRELD_HAS_GZ)
check_linker_flag(CXX -gz OSTRELD_LINKER_HAS_GZ)
if(OSTRELD_HAS_GZ AND OSTRELD_LINKER_HAS_GZ)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

if(OSTRELD_SANITIZE)
  add_compile_options(-fsanitize=${OSTRELD_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${OSTRELD_SANITIZE})
  if(OSTRELD_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that TSan cannot see the standalone fences Asio uses; Asio's own atomics are
    # still instrumented, so the warning carries no finding of ours.
    add_compile_options(-Wno-tsan)
  endif()
  if(OSTRELD_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

if(OSTRELD_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ostreld_library(NAME SOURCES ... DEPS ... PRIVATE_DEPS ...)
# A module library `ostreld_NAME` with its public headers under include/.
# Without SOURCES, every .cpp file of the module's folder is a source.
function(ostreld_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT A_SOURCES)
    # Headers only, so far.
    add_library(ostreld_${name} INTERFACE)
    target_include_directories(ostreld_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(ostreld_${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(ostreld_${name} STATIC ${A_SOURCES})
  target_include_directories(ostreld_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(ostreld_${name} PUBLIC ${A_DEPS} PRIVATE ostreld_warnings ${A_PRIVATE_DEPS})
endfunction()

# ostreld_test(NAME SOURCES ... DEPS ... [TIMEOUT s] [LABELS ...])
# One gtest binary `ostreld_NAME_tests`, run by CTest as one test.
# Without SOURCES, every *_test.cpp file of the folder is a source.
function(ostreld_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT A_SOURCES)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(ostreld_${name}_tests ${A_SOURCES})
  target_link_libraries(ostreld_${name}_tests PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main ostreld_warnings)
  add_test(NAME ${name} COMMAND ostreld_${name}_tests)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()
