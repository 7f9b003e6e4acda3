# Cross build for 64-bit ARM boards (ARMv8-A: Raspberry Pi 3, 4, 5 and Zero 2
# on a 64-bit system) with Debian's cross compiler
# (crossbuild-essential-arm64). The binaries run here under qemu-user:
#
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ONDREL_ARM64_TRIPLE aarch64-linux-gnu)
set(ONDREL_ARM64_SYSROOT /usr/${ONDREL_ARM64_TRIPLE})

set(CMAKE_C_COMPILER ${ONDREL_ARM64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ONDREL_ARM64_TRIPLE}-g++)

# Libraries and headers come from the cross sysroot and from any prefix the
# caller adds (CMAKE_PREFIX_PATH: an arm64 GoogleTest, say); programs that the
# build runs on this machine come from the host.
set(CMAKE_FIND_ROOT_PATH ${ONDREL_ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest and gtest_discover_tests() start the test binaries through qemu, so
# the suite runs whether or not the kernel hands ARM binaries to qemu itself
# (binfmt_misc).
find_program(ONDREL_QEMU_AARCH64 qemu-aarch64)
if(ONDREL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ONDREL_QEMU_AARCH64} -L ${ONDREL_ARM64_SYSROOT})
endif()
