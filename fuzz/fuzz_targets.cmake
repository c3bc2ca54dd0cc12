# What each fuzzer is built from, shared by the libFuzzer build (fuzz/) and
# the suite's replay of the committed inputs (tests/regressions/), so that
# the two build the same code.
set(MIREL_FUZZERS shade image args report contents hdr pfm tiff sequence bench
  record)

# mirel_fuzz_input(target name): adds fuzzer NAME's LLVMFuzzerTestOneInput,
# and all it needs, to TARGET.
function(mirel_fuzz_input target name)
  set(tool ${PROJECT_SOURCE_DIR}/tool)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/${name}_fuzzer.cpp)
  mirel_warnings(${target})
  mirel_strict_float(${target})
  if(name STREQUAL "shade")
    target_link_libraries(${target} PRIVATE mirel_checks)
    # It loads Mirel.shd from beside itself.
    add_dependencies(${target} mirel_shader)
  elseif(name STREQUAL "image" OR name STREQUAL "hdr" OR name STREQUAL "pfm"
      OR name STREQUAL "tiff")
    target_link_libraries(${target} PRIVATE mirel_image)
  elseif(name STREQUAL "args")
    # The tool's own command-line definitions, as it reads them.
    target_sources(${target} PRIVATE ${tool}/command_line.cpp
      ${tool}/help_formatter.cpp ${tool}/option_values.cpp)
    target_include_directories(${target} PRIVATE ${tool}
      ${PROJECT_BINARY_DIR}/tool/generated)
    # mirel_image: the output formats --output-format takes.
    target_link_libraries(${target} PRIVATE mirel_cli11 mirel_image)
  elseif(name STREQUAL "report")
    target_sources(${target} PRIVATE ${tool}/check_report_output.cpp)
    target_include_directories(${target} PRIVATE ${tool})
    target_link_libraries(${target} PRIVATE mirel_checks mirel_json)
    # Debian has no libxml2 for MinGW: there the JUnit XML is written but
    # not parsed back, and the replay reports its tests as skipped.
    # Everywhere else it is required.
    if(WIN32)
      find_package(LibXml2)
    else()
      find_package(LibXml2 REQUIRED)
    endif()
    if(LibXml2_FOUND)
      target_link_libraries(${target} PRIVATE LibXml2::LibXml2)
      target_compile_definitions(${target} PRIVATE MIREL_FUZZ_WITH_LIBXML2)
    else()
      target_compile_definitions(${target} PRIVATE
        "MIREL_FUZZ_SKIPS=\"the JUnit XML is not parsed back: no libxml2 on this target\"")
    endif()
  elseif(name STREQUAL "bench")
    target_sources(${target} PRIVATE ${tool}/bench_report.cpp
      ${tool}/check_report_output.cpp ${tool}/option_values.cpp)
    target_include_directories(${target} PRIVATE ${tool})
    target_link_libraries(${target} PRIVATE mirel_checks mirel_timing
      mirel_json)
  elseif(name STREQUAL "sequence")
    target_link_libraries(${target} PRIVATE mirel_sequence)
  elseif(name STREQUAL "contents")
    target_link_libraries(${target} PRIVATE mirel_loader)
  elseif(name STREQUAL "record")
    target_link_libraries(${target} PRIVATE mirel_golden)
  else()
    message(FATAL_ERROR "no fuzzer named ${name}")
  endif()
endfunction()
