# 64-bit IBM Z Linux (LP64, big-endian) with Debian's g++-s390x-linux-gnu,
# run under qemu-user. See cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KM_CROSS_TRIPLET s390x-linux-gnu)
set(KM_CROSS_MULTIARCH s390x-linux-gnu)
set(KM_CROSS_LOADER ld64.so.1)
set(KM_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
