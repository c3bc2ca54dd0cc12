# cmake -DFILE=<module.dll> -P mirel_pe_readonly_resources.cmake
#
# Clears the write bit of a PE image's .rsrc section. GNU ld always marks
# the resource section writable, though nothing ever writes to it, and a
# module that takes nothing on should not bring a writable page into its
# host. Fails unless the image has exactly one .rsrc section.
cmake_minimum_required(VERSION 3.21)

function(read_le offset size out)
  file(READ "${FILE}" hex OFFSET ${offset} LIMIT ${size} HEX)
  set(value 0)
  math(EXPR last "${size} - 1")
  foreach(i RANGE ${last} 0 -1)
    math(EXPR at "${i} * 2")
    string(SUBSTRING "${hex}" ${at} 2 byte)
    math(EXPR value "(${value} << 8) + 0x${byte}")
  endforeach()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

read_le(60 4 pe)
read_le(${pe} 4 signature)
if(NOT signature EQUAL 17744)  # "PE\0\0"
  message(FATAL_ERROR "${FILE}: not a PE image")
endif()
math(EXPR at "${pe} + 6")
read_le(${at} 2 sections)
math(EXPR at "${pe} + 20")
read_le(${at} 2 optional)
math(EXPR table "${pe} + 24 + ${optional}")
set(found 0)
math(EXPR last "${sections} - 1")
foreach(i RANGE 0 ${last})
  math(EXPR header "${table} + 40 * ${i}")
  file(READ "${FILE}" name OFFSET ${header} LIMIT 8 HEX)
  if(name MATCHES "^2e72737263(00)*$")  # ".rsrc"
    math(EXPR found "${found} + 1")
    # The top byte of Characteristics holds IMAGE_SCN_MEM_WRITE (0x80).
    math(EXPR flags_at "${header} + 39")
    read_le(${flags_at} 1 flags)
    math(EXPR flags "${flags} & 0x7f")
    if(flags LESS 32)
      message(FATAL_ERROR "${FILE}: .rsrc is not even readable")
    endif()
    # One byte into the file in place: CMake writes text, so the byte goes
    # through a file of its own (it is printable: MEM_READ is set).
    string(ASCII ${flags} byte)
    file(WRITE "${FILE}.flags" "${byte}")
    execute_process(
      COMMAND dd if=${FILE}.flags of=${FILE} bs=1 seek=${flags_at} count=1
        conv=notrunc status=none
      RESULT_VARIABLE failed)
    file(REMOVE "${FILE}.flags")
    if(failed)
      message(FATAL_ERROR "${FILE}: cannot write the section flags")
    endif()
  endif()
endforeach()
if(NOT found EQUAL 1)
  message(FATAL_ERROR "${FILE}: ${found} .rsrc sections, not one")
endif()
