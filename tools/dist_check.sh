#!/bin/sh
# Unpacks each archive of make_dist.sh and each package of make_deb.sh
# (with dpkg-deb -x into a scratch folder: nothing is installed) and runs
# its programs on the sample BBS (ARM64 and armhf under qemu-user, Windows
# under Wine): the listed checksums hold, bbs-undo answers --version,
# Quorel and Halvorne repair the sample with the very screens and file
# bytes the native programs give, and a second run finds nothing to
# change.  Each package also passes lintian without an error and holds the
# programs, the manual pages of the archives, the changelog and the
# copyright file, and nothing else.  The manual pages of every archive are
# those the native build wrote (CRLF ends on Windows).  Ends with
# "N passed, M failed".
#
#   tools/dist_check.sh VERSION DIST NATIVE_BUILD WINEPREFIX
set -u
version=$1 dist=$(cd "$2" && pwd) native=$(cd "$3" && pwd) prefix=$4
sample=$native/make_sample_bbs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }

# Runs a program of an archive: run SYSTEM DIR PROGRAM BBS ARGS...
run() {
  system=$1 dir=$2 program=$3 bbs=$4
  shift 4
  case $system in
    linux-x86_64 | deb-amd64) BBS=$bbs BBS_CONSOLE=text BBS_UNDO=off "$dir/$program" "$@" ;;
    linux-arm64 | deb-arm64) BBS=$bbs BBS_CONSOLE=text BBS_UNDO=off qemu-aarch64 "$dir/$program" "$@" ;;
    linux-armhf | deb-armhf) BBS=$bbs BBS_CONSOLE=text BBS_UNDO=off qemu-arm "$dir/$program" "$@" ;;
    windows-x86_64)
      winbbs="Z:$(echo "$bbs" | tr / '\\')"
      BBS=$winbbs BBS_CONSOLE=text BBS_UNDO=off WINEPREFIX=$prefix WINEDEBUG=-all wine "$dir/$program.exe" "$@" ;;
  esac
}

# The sample as the programs of one archive leave it, with their screens.
repair() { # system, unpacked dir, tree
  "$sample" "$3" >/dev/null || return 1
  run "$1" "$2" quorel "$3/bbs" "*ALL*" /U1 /I >"$3.quorel" 2>&1 || return 1
  run "$1" "$2" halvorne "$3/bbs" "*ALL*" >"$3.halvorne" 2>&1 || return 1
}

# A package's own checks: lintian finds no error; its control fields; its
# files, listed checksums included, against the x86-64 archive's pages.
# check_package ARCH DEB UNPACKED
check_package() {
  arch=$1 deb=$2 root=$3
  # A tag line "E: ..." is an error; the note on running as root is not one.
  lint=$(lintian --fail-on none --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges')
  [ -n "$lint" ] && echo "$lint" | sed "s/^/deb-$arch: /"
  if echo "$lint" | grep -q '^E: '; then fail "deb-$arch" "lintian reports errors"; else passed=$((passed + 1)); fi
  fields=$(dpkg-deb -f "$deb" Package Version Architecture)
  want=$(printf 'Package: quorel-halvorne\nVersion: %s-1\nArchitecture: %s' "$version" "$arch")
  depends=$(dpkg-deb -f "$deb" Depends)
  if [ "$fields" = "$want" ] && echo "$depends" | grep -q 'libc6 (>= '; then passed=$((passed + 1)); else
    fail "deb-$arch" "control fields '$fields', Depends '$depends'"
  fi
  files=$(cd "$root" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
  want="./usr/bin/bbs-undo ./usr/bin/halvorne ./usr/bin/quorel ./usr/share/doc/quorel-halvorne/changelog.Debian.gz ./usr/share/doc/quorel-halvorne/copyright ./usr/share/man/man1/bbs-undo.1.gz ./usr/share/man/man1/halvorne.1.gz ./usr/share/man/man1/quorel.1.gz "
  why=""
  [ "$files" = "$want" ] || why="$why; it holds $files"
  mkdir -p "$root.control" && dpkg-deb -e "$deb" "$root.control"
  (cd "$root" && md5sum --quiet -c "$root.control/md5sums") || why="$why; md5sums"
  for m in quorel.1 halvorne.1 bbs-undo.1; do
    zcat "$root/usr/share/man/man1/$m.gz" | cmp -s - "$work/linux-x86_64/quorel-halvorne-$version-linux-x86_64/$m" ||
      why="$why; $m.gz"
  done
  grep -q '^License: Expat' "$root/usr/share/doc/quorel-halvorne/copyright" || why="$why; copyright"
  if [ -z "$why" ]; then passed=$((passed + 1)); else fail "deb-$arch" "the package's files${why}"; fi
}

for system in linux-x86_64 linux-arm64 linux-armhf windows-x86_64 deb-amd64 deb-arm64 deb-armhf; do
  name=quorel-halvorne-$version-$system
  mkdir -p "$work/$system"
  case $system in
    windows-x86_64)
      unzip -q "$dist/$name.zip" -d "$work/$system"
      dir=$work/$system/$name ;;
    deb-*)
      arch=${system#deb-}
      deb=$dist/quorel-halvorne_$version-1_$arch.deb
      dpkg-deb -x "$deb" "$work/$system/root"
      dir=$work/$system/root/usr/bin ;;
    *)
      tar -xzf "$dist/$name.tar.gz" -C "$work/$system"
      dir=$work/$system/$name ;;
  esac
  case $system in
    deb-*) check_package "$arch" "$deb" "$work/$system/root" ;;
    *) if (cd "$dir" && tr -d '\r' <SHA256SUMS | sha256sum --quiet -c -); then passed=$((passed + 1)); else fail "$system" "checksums"; fi ;;
  esac
  case $system in
    deb-*) ;;
    *)
      why=""
      for m in quorel.1 halvorne.1 bbs-undo.1; do
        tr -d '\r' <"$dir/$m" | cmp -s - "$native/doc/$m" || why="$why $m"
      done
      if [ -z "$why" ]; then passed=$((passed + 1)); else fail "$system" "manual pages not the built ones:$why"; fi ;;
  esac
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
    if [ "$system" = windows-x86_64 ]; then
      # Windows writes text in the console's code page (437 under Wine,
      # which has no console): the same screens once read as such.
      for p in quorel halvorne; do
        iconv -f CP437 -t UTF-8 "$tree.$p" | tr -d '\r' >"$tree.$p.utf8" && mv "$tree.$p.utf8" "$tree.$p"
      done
    fi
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
