# 32-bit ARM hard-float Linux (ILP32, little-endian) with Debian's
# g++-arm-linux-gnueabihf, run under qemu-user. See cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KM_CROSS_TRIPLET arm-linux-gnueabihf)
set(KM_CROSS_MULTIARCH arm-linux-gnueabihf)
set(KM_CROSS_LOADER ld-linux-armhf.so.3)
set(KM_CROSS_QEMU qemu-arm)
# GCC notes that the calling convention for some arguments changed in GCC 7.1;
# everything here is built with one compiler. Unwind tables for every
# function: without them ARM marks noexcept functions (the allocator hooks of
# the tests among them) as ends of the stack, and backtrace stops there.
set(KM_CROSS_FLAGS "-Wno-psabi -funwind-tables")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
