# Cross-builds the 32-bit x86 Windows module with the MSVC ABI: clang-cl,
# lld-link and llvm-rc, against no Windows SDK and no C runtime. Only the
# module builds so (MIREL_BUILD_HOST=OFF): it includes nothing but the
# contract's header and the compiler's own stddef.h and stdint.h.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

# Debian names the LLVM tools by version; the unversioned names are links
# that a machine may lack.
set(_mirel_llvm_bin /usr/lib/llvm-14/bin)
find_program(CMAKE_C_COMPILER NAMES clang-cl clang-cl-14 HINTS ${_mirel_llvm_bin} REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang-cl clang-cl-14 HINTS ${_mirel_llvm_bin} REQUIRED)
find_program(CMAKE_LINKER NAMES lld-link lld-link-14 HINTS ${_mirel_llvm_bin} REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc llvm-rc-14 HINTS ${_mirel_llvm_bin} REQUIRED)
find_program(CMAKE_AR NAMES llvm-lib llvm-lib-14 HINTS ${_mirel_llvm_bin} REQUIRED)
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
# Assembly (the call probe's) goes through clang-cl too; CMake would pass
# CMAKE_ASM_COMPILER_TARGET as -target, which clang-cl does not take.
set(CMAKE_ASM_FLAGS_INIT --target=i686-pc-windows-msvc)
# The tests read the image with GNU objdump, as in the MinGW build: it shows
# the section flags and the debug directory that llvm-objdump leaves out.
find_program(CMAKE_OBJDUMP NAMES i686-w64-mingw32-objdump REQUIRED)

# With no C runtime and no SDK nothing links a program: the compiler is
# tried on a library instead, and nothing names the SDK's libraries.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "")

set(MIREL_BUILD_HOST OFF CACHE BOOL "")
