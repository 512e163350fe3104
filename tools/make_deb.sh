#!/bin/sh
# Writes a Debian package of the three programs for each ARCH BUILD pair
# into OUT, as quorel-halvorne_VERSION-1_ARCH.deb: the stripped programs
# in /usr/bin, the manual pages (as the build wrote them into its doc/)
# gzipped in /usr/share/man/man1, the changelog and the machine-readable
# copyright file in /usr/share/doc/quorel-halvorne.  Depends comes from dpkg-shlibdeps,
# which finds a cross build's libraries in Debian's multiarch packages.
# The same sources give the same bytes: every time stamp is that of the
# last commit, every owner root.
#
#   tools/make_deb.sh VERSION OUT ARCH BUILD [ARCH BUILD ...]
set -eu
version=$1 out=$2
shift 2
revision=1
package=quorel-halvorne
maintainer="Quorel and Halvorne authors <quorel-halvorne@users.noreply.invalid>"
top=$(pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$out"
out=$(cd "$out" && pwd)
stamp=$(git log -1 --format=%ct 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH=$stamp
pages="quorel.1 halvorne.1 bbs-undo.1"
# The years of the copyright: from the first commit to the last.
first=$(git log --reverse --format=%ad --date=format:%Y 2>/dev/null | head -n 1)
last=$(date -u -d "@$stamp" +%Y)
years=${first:-$last}
[ "$years" = "$last" ] || years=$years-$last

# The copyright file, in Debian's machine-readable format, with the text of
# LICENSE as the licence.
copyright() {
  cat <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: $package

Files: *
Copyright: $years The Quorel and Halvorne authors
License: Expat

License: Expat
EOF
  # The licence's text from its permission paragraph on, blank lines as " .".
  sed -n '/^Permission is hereby granted/,$p' LICENSE | sed 's/^$/./; s/^/ /'
}

changelog() {
  cat <<EOF
$package ($version-$revision) unstable; urgency=medium

  * Quorel, Halvorne and bbs-undo $version, packaged from the project's
    own build.

 -- $maintainer  $(date -u -R -d "@$stamp")
EOF
}

# One package: deb ARCH BUILD
deb() {
  arch=$1 build=$2
  root=$stage/$arch/debian/$package
  doc=$root/usr/share/doc/$package
  mkdir -p "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/man/man1" "$doc"
  triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  for p in quorel halvorne bbs-undo; do
    "$triplet-strip" --strip-unneeded --remove-section=.comment --remove-section=.note \
      -o "$root/usr/bin/$p" "$build/$p"
    chmod 755 "$root/usr/bin/$p"
  done
  for m in $pages; do gzip -9n <"$build/doc/$m" >"$root/usr/share/man/man1/$m.gz"; done
  copyright >"$doc/copyright"
  changelog | gzip -9n >"$doc/changelog.Debian.gz"
  find "$root/usr" -type f ! -path '*/usr/bin/*' -exec chmod 644 {} +
  find "$root" -type d -exec chmod 755 {} +
  # dpkg-shlibdeps reads the source package's debian/control.
  printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" >"$stage/$arch/debian/control"
  # Debian's armhf libstdc++6 lists the version CXXABI_ARM_1.3.3 in its
  # symbols file but not __aeabi_atexit in it: that warning says nothing.
  depends=$( (cd "$stage/$arch" && dpkg-shlibdeps -O debian/$package/usr/bin/quorel \
    debian/$package/usr/bin/halvorne debian/$package/usr/bin/bbs-undo 2>&1 >&3 |
    grep -v '__aeabi_atexit@CXXABI_ARM_1\.3\.3' >&2) 3>&1 | sed -n 's/^shlibs:Depends=//p')
  [ -n "$depends" ] || { echo "dpkg-shlibdeps gave no dependencies for $arch"; exit 1; }
  size=$(du -k -s --apparent-size "$root/usr" | cut -f1)
  cat >"$root/DEBIAN/control" <<EOF
Package: $package
Version: $version-$revision
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Section: utils
Priority: optional
Description: user number repair for Corvinel BBS 2.7 data files
 Corvinel BBS keeps a user's number as the position of that user's record
 in USER.LST; once the user list is packed or reordered, the numbers stored
 in the file listings and message bases no longer match the names beside
 them.
 .
 quorel repairs the uploader numbers of the file listings (.DIR), halvorne
 the user numbers of the message bases (.BRD), in place; bbs-undo puts a
 BBS back from the undo journal a repair writes.
EOF
  (cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
  chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
  find "$root" -exec touch -h -d "@$stamp" {} +
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${package}_$version-${revision}_$arch.deb" >/dev/null
}

while [ $# -ge 2 ]; do
  deb "$1" "$2"
  shift 2
done
cd "$top"
ls -l "$out"/*.deb
