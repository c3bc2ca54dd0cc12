# Building a shader module as the product Mirel.shd is built, in this
# project or out of it (installed, find_package(Mirel) includes this file):
#
#   mirel_add_shader_module(<target> SOURCES <file>...
#                           [OUTPUT_NAME <name>]      file name before .shd
#                           [OUTPUT_DIRECTORY <dir>]
#                           [DEF <file.def>]          exports other than the
#                                                     header's entries
#                           [VERSION_RESOURCE <file.rc.in>]  Windows only
#                           [DEFAULT_STACK_BOUNDARY]
#                           [FREESTANDING])
#   mirel_add_contract_test(<target> [RECORD <file>])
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
# FREESTANDING builds a module that a host loads without taking on
# anything: no C runtime and no default libraries, no code that runs at
# load or unload (no entry point, no constructors), no imports, no TLS, no
# writable section; on Windows DYNAMIC_BASE, NX_COMPAT and NO_SEH and no
# timestamp. It is stripped, its debug information split into <file>.debug
# beside it (found through .gnu_debuglink) or, with clang-cl and lld-link,
# written to <file>.pdb, with source and build paths mapped so that both
# files are the same from any build folder. A module
# that calls anything, even memcpy, does not link so. In builds under a
# sanitizer or for fuzzing the module takes its runtime from the program
# that loads it, and FREESTANDING is ignored.
#
# mirel_add_contract_test registers `shader-host check <module>` as the test
# contract.<target>, run under CMAKE_CROSSCOMPILING_EMULATOR if that is set
# before find_package(Mirel) (by the toolchain file or on the command line).
# With RECORD, a record made by `shader-host record` (a path relative to the
# calling folder), it also registers `shader-host compare <module> <file>`
# as compare.<target>: the module must give every output of the record, bit
# for bit, so a release's outputs stay pinned.

