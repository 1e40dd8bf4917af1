# Shared part of the cross toolchain files. The including file sets
#   KM_CROSS_TRIPLET    the GNU triplet of Debian's cross compiler
#   KM_CROSS_MULTIARCH  Debian's multiarch directory name for the target
#   KM_CROSS_LOADER     the dynamic loader's file name
#   KM_CROSS_FLAGS      extra compiler flags (optional)
# and the caller passes KM_TARGET_ROOT, the directory cross/target-root.sh
# filled with the target's glibc, libstdc++, OpenSSL and GoogleTest.
#
# One glibc at run time: the target root's (Debian's libc6 for the target).
# Programs name its loader and library directories, so they run without any
# target-architecture package installed on the machine (natively for i386,
# under qemu-user with CMAKE_CROSSCOMPILING_EMULATOR otherwise). The cross
# compiler's own copy of the same glibc release serves only to compile and
# link against.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KM_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KM_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KM_CROSS_MULTIARCH})

# Try-compile projects read this file again; they get the root from here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KM_TARGET_ROOT)
if(NOT KM_TARGET_ROOT)
  set(KM_TARGET_ROOT $ENV{KM_TARGET_ROOT})
endif()
if(NOT KM_TARGET_ROOT OR NOT EXISTS ${KM_TARGET_ROOT}/usr/include/openssl)
  message(FATAL_ERROR "KM_TARGET_ROOT must name a directory made by cross/target-root.sh")
endif()

set(CMAKE_FIND_ROOT_PATH ${KM_TARGET_ROOT} /usr/${KM_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# OpenSSL's per-architecture headers live in the multiarch include directory.
set(CMAKE_C_FLAGS_INIT "-isystem ${KM_TARGET_ROOT}/usr/include/${KM_CROSS_MULTIARCH} ${KM_CROSS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${KM_TARGET_ROOT}/usr/include/${KM_CROSS_MULTIARCH} ${KM_CROSS_FLAGS}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-rpath,${KM_TARGET_ROOT}/lib/${KM_CROSS_MULTIARCH}")
  string(APPEND CMAKE_${kind}_LINKER_FLAGS_INIT
    " -Wl,-rpath,${KM_TARGET_ROOT}/usr/lib/${KM_CROSS_MULTIARCH}")
endforeach()
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
  " -Wl,--dynamic-linker=${KM_TARGET_ROOT}/lib/${KM_CROSS_LOADER}")

# pkg-config (for components that find OpenSSL through it) sees only the
# target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${KM_TARGET_ROOT}/usr/lib/${KM_CROSS_MULTIARCH}/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${KM_TARGET_ROOT})
set(ENV{PKG_CONFIG_PATH} "")

# Targets the machine cannot run natively run under qemu-user; CTest and
# test discovery prefix every test program with it.
if(KM_CROSS_QEMU)
  find_program(KM_QEMU ${KM_CROSS_QEMU})
  if(NOT KM_QEMU)
    message(FATAL_ERROR "${KM_CROSS_QEMU} not found (Debian package qemu-user)")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KM_QEMU} -L ${KM_TARGET_ROOT})
endif()
