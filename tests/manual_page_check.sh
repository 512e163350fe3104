#!/bin/sh
# A manual page as the build wrote it: groff renders it without a single
# warning, its title line names the given version, and no @NAME@ of the
# source is left unfilled.
#   tests/manual_page_check.sh PAGE VERSION
page=$1 version=$2
out=$(groff -man -ww -z "$page" 2>&1)
[ -z "$out" ] || { echo "$out"; exit 1; }
sed -n 's/^\.TH .* "[^ ]* \([^ "]*\)" "[^"]*"$/\1/p' "$page" | grep -qxF "$version" ||
  { echo "$page: the title line does not name version $version"; exit 1; }
if grep -n '@[A-Za-z_]*@' "$page"; then echo "$page: left unfilled"; exit 1; fi
exit 0
