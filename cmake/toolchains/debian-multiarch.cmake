# Shared part of the cross toolchains: Debian's cross compilers
# (crossbuild-essential-<arch>) with the target's libraries installed as
# multiarch packages (<name>:<arch>, under /usr/lib/<triplet>). The including
# file sets CORLAN_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR and CORLAN_CROSS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${CORLAN_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CORLAN_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CORLAN_CROSS_TRIPLET})

# Multiarch libraries live beside the host's under /, so the search root stays
# /: CMAKE_LIBRARY_ARCHITECTURE makes find_library and find_package look in
# /usr/lib/<triplet> first. Programs run at build time are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must see the target's .pc files only, never the host's.
# CORLAN_CROSS_PREFIX names one more prefix for target packages that cannot be
# installed beside the host's (scripts/cross-build.sh unpacks libwebsockets-dev
# there); it is searched first.
set(CORLAN_CROSS_PREFIX "" CACHE PATH "Extra prefix with target libraries, searched first")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORLAN_CROSS_PREFIX)  # try_compile rereads this file
set(pkg_config_dirs /usr/lib/${CORLAN_CROSS_TRIPLET}/pkgconfig /usr/share/pkgconfig)
if(CORLAN_CROSS_PREFIX)
  list(PREPEND pkg_config_dirs ${CORLAN_CROSS_PREFIX}/lib/${CORLAN_CROSS_TRIPLET}/pkgconfig)
endif()
string(JOIN ":" pkg_config_dirs ${pkg_config_dirs})
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Target binaries (test discovery, ctest) run under qemu-user when it is there.
# They load the target's multiarch C and C++ run-time libraries (libc6:<arch>,
# libstdc++6:<arch>) through /lib/ld-linux-*.so: no -L prefix, since the cross
# compiler's own copy under /usr/<triplet> may be an older glibc than the
# multiarch one, and a loader and libc of different builds crash in fork().
find_program(CORLAN_CROSS_QEMU_PATH ${CORLAN_CROSS_QEMU})
if(CORLAN_CROSS_QEMU_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORLAN_CROSS_QEMU_PATH})
endif()
