# Builds mervolt.wasm, the tool as one WebAssembly module for WASI preview 1,
# with Debian's clang-19, lld-19, wasi-libc and libc++ for wasm32. The module
# runs under a JavaScript host (npm/wasm), which supplies the "mervolt"
# imports declared in src/host_wasi.cpp.
# CMake has no platform file for WASI: a generic system, told by its processor.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_VERSION 1)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
# wasi-libc lies in Debian's multiarch directories (/usr/include/wasm32-wasi,
# /usr/lib/wasm32-wasi), which clang finds from the sysroot /usr; libc++
# and the compiler's builtins (found by clang itself, in
# lib/clang/19/lib/wasi) lie in LLVM's own tree. The sysroot's own include
# directories are the build machine's: only those three are searched, in
# the order a sysroot of its own would give them.
set(CMAKE_SYSROOT /usr)
set(MERVOLT_WASI_INCLUDE "-nostdlibinc -isystem /usr/lib/llvm-19/include/wasm32-wasi/c++/v1 -idirafter /usr/include/wasm32-wasi")
set(CMAKE_C_FLAGS_INIT "-nostdlibinc -idirafter /usr/include/wasm32-wasi")
set(CMAKE_CXX_FLAGS_INIT "${MERVOLT_WASI_INCLUDE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L/usr/lib/llvm-19/lib/wasm32-wasi")

set(CMAKE_FIND_ROOT_PATH /usr/lib/wasm32-wasi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
