# Compiler and linker settings shared by the module, the host code and the
# tests.

if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86|X86)$")
  set(MIREL_X86_32 ON)
else()
  set(MIREL_X86_32 OFF)
endif()

set(MIREL_GNU_LIKE OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(MIREL_GNU_LIKE ON)
endif()

# Warnings on and fatal, on our own targets only (GoogleTest keeps its own).
function(mirel_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /WX)
    # The host code uses the portable C library calls MSVC calls unsafe.
    target_compile_definitions(${target} PRIVATE _CRT_SECURE_NO_WARNINGS)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  endif()
endfunction()

# IEEE single-precision arithmetic exactly as written: one rounding per
# operation in the rounding mode in force, nothing fused or reordered.
# On 32-bit x86 this means SSE scalar arithmetic: the x87 unit rounds to the
# precision the host left in its control word, and rounds subnormal products
# twice at 24-bit precision.
function(mirel_strict_float target)
  if(MIREL_GNU_LIKE)
    target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math -frounding-math)
    if(MIREL_X86_32)
      target_compile_options(${target} PRIVATE -msse2 -mfpmath=sse)
    endif()
  elseif(MSVC)
    target_compile_options(${target} PRIVATE /fp:precise)
  endif()
endfunction()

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

# A library built beside the module for tests and benchmarks (fixture and
# yardstick modules, helper DLLs), never shipped:
#   mirel_side_library(target KIND MODULE|SHARED NAME file-name
#                      SUFFIX .shd|.dll DIR output-dir SOURCES ...
#                      [DEF windows-def-file])
function(mirel_side_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "KIND;NAME;SUFFIX;DIR;DEF" "SOURCES")
  add_library(${target} ${arg_KIND} ${arg_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${arg_NAME} PREFIX "" SUFFIX ${arg_SUFFIX}
    LIBRARY_OUTPUT_DIRECTORY ${arg_DIR}
    RUNTIME_OUTPUT_DIRECTORY ${arg_DIR}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/lib-${target})
  if(WIN32 AND arg_DEF)
    target_sources(${target} PRIVATE ${arg_DEF})
  endif()
  mirel_warnings(${target})
  mirel_strict_float(${target})
endfunction()
