# Cross build for 32-bit ARM Linux (armhf: ARMv7 with hardware floating
# point, as 32-bit Raspberry Pi OS runs it on a Pi 2 or later) with
# Debian's arm-linux-gnueabihf toolchain.  The target's libraries
# (GoogleTest, libvterm, zlib) come from Debian's armhf multiarch packages;
# the built programs and tests run under qemu-user, started through
# CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes that passing some structures by value changed in GCC 7.1; every
# part of the programs is built by this one compiler, so it is no concern.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config looks at the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The programs find the armhf loader and libraries where Debian's multiarch
# packages put them (/lib/ld-linux-armhf.so.3, /usr/lib/arm-linux-gnueabihf),
# so qemu needs no -L prefix, as for ARM64.
find_program(BBS_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${BBS_QEMU_ARM})
