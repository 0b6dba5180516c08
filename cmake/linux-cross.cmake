# What the ARM Linux toolchain files share: Debian's cross compiler for TOOLKIT_CROSS_TRIPLE,
# its libraries under /usr/<triple>, and qemu-user to run what it builds.
set(CMAKE_C_COMPILER ${TOOLKIT_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TOOLKIT_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${TOOLKIT_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The test programs run under qemu-user (Debian's qemu-user-static). The programs they start run
# the same way, through the kernel's binfmt_misc (tools/qemu-user-setup enables it), and find the
# ARM C library through QEMU_LD_PREFIX, which every process of a test inherits. ffmpeg, GHDL and
# the other peers are this machine's own programs.
set(TOOLKIT_QEMU_LD_PREFIX /usr/${TOOLKIT_CROSS_TRIPLE})
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env QEMU_LD_PREFIX=${TOOLKIT_QEMU_LD_PREFIX}
                                  /usr/bin/qemu-${TOOLKIT_QEMU_CPU}-static)
# The Debian package is for the target's architecture, not this machine's.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TOOLKIT_DEBIAN_ARCH})
# dpkg-shlibdeps finds the target's C library where Debian's cross packages put it, and names
# it with its architecture: "libc6:arm64 (>= 2.36)".
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS /usr/${TOOLKIT_CROSS_TRIPLE}/lib)
