#!/bin/sh
# Runs every fuzz target for the given number of seconds, with seed corpora
# made from the sample BBS.  Usage: fuzz/run.sh FUZZ_BUILD SAMPLE_TOOL SECONDS
set -u
fuzz_build=$1 sample_tool=$2 seconds=$3
corpus=$fuzz_build/corpus
seeds=$(mktemp -d /tmp/bbs-seeds-XXXXXX)
trap 'rm -rf "$seeds"' EXIT
"$sample_tool" "$seeds/s" || exit 1

mkdir -p "$corpus/fuzz_host_text" "$corpus/fuzz_arguments" "$corpus/fuzz_listing_walk" "$corpus/fuzz_header_walk" \
  "$corpus/fuzz_undo_journal"
# Listings and message files, each behind every option byte the target reads.
for f in "$seeds"/s/bbs/data/*.DIR "$seeds"/s/bbs/files/utils/*.DIR; do
  for o in 0 1 2 3 4 7; do
    { printf "\\$(printf %o $o)"; cat "$f"; } > "$corpus/fuzz_listing_walk/seed-$(basename "$f")-$o"
  done
done
for f in "$seeds"/s/bbs/msgs/*.BRD; do
  for o in 0 1; do
    { printf "\\$(printf %o $o)"; cat "$f"; } > "$corpus/fuzz_header_walk/seed-$(basename "$f")-$o"
  done
done
head -c 300 "$seeds/s/bbs/data/USER.LST" > "$corpus/fuzz_host_text/seed-user"
printf '\044^3Sysop ^^A \003\005X' > "$corpus/fuzz_host_text/seed-colour"
printf '*ALL*\000/U1\000/I' > "$corpus/fuzz_arguments/seed-all"
printf 'SYSOP\000/u12abc' > "$corpus/fuzz_arguments/seed-tag"
printf '/utils' > "$corpus/fuzz_arguments/seed-utils"

# A real journal of a repair of the sample BBS (after the other seeds were taken).
BBS="$seeds/s/bbs" BBS_UNDO="$corpus/fuzz_undo_journal/seed-quorel" BBS_CONSOLE=cp437 \
  "$(dirname "$sample_tool")/quorel" "*ALL*" /U1 >/dev/null 2>&1 || true

passed=0 failed=0
for t in fuzz_host_text fuzz_arguments fuzz_listing_walk fuzz_header_walk fuzz_undo_journal; do
  log=$fuzz_build/$t.log
  if ASAN_OPTIONS=detect_leaks=0 "$fuzz_build/fuzz/$t" -max_total_time="$seconds" -max_len=16384 \
       -artifact_prefix="$fuzz_build/$t-" "$corpus/$t" >"$log" 2>&1; then
    runs=$(grep -o 'Done [0-9]* runs' "$log" | tail -1)
    echo "$t: ${runs:-done}, every invariant held"
    passed=$((passed + 1))
  else
    echo "$t: FAILED (see $log and the crash file beside it)"
    grep -E 'invariant broken|ERROR' "$log" | head -3
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
