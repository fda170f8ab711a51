# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu, whose programs run on this
# machine under qemu-user (package qemu-user): CTest starts every test program through
# CMAKE_CROSSCOMPILING_EMULATOR, with the target's libraries from /usr/aarch64-linux-gnu.
# GoogleTest is then built from its sources (BLENDINDEX_GOOGLETEST_SOURCE, /usr/src/googletest by
# default), since the host's libgtest is built for the host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(BLENDINDEX_AARCH64_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${BLENDINDEX_AARCH64_SYSROOT})
# Programs (python3, sh) are the host's; libraries, headers and packages only the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(BLENDINDEX_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${BLENDINDEX_QEMU_AARCH64} -L ${BLENDINDEX_AARCH64_SYSROOT})
