# Building a shader module as the product Mirel.shd is built, in this
# project or out of it (installed, find_package(Mirel) includes this file):
#
#   mirel_add_shader_module(<target> SOURCES <file>...
#                           [OUTPUT_NAME <name>]      file name before .shd
#                           [OUTPUT_DIRECTORY <dir>]
#                           [DEF <file.def>]          exports other than the
#                                                     header's entries
#                           [VERSION_RESOURCE <file.rc.in>]  Windows only
#                           [DEFAULT_STACK_BOUNDARY])
#   mirel_add_contract_test(<target>)
#
# A module gets: the file name <name>.shd, the export list (the entries of
# the header's MIREL_SHADER_ENTRIES, or the DEF file's), hidden visibility
# and a version script on ELF, fatal warnings, strict IEEE arithmetic, no
# exceptions or RTTI, no assumption of more than 4-byte stack alignment on
# 32-bit x86 (DEFAULT_STACK_BOUNDARY keeps the compiler's), every symbol
# resolved at link time on ELF (-z defs, unless MIREL_SANITIZE is set) and
# the hardening link options.
# VERSION_RESOURCE configures the template (@ONLY, with the caller's
# variables, PROJECT_VERSION among them) into <name>.rc and links it in.
#
# mirel_add_contract_test registers `shader-host check <module>` as the test
# contract.<target>, run under CMAKE_CROSSCOMPILING_EMULATOR if that is set
# before find_package(Mirel) (by the toolchain file or on the command line).

# The header whose entry list gives the default export list.
if(NOT DEFINED MIREL_HOST_RECORDS_H)
  get_filename_component(MIREL_HOST_RECORDS_H
    ${CMAKE_CURRENT_LIST_DIR}/../include/host_records.h ABSOLUTE)
endif()

macro(_mirel_detect_platform)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86|X86)$")
    set(MIREL_X86_32 ON)
  else()
    set(MIREL_X86_32 OFF)
  endif()
  set(MIREL_GNU_LIKE OFF)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" OR CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
    set(MIREL_GNU_LIKE ON)
  endif()
endmacro()
_mirel_detect_platform()

# Warnings on and fatal.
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
  if(NOT DEFINED MIREL_GNU_LIKE)
    _mirel_detect_platform()
  endif()
  if(MIREL_GNU_LIKE)
    target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math -frounding-math)
    if(MIREL_X86_32)
      target_compile_options(${target} PRIVATE -msse2 -mfpmath=sse)
    endif()
  elseif(MSVC)
    target_compile_options(${target} PRIVATE /fp:precise)
  endif()
endfunction()

