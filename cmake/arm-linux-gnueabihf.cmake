# Cross-compiles the toolkit for 32-bit ARM Linux with hardware floating point (Raspberry Pi OS
# 32-bit, other armhf boards) with Debian's g++-arm-linux-gnueabihf. The programs and the tests
# run here under qemu-user.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TOOLKIT_CROSS_TRIPLE arm-linux-gnueabihf)
set(TOOLKIT_QEMU_CPU arm)
set(TOOLKIT_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
