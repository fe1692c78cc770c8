# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake
# Libraries and packages of the target come from Debian's arm64 multiarch
# folders (liblz4-dev:arm64, libgtest-dev:arm64 after
# `dpkg --add-architecture arm64`) and the cross compiler's own
# /usr/aarch64-linux-gnu; programs (python3, the emulator) are the build
# machine's. Built test programs run through qemu's user-mode emulator with the
# cross compiler's C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The emulator finds the target's loader under -L; the C library must be the
# one that loader was built with too (the cross compiler's), not the arm64
# libc6 of the multiarch folders that liblz4-dev:arm64 brings along, which the
# loader would find first and which hangs the program at its first fork or
# thread. The native programs the tests start (python3) pass over the
# library path's arm64 files.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu
                                  -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
