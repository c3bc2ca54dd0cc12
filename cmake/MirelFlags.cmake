# Compiler and linker settings shared by the module, the host code and the
# tests.

# MIREL_X86_32, MIREL_GNU_LIKE, mirel_warnings, mirel_strict_float and the
# module functions: the module's own settings, shared with the host code.
include(${CMAKE_CURRENT_LIST_DIR}/MirelModule.cmake)

if(MINGW)
  # Nothing beyond the system's own DLLs at run time: libgcc, libstdc++ and
  # winpthread are linked in. No link timestamp, so builds are repeatable.
  add_link_options(-static -Wl,--no-insert-timestamp)
endif()

if(CMAKE_CROSSCOMPILING AND WIN32)
  # Windows programs (the tests among them) run under Wine, in a prefix of
  # this build directory's own.
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${PROJECT_SOURCE_DIR}/cmake/toolchains/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
endif()

if(NOT WIN32 AND NOT APPLE)
  # Full RELRO, no executable stack: what a hardened Linux binary carries.
  add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endif()

# Sanitizer builds (the linux64-asan and linux64-tsan presets): every target,
# the module included, is instrumented, and any report ends the run.
set(MIREL_SANITIZE "" CACHE STRING
  "Sanitizers to build with, e.g. address,undefined or thread")
if(MIREL_SANITIZE)
  add_compile_options(-fsanitize=${MIREL_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${MIREL_SANITIZE})
endif()
if(MIREL_BUILD_FUZZERS)
  # Coverage feedback from the module and the host code too.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# A helper DLL built beside the fixture modules for tests, never shipped
# (the modules themselves use mirel_add_shader_module):
#   mirel_side_library(target NAME file-name SUFFIX .dll DIR output-dir
#                      SOURCES ...)
function(mirel_side_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;SUFFIX;DIR" "SOURCES")
  add_library(${target} SHARED ${arg_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${arg_NAME} PREFIX "" SUFFIX ${arg_SUFFIX}
    LIBRARY_OUTPUT_DIRECTORY ${arg_DIR}
    RUNTIME_OUTPUT_DIRECTORY ${arg_DIR}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/lib-${target})
  mirel_warnings(${target})
  mirel_strict_float(${target})
endfunction()
