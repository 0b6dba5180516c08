# Cross-compiles the toolkit into native 64-bit Windows programs with Debian's mingw-w64 (the
# posix-thread compiler, whose C++ library has std::thread). Everything is linked statically, so
# each .exe runs on a bare Windows with no DLLs beside it.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOOLKIT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOOLKIT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLKIT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TOOLKIT_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TOOLKIT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
