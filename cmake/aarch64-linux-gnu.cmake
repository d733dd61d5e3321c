# Cross-compiles for arm64 Linux with Debian's g++-aarch64-linux-gnu. Programs
# built here run on this machine under Debian's qemu-user-static, so the tests
# can be discovered and run (a cross build's CTest runs every test through it).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and headers come from the cross sysroot only; build tools from
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: a dynamically linked program finds its loader and libraries in the
# sysroot.
find_program(MERVOLT_QEMU qemu-aarch64-static)
if(MERVOLT_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MERVOLT_QEMU} -L /usr/aarch64-linux-gnu)
endif()
