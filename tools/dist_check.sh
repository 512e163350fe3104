#!/bin/sh
# Unpacks each archive of make_dist.sh and runs its programs on the sample
# BBS (ARM64 under qemu-user, Windows under Wine): the listed checksums
# hold, bbs-undo answers --version, Quorel and Halvorne repair the sample
# with the very screens and file bytes the native programs give, and a
# second run finds nothing to change.  Ends with "N passed, M failed".
#
#   tools/dist_check.sh VERSION DIST SAMPLE_TOOL WINEPREFIX
set -u
version=$1 dist=$(cd "$2" && pwd) sample=$3 prefix=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }

# Runs a program of an archive: run SYSTEM DIR PROGRAM BBS ARGS...
run() {
  system=$1 dir=$2 program=$3 bbs=$4
  shift 4
  case $system in
    linux-x86_64) BBS=$bbs BBS_CONSOLE=text "$dir/$program" "$@" ;;
    linux-arm64) BBS=$bbs BBS_CONSOLE=text qemu-aarch64 "$dir/$program" "$@" ;;
    windows-x86_64)
      winbbs="Z:$(echo "$bbs" | tr / '\\')"
      BBS=$winbbs BBS_CONSOLE=text WINEPREFIX=$prefix WINEDEBUG=-all wine "$dir/$program.exe" "$@" ;;
  esac
}

# The sample as the programs of one archive leave it, with their screens.
repair() { # system, unpacked dir, tree
  "$sample" "$3" >/dev/null || return 1
  run "$1" "$2" quorel "$3/bbs" "*ALL*" /U1 /I >"$3.quorel" 2>&1 || return 1
  run "$1" "$2" halvorne "$3/bbs" "*ALL*" >"$3.halvorne" 2>&1 || return 1
}

for system in linux-x86_64 linux-arm64 windows-x86_64; do
  case $system in
    windows-x86_64) archive=$dist/quorel-halvorne-$version-$system.zip ;;
    *) archive=$dist/quorel-halvorne-$version-$system.tar.gz ;;
  esac
  name=quorel-halvorne-$version-$system
  mkdir -p "$work/$system"
  case $archive in
    *.zip) unzip -q "$archive" -d "$work/$system" ;;
    *) tar -xzf "$archive" -C "$work/$system" ;;
  esac
  dir=$work/$system/$name
  if (cd "$dir" && tr -d '\r' <SHA256SUMS | sha256sum --quiet -c -); then passed=$((passed + 1)); else fail "$system" "checksums"; fi
  if [ "$system" = windows-x86_64 ]; then
    # Statically linked: nothing but the system's own DLLs.
    dlls=$(for p in quorel halvorne bbs-undo; do x86_64-w64-mingw32-objdump -p "$dir/$p.exe" | sed -n 's/.*DLL Name: //p'; done |
      sort -u | grep -v -i -x -e kernel32.dll -e msvcrt.dll -e advapi32.dll -e user32.dll)
    if [ -z "$dlls" ]; then passed=$((passed + 1)); else fail "$system" "the programs need" $dlls; fi
  fi
  v=$(run "$system" "$dir" bbs-undo "$work" --version | tr -d '\r')
  if [ "$v" = "bbs-undo $version" ]; then passed=$((passed + 1)); else fail "$system" "bbs-undo --version said '$v'"; fi
  tree=$work/$system-tree
  if ! repair "$system" "$dir" "$tree"; then
    fail "$system" "a run on the sample did not complete"
    continue
  fi
  passed=$((passed + 1))
  if [ "$system" != linux-x86_64 ]; then
    ref=$work/linux-x86_64-tree
    if diff -r "$ref" "$tree" >/dev/null && cmp -s "$ref.quorel" "$tree.quorel" && cmp -s "$ref.halvorne" "$tree.halvorne"; then
      passed=$((passed + 1))
    else
      fail "$system" "the repaired sample or the screens differ from linux-x86_64's"
    fi
  fi
  # A second run finds nothing more to change.
  cp -r "$tree" "$tree.again"
  run "$system" "$dir" quorel "$tree.again/bbs" "*ALL*" /U1 /I >/dev/null 2>&1 &&
    run "$system" "$dir" halvorne "$tree.again/bbs" "*ALL*" >/dev/null 2>&1
  if [ $? -eq 0 ] && diff -r "$tree" "$tree.again" >/dev/null; then passed=$((passed + 1)); else fail "$system" "a second run changed the sample"; fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
