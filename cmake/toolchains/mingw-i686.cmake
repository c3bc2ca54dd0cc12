# Cross-builds the 32-bit x86 Windows product with MinGW-w64.
# The -posix compiler variant is used because its C++ runtime has
# std::thread and std::mutex, which GoogleTest and the threaded tests need.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(MIREL_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${MIREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MIREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MIREL_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${MIREL_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${MIREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

include(${CMAKE_CURRENT_LIST_DIR}/mirel-deps.cmake)
mirel_use_deps_prefix(win32)
