#!/bin/sh
# Writes the archives a sysop downloads into OUT:
#   quorel-halvorne-VERSION-linux-x86_64.tar.gz   (from the native build)
#   quorel-halvorne-VERSION-linux-arm64.tar.gz    (from the ARM64 build)
#   quorel-halvorne-VERSION-linux-armhf.tar.gz    (from the armhf build)
#   quorel-halvorne-VERSION-windows-x86_64.zip    (from the Windows build)
# each with the three programs, the manual pages (as each build wrote them
# into its doc/, the version filled in), the README and a SHA256SUMS list
# of its files; the Windows one has the manual pages as plain text too,
# its own README.txt (doc/README-windows.txt: cmd and PowerShell), and its
# text files with CRLF line ends.  OUT/SHA256SUMS lists the archives.
#
#   tools/make_dist.sh VERSION OUT NATIVE_BUILD ARM64_BUILD ARMHF_BUILD WINDOWS_BUILD
set -eu
version=$1 out=$2 native=$3 arm64=$4 armhf=$5 windows=$6
top=$(pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$out"
out=$(cd "$out" && pwd)
# The archives hold the same bytes for the same sources: names sorted, no
# owners, every time stamp that of the last commit.
stamp=$(git log -1 --format=%ct 2>/dev/null || echo 0)
pages="quorel.1 halvorne.1 bbs-undo.1"

# Unix line ends to CRLF.
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }

unix_archive() { # build dir, system name
  name=quorel-halvorne-$version-$2
  dir=$stage/$name
  mkdir -p "$dir"
  for p in quorel halvorne bbs-undo; do
    cp "$1/$p" "$dir/$p"
    chmod 755 "$dir/$p"
  done
  for m in $pages; do cp "$1/doc/$m" "$dir/$m"; done
  cp README.md "$dir/README.md"
  (cd "$dir" && sha256sum quorel halvorne bbs-undo $pages README.md >SHA256SUMS)
  (cd "$stage" && tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" -cf - "$name" |
    gzip -9n >"$out/$name.tar.gz")
}

windows_archive() {
  name=quorel-halvorne-$version-windows-x86_64
  dir=$stage/$name
  mkdir -p "$dir"
  for p in quorel halvorne bbs-undo; do cp "$1/$p.exe" "$dir/$p.exe"; done
  files="quorel.exe halvorne.exe bbs-undo.exe"
  for m in $pages; do
    crlf "$1/doc/$m" "$dir/$m"
    base=${m%.1}
    # Plain text: no overstriking, no escape sequences.
    groff -man -Tascii -P-c -P-b -P-u "$1/doc/$m" 2>/dev/null | sed 's/\r*$/\r/' >"$dir/$base.txt"
    files="$files $m $base.txt"
  done
  crlf doc/README-windows.txt "$dir/README.txt"
  files="$files README.txt"
  (cd "$dir" && sha256sum $files | sed 's/\r*$/\r/' >SHA256SUMS)
  find "$dir" -exec touch -d "@$stamp" {} +
  (cd "$stage" && rm -f "$out/$name.zip" && find "$name" | LC_ALL=C sort | zip -X -q -D "$out/$name.zip" -@)
}

unix_archive "$native" linux-x86_64
unix_archive "$arm64" linux-arm64
unix_archive "$armhf" linux-armhf
windows_archive "$windows"
(cd "$out" && sha256sum quorel-halvorne-$version-linux-x86_64.tar.gz quorel-halvorne-$version-linux-arm64.tar.gz \
  quorel-halvorne-$version-linux-armhf.tar.gz quorel-halvorne-$version-windows-x86_64.zip >SHA256SUMS)
cd "$top"
ls -l "$out"
