# Cross build for the target board: 32-bit ARM (ARMv7-A, hard float) with
# Debian's cross compiler (crossbuild-essential-armhf). The binaries run here
# under qemu-user:
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# scripts/ci-armhf does all of it, GoogleTest for armhf included.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ONDREL_ARMHF_TRIPLE arm-linux-gnueabihf)
set(ONDREL_ARMHF_SYSROOT /usr/${ONDREL_ARMHF_TRIPLE})

set(CMAKE_C_COMPILER ${ONDREL_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ONDREL_ARMHF_TRIPLE}-g++)

# 64-bit file offsets and inode numbers, as Debian 13 builds armhf. Without
# them readdir() fails with EOVERFLOW under qemu-user, which hands the 32-bit
# program the 64-bit directory offsets of this machine's kernel. time_t stays
# Debian 12's 32 bits, the narrower of the two.
# -Wno-psabi: GCC notes on every std::map iterator passed by value that its
# ARM calling convention changed in GCC 7.1, which concerns only code mixed
# with objects built by GCC 6 or older.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")

# Libraries and headers come from the cross sysroot and from any prefix the
# caller adds (CMAKE_PREFIX_PATH: an armhf GoogleTest, say); programs that the
# build runs on this machine come from the host.
set(CMAKE_FIND_ROOT_PATH ${ONDREL_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest and gtest_discover_tests() start the test binaries through qemu, so
# the suite runs whether or not the kernel hands ARM binaries to qemu itself
# (binfmt_misc). A program that a test spawns on its own needs binfmt, or the
# same prefix from the test.
find_program(ONDREL_QEMU_ARM qemu-arm)
if(ONDREL_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ONDREL_QEMU_ARM} -L ${ONDREL_ARMHF_SYSROOT})
endif()
