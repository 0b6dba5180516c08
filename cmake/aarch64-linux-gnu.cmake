# Cross-compiles the toolkit for 64-bit ARM Linux (Raspberry Pi OS 64-bit, other arm64 boards)
# with Debian's g++-aarch64-linux-gnu. The programs and the tests run here under qemu-user.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TOOLKIT_CROSS_TRIPLE aarch64-linux-gnu)
set(TOOLKIT_QEMU_CPU aarch64)
set(TOOLKIT_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
