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
[ -n "$WANT_BENCH" ] && need strace command -v strace
[ -n "$WANT_BENCH" ] && need time test -x /usr/bin/time
[ -n "$WANT_BENCH" ] && need bc command -v bc
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq $missing >/dev/null || {
    echo "Could not install:$missing"; exit 1; }
  exit 0
fi
echo "Missing packages; install them first (as root: apt-get install$missing)"
exit 1
