#!/bin/sh
# Makes sure the build and test tools are installed.  Run as root on Debian
# it installs what is missing; otherwise it names the packages and stops.
missing=""
need() { # package, then a test that passes when it is installed
  pkg=$1; shift
  "$@" >/dev/null 2>&1 || missing="$missing $pkg"
}
need cmake command -v cmake
need g++ command -v g++
need make command -v make
need pkg-config command -v pkg-config
need libgtest-dev test -f /usr/include/gtest/gtest.h
need libvterm-dev test -f /usr/include/vterm.h
need zlib1g-dev test -f /usr/include/zlib.h
[ -n "$WANT_FUZZ" ] && need clang command -v clang++
[ -n "$WANT_FUZZ" ] && need libclang-rt-dev sh -c 'ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'
need groff-base command -v groff
# The end-to-end test beside a BBS in DOSBox (skipped without it).
need dosbox command -v dosbox
[ -n "$WANT_BENCH" ] && need strace command -v strace
[ -n "$WANT_BENCH" ] && need time test -x /usr/bin/time
[ -n "$WANT_BENCH" ] && need bc command -v bc
# The Windows build (MinGW-w64, its zlib, GoogleTest from source, Wine).
[ -n "$WANT_WINDOWS" ] && need g++-mingw-w64-x86-64-posix command -v x86_64-w64-mingw32-g++-posix
[ -n "$WANT_WINDOWS" ] && need libz-mingw-w64-dev test -f /usr/x86_64-w64-mingw32/include/zlib.h
[ -n "$WANT_WINDOWS" ] && need googletest test -f /usr/src/googletest/CMakeLists.txt
[ -n "$WANT_WINDOWS" ] && need wine command -v wine
[ -n "$WANT_WINDOWS" ] && need wine64 test -x /usr/lib/wine/wine64
# The ARM64 build: the cross compiler, qemu-user, and the target's
# libraries from Debian's arm64 multiarch packages.
arm64=""
if [ -n "$WANT_ARM64" ]; then
  need g++-aarch64-linux-gnu command -v aarch64-linux-gnu-g++
  need qemu-user command -v qemu-aarch64
  for p in libc6:arm64 libstdc++6:arm64 libgtest-dev:arm64 libvterm-dev:arm64 zlib1g-dev:arm64; do
    dpkg -s "$p" >/dev/null 2>&1 || arm64="$arm64 $p"
  done
  missing="$missing$arm64"
fi
# The armhf build (32-bit Raspberry Pi OS): the same, for arm-linux-gnueabihf.
armhf=""
if [ -n "$WANT_ARMHF" ]; then
  need g++-arm-linux-gnueabihf command -v arm-linux-gnueabihf-g++
  need qemu-user command -v qemu-arm
  for p in libc6:armhf libstdc++6:armhf libgtest-dev:armhf libvterm-dev:armhf zlib1g-dev:armhf; do
    dpkg -s "$p" >/dev/null 2>&1 || armhf="$armhf $p"
  done
  missing="$missing$armhf"
fi
# The Debian packages: dpkg-shlibdeps (dpkg-dev) and lintian.
[ -n "$WANT_DEB" ] && need dpkg-dev command -v dpkg-shlibdeps
[ -n "$WANT_DEB" ] && need lintian command -v lintian
# The disk-image test: a FAT image made and read with Debian's tools.
need dosfstools sh -c 'PATH=$PATH:/usr/sbin:/sbin command -v mkfs.fat'
need mtools command -v mcopy
[ -n "$WANT_DIST" ] && need zip command -v zip
[ -n "$WANT_DIST" ] && need unzip command -v unzip
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  if [ -n "$arm64" ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
  fi
  if [ -n "$armhf" ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
  fi
  apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing >/dev/null || {
    echo "Could not install:$missing"; exit 1; }
  exit 0
fi
echo "Missing packages; install them first (as root: apt-get install$missing)"
exit 1