# The names in the header's MIREL_SHADER_ENTRIES, read from its
# X(name, ...) lines; the header says it keeps one entry to a line.
function(_mirel_header_entries out)
  file(READ ${MIREL_HOST_RECORDS_H} text)
  string(REGEX MATCH "#define MIREL_SHADER_ENTRIES\\(X\\)([^\n]*\\\\\n)*[^\n]*"
    block "${text}")
  string(REGEX MATCHALL "X\\([A-Za-z_][A-Za-z0-9_]*," items "${block}")
  string(REGEX REPLACE "X\\(([A-Za-z_][A-Za-z0-9_]*)," "\\1" names "${items}")
  if(NOT names)
    message(FATAL_ERROR
      "${MIREL_HOST_RECORDS_H}: no X(name, ...) lines in MIREL_SHADER_ENTRIES")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${MIREL_HOST_RECORDS_H})
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The names a .def file exports: the first word of each line after EXPORTS.
function(_mirel_def_exports def out)
  file(STRINGS ${def} lines)
  set(names)
  set(in_exports OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^EXPORTS")
      set(in_exports ON)
    elseif(in_exports AND line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(mirel_add_shader_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "DEFAULT_STACK_BOUNDARY"
    "OUTPUT_NAME;OUTPUT_DIRECTORY;DEF;VERSION_RESOURCE" "SOURCES")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES)
    message(FATAL_ERROR "mirel_add_shader_module(${target} SOURCES ...): "
      "unexpected '${arg_UNPARSED_ARGUMENTS}' or no SOURCES")
  endif()
  if(NOT arg_OUTPUT_NAME)
    set(arg_OUTPUT_NAME ${target})
  endif()
  if(NOT DEFINED MIREL_GNU_LIKE)
    _mirel_detect_platform()
  endif()

  add_library(${target} MODULE ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE Mirel::header)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${arg_OUTPUT_NAME}
    PREFIX ""
    SUFFIX ".shd"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(arg_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY}
      RUNTIME_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY})
  endif()
  mirel_warnings(${target})
  mirel_strict_float(${target})

  if(MIREL_GNU_LIKE)
    # No exception tables or type info: nothing is thrown and nothing is
    # asked of the C++ runtime.
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti>")
    if(MIREL_X86_32 AND NOT arg_DEFAULT_STACK_BOUNDARY)
      # The 32-bit Windows ABI promises only 4-byte stack alignment at a call
      # (an MSVC-built host gives no more); never assume GCC's 16. Clang
      # lacks the flag and realigns where it needs to instead.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_C_COMPILER_ID STREQUAL "Clang")
        target_compile_options(${target} PRIVATE -mstackrealign)
      else()
        target_compile_options(${target} PRIVATE -mincoming-stack-boundary=2)
      endif()
    endif()
  endif()

  # The export list: the header's entries unless a .def file says otherwise.
  # Windows takes the .def itself (undecorated names, MSVC /DEF: and MinGW
  # alike); ELF a version script of the same names. Both are written here,
  # at configure time, rather than kept beside the header and checked
  # against it: there is nothing to keep in step, and a module built
  # elsewhere needs nothing but the installed header.
  if(arg_DEF)
    get_filename_component(def ${arg_DEF} ABSOLUTE)
    _mirel_def_exports(${def} exports)
  else()
    _mirel_header_entries(exports)
    set(def ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
    set(content "EXPORTS\n")
    foreach(name IN LISTS exports)
      string(APPEND content "    ${name}\n")
    endforeach()
    file(CONFIGURE OUTPUT ${def} CONTENT "${content}" @ONLY)
  endif()
  if(WIN32)
    target_sources(${target} PRIVATE ${def})
  elseif(NOT APPLE)
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    set(content "{\n  global:\n")
    foreach(name IN LISTS exports)
      string(APPEND content "    ${name};\n")
    endforeach()
    string(APPEND content "  local:\n    *;\n};\n")
    file(CONFIGURE OUTPUT ${map} CONTENT "${content}" @ONLY)
    target_link_options(${target} PRIVATE
      -Wl,--version-script=${map}
      -Wl,--as-needed)
    if(NOT MIREL_SANITIZE)
      # Every symbol resolved at link time, not at load time. (A sanitized
      # module takes its runtime from the program that loads it.)
      target_link_options(${target} PRIVATE -Wl,-z,defs)
    endif()
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()

  if(MINGW)
    # Nothing beyond the system's own DLLs at run time: libgcc and libstdc++
    # are linked in. No link timestamp, so builds are repeatable.
    target_link_options(${target} PRIVATE -static -Wl,--no-insert-timestamp)
  elseif(NOT WIN32 AND NOT APPLE)
    # Full RELRO, no executable stack.
    target_link_options(${target} PRIVATE
      -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
  endif()

  if(WIN32 AND arg_VERSION_RESOURCE)
    # Product name and version in the file's properties.
    enable_language(RC)
    get_filename_component(template ${arg_VERSION_RESOURCE} ABSOLUTE)
    configure_file(${template}
      ${CMAKE_CURRENT_BINARY_DIR}/${arg_OUTPUT_NAME}.rc @ONLY)
    target_sources(${target} PRIVATE
      ${CMAKE_CURRENT_BINARY_DIR}/${arg_OUTPUT_NAME}.rc)
  endif()
endfunction()

function(mirel_add_contract_test target)
  if(NOT TARGET Mirel::shader-host)
    message(FATAL_ERROR "mirel_add_contract_test(${target}): no "
      "Mirel::shader-host; find_package(Mirel) first")
  endif()
  # As an executable target, the host runs under its CROSSCOMPILING_EMULATOR,
  # which it takes from CMAKE_CROSSCOMPILING_EMULATOR as it is defined or
  # imported.
  add_test(NAME contract.${target}
    COMMAND Mirel::shader-host check $<TARGET_FILE:${target}>)
endfunction()