# This file's folder, for the scripts beside it.
set(_MIREL_MODULE_DIR ${CMAKE_CURRENT_LIST_DIR})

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
  # clang-cl is Clang with MSVC's command line: MSVC-like, not GNU-like.
  set(MIREL_GNU_LIKE OFF)
  set(MIREL_CLANG_CL OFF)
  if(MSVC AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(MIREL_CLANG_CL ON)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" OR CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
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
    if(MIREL_CLANG_CL)
      # clang-cl's /fp:precise still lets a multiply and an add fuse, and
      # folds as if the rounding mode were the default, not the caller's.
      target_compile_options(${target} PRIVATE
        /clang:-ffp-contract=off /clang:-frounding-math)
    endif()
    if(MIREL_X86_32)
      # Stated, not left to the default: clang-cl's is x87 on 32-bit x86.
      target_compile_options(${target} PRIVATE /arch:SSE2)
    endif()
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
  cmake_parse_arguments(PARSE_ARGV 1 arg "DEFAULT_STACK_BOUNDARY;FREESTANDING"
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
  elseif(MSVC)
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:/GR-;/EHs-c->")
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

  set(freestanding OFF)
  if(arg_FREESTANDING AND MIREL_GNU_LIKE AND (MINGW OR NOT WIN32) AND NOT APPLE
     AND NOT MIREL_SANITIZE AND NOT MIREL_BUILD_FUZZERS)
    set(freestanding ON)
  endif()
  # For the suite, which holds the built file to what it was meant to be.
  set_target_properties(${target} PROPERTIES MIREL_FREESTANDING ${freestanding})

  if(arg_FREESTANDING AND MIREL_CLANG_CL AND NOT MIREL_SANITIZE
     AND NOT MIREL_BUILD_FUZZERS)
    _mirel_clang_cl_freestanding(${target} ${arg_OUTPUT_NAME})
  endif()

  if(MINGW AND freestanding)
    _mirel_pe_linker_script(script)
    # -e 0: no entry point, so the loader calls nothing of the module's.
    target_link_options(${target} PRIVATE -nostdlib -Wl,-e,0
      -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-seh -Wl,--no-insert-timestamp
      -Wl,-T,${script})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  elseif(MINGW)
    # Nothing beyond the system's own DLLs at run time: libgcc and libstdc++
    # are linked in. No link timestamp, so builds are repeatable.
    target_link_options(${target} PRIVATE -static -Wl,--no-insert-timestamp)
  elseif(NOT WIN32 AND NOT APPLE)
    # Full RELRO, no executable stack.
    target_link_options(${target} PRIVATE
      -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
  endif()

  if(freestanding)
    # Nothing the compiler would bring along: no identification string, no
    # unwind tables (nothing is thrown through a module), no stack
    # protector's runtime calls. Debug information, split off below, with
    # paths that say nothing of where this build ran.
    target_compile_options(${target} PRIVATE -fno-ident
      -fno-asynchronous-unwind-tables -fno-stack-protector -g
      -ffile-prefix-map=${PROJECT_SOURCE_DIR}=mirel
      -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
    if(NOT WIN32)
      target_link_options(${target} PRIVATE -nostdlib -nostartfiles)
    endif()
    if(NOT CMAKE_OBJCOPY)
      message(FATAL_ERROR "mirel_add_shader_module(${target} FREESTANDING): "
        "no objcopy (CMAKE_OBJCOPY) to split the debug information")
    endif()
    set(file $<TARGET_FILE:${target}>)
    # objcopy stamps a PE image with the time unless told the epoch, which
    # --no-insert-timestamp gave the link.
    set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY})
    set(steps
      COMMAND ${objcopy} --only-keep-debug ${file} ${file}.debug
      COMMAND ${objcopy} --strip-all
        --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug ${file})
    if(MINGW AND arg_VERSION_RESOURCE)
      list(APPEND steps COMMAND ${CMAKE_COMMAND} -DFILE=${file}
        -P ${_MIREL_MODULE_DIR}/mirel_pe_readonly_resources.cmake)
    endif()
    # In the output folder, so that the link names the debug file alone.
    add_custom_command(TARGET ${target} POST_BUILD ${steps}
      WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
      COMMENT "Splitting the debug information off $<TARGET_FILE_NAME:${target}>"
      VERBATIM)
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

# FREESTANDING with clang-cl and lld-link: what the MinGW branch gives, in
# MSVC's terms. The debug information goes to <file>.pdb beside the module.
function(_mirel_clang_cl_freestanding target name)
  # No security cookie (its check calls the runtime), no default library
  # named in the objects, CodeView in the objects for the PDB. Paths in the
  # debug information under /mirel for the sources and /build for the build
  # folder, so that neither folder shows (the linker makes the objects'
  # relative paths absolute under /PDBSOURCEPATH).
  target_compile_options(${target} PRIVATE /GS- /Zl /Z7
    /clang:-ffile-compilation-dir=/build)
  # This clang also records its command line there, which no switch leaves
  # out: where a shell can run the compiler, it is given the source folder
  # relative to the build folder, so the line is the same in every checkout
  # (the presets put the build folder at the same place in each).
  if(CMAKE_HOST_UNIX)
    file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
    string(REGEX REPLACE "/$" "" rel "${rel}")
    if(rel STREQUAL "")
      set(rel .)
    endif()
    set(launcher ${_MIREL_MODULE_DIR}/mirel_source_relative.sh
      ${PROJECT_SOURCE_DIR} ${rel})
    set_target_properties(${target} PROPERTIES
      C_COMPILER_LAUNCHER "${launcher}" CXX_COMPILER_LAUNCHER "${launcher}")
    target_compile_options(${target} PRIVATE
      /clang:-ffile-prefix-map=${rel}/=/mirel/)
  else()
    target_compile_options(${target} PRIVATE
      /clang:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=/mirel)
  endif()
  # The runtime's floating-point marker, which every object that uses
  # floating point names, defined by the module itself (from this folder,
  # not the build's, whose path would show in the debug information). In
  # C++ where the project enables no C: CMake compiles no C source there.
  target_sources(${target} PRIVATE ${_MIREL_MODULE_DIR}/mirel_fltused.c)
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if(NOT "C" IN_LIST languages)
    set_source_files_properties(${_MIREL_MODULE_DIR}/mirel_fltused.c
      PROPERTIES LANGUAGE CXX)
  endif()
  # Each object records its own path in its debug information, made
  # absolute (this clang ignores the compilation folder there): it records
  # its source's name instead.
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.(c|cc|cpp|cxx)$")
      get_filename_component(stem ${source} NAME)
      set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS
        -Xclang -object-file-name=${stem}.obj)
    endif()
  endforeach()
  # No entry point and no default library; unreferenced code dropped and
  # identical code kept apart (the three notifications are three addresses
  # a host may compare); DYNAMIC_BASE, NX_COMPAT and NO_SEH (there is no
  # handler: nothing to register in a SafeSEH table); no timestamp (/Brepro
  # writes a hash of the contents there); the PDB named without its
  # folder; the resources read-only; no manifest resource (the module
  # depends on no side-by-side assembly).
  target_link_options(${target} PRIVATE /NOENTRY /NODEFAULTLIB /OPT:REF
    /OPT:NOICF /DYNAMICBASE /NXCOMPAT /SAFESEH:NO /noseh /Brepro /DEBUG
    /PDBALTPATH:%_PDB% /PDBSOURCEPATH:/build /SECTION:.rsrc,R /MANIFEST:NO)
  # No runtime to choose either: not even /MD's macros.
  set_target_properties(${target} PROPERTIES PDB_NAME ${name}.shd
    MSVC_RUNTIME_LIBRARY "")
endfunction()

# The linker's own script for PE images, less what it writes for a runtime
# the module does not have: the terminator of an import table (with no
# import, GNU ld would still write an empty, writable .idata section) and
# the markers around the constructor and destructor lists (8 words of data
# in the code section, that nothing reads). Made once per build folder from
# `ld --verbose`, so it follows the binutils in use.
function(_mirel_pe_linker_script out)
  set(script ${CMAKE_BINARY_DIR}/mirel-freestanding-pe.ld)
  if(NOT EXISTS ${script})
    execute_process(COMMAND ${CMAKE_LINKER} --verbose
      OUTPUT_VARIABLE verbose RESULT_VARIABLE failed)
    string(FIND "${verbose}" "==================================================" first)
    string(FIND "${verbose}" "==================================================" last REVERSE)
    if(failed OR first EQUAL -1 OR last LESS_EQUAL first)
      message(FATAL_ERROR "${CMAKE_LINKER} --verbose gave no linker script")
    endif()
    math(EXPR start "${first} + 50")
    math(EXPR length "${last} - ${start}")
    string(SUBSTRING "${verbose}" ${start} ${length} text)
    string(REGEX REPLACE
      "\\.idata BLOCK\\(__section_alignment__\\) :[^{]*{[^}]*}"
      "/DISCARD/ : { *(.idata*) }" edited "${text}")
    if(edited STREQUAL text)
      message(FATAL_ERROR "the PE linker script of ${CMAKE_LINKER} has no "
        ".idata block to drop")
    endif()
    string(REGEX REPLACE "LONG \\((-1|0)\\);" "" edited "${edited}")
    file(WRITE ${script} "${edited}")
  endif()
  set(${out} ${script} PARENT_SCOPE)
endfunction()

function(mirel_add_contract_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "RECORD" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "mirel_add_contract_test(${target}): unexpected "
      "'${arg_UNPARSED_ARGUMENTS}'")
  endif()
  if(NOT TARGET Mirel::shader-host)
    message(FATAL_ERROR "mirel_add_contract_test(${target}): no "
      "Mirel::shader-host; find_package(Mirel) first")
  endif()
  # As an executable target, the host runs under its CROSSCOMPILING_EMULATOR,
  # which it takes from CMAKE_CROSSCOMPILING_EMULATOR as it is defined or
  # imported.
  add_test(NAME contract.${target}
    COMMAND Mirel::shader-host check $<TARGET_FILE:${target}>)
  if(arg_RECORD)
    get_filename_component(record ${arg_RECORD} ABSOLUTE)
    if(NOT EXISTS ${record})
      message(FATAL_ERROR "mirel_add_contract_test(${target} RECORD "
        "${arg_RECORD}): no such file; make it with 'shader-host record "
        "<module> ${arg_RECORD}'")
    endif()
    add_test(NAME compare.${target}
      COMMAND Mirel::shader-host compare $<TARGET_FILE:${target}> ${record})
  endif()
endfunction()
