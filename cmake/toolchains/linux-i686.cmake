# Builds for 32-bit x86 Linux with the native compiler and -m32, so the
# host's exact 4-byte-pointer record layout runs natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_ASM_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
# pkg-config (through which CMake finds libxml2) must name the 32-bit
# libraries, not the build machine's own.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)

include(${CMAKE_CURRENT_LIST_DIR}/mirel-deps.cmake)
mirel_use_deps_prefix(linux32)
