# The board on musl instead of glibc: Debian's musl-dev:armel through the
# arm-linux-gnueabi cross compiler, every program linked statically (no
# dynamic loader runs, and the C library copied in is small).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

# musl's specs swap glibc's headers, start files and library for musl's.
# They leave no C++ header directory, so libstdc++'s (header-only use: the
# programs link no C++ runtime) come first again.
set(MUSL_LIB /usr/lib/arm-linux-musleabi)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion
  OUTPUT_VARIABLE gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
set(cxx_headers /usr/arm-linux-gnueabi/include/c++/${gcc_version})
set(board_flags "-march=armv5te -mfloat-abi=soft -specs=${MUSL_LIB}/musl-gcc.specs")
set(CMAKE_C_FLAGS_INIT "${board_flags}")
# libstdc++'s headers were configured for glibc and name a few of its
# macros, types and functions: the header passed here supplies them.
set(CMAKE_CXX_FLAGS_INIT "${board_flags} -isystem ${cxx_headers} -isystem ${cxx_headers}/arm-linux-gnueabi -include ${CMAKE_CURRENT_LIST_DIR}/musl-libstdcxx.h")
# musl ships no kernel headers (linux/futex.h): glibc's cross sysroot has
# them; a folder of links to those alone keeps its C headers out of reach.
set(kernel_headers ${CMAKE_BINARY_DIR}/kernel-headers)
file(MAKE_DIRECTORY ${kernel_headers})
foreach(dir linux asm asm-generic)
  file(CREATE_LINK /usr/arm-linux-gnueabi/include/${dir} ${kernel_headers}/${dir} SYMBOLIC)
endforeach()
string(APPEND CMAKE_C_FLAGS_INIT " -idirafter ${kernel_headers}")
string(APPEND CMAKE_CXX_FLAGS_INIT " -idirafter ${kernel_headers}")
# musl applies RELRO in its dynamic loader only: in a static program the
# segment protects nothing, and its page padding costs up to 4 KB.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,-z,norelro")

# Names the package (board-software-<version>-arm-musl.tar.gz). The only
# C++ runtime at hand is glibc's, which must not be linked here: the unit
# tests, which need one, run on the other builds.
set(BOARD_LIBC musl)

# Nothing of the host's is found.
set(CMAKE_FIND_ROOT_PATH ${MUSL_LIB})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static programs need no board libraries on this machine to run.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
