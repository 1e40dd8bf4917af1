# i686 Linux (ILP32, little-endian) with Debian's g++-i686-linux-gnu. The
# programs run natively on an x86_64 kernel. See cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KM_CROSS_TRIPLET i686-linux-gnu)
set(KM_CROSS_MULTIARCH i386-linux-gnu)
set(KM_CROSS_LOADER ld-linux.so.2)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
