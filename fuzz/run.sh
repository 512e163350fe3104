#!/bin/sh
# Runs every fuzz target for the given number of seconds, with seed corpora
# made from the sample BBS (FUZZ_BUILD/corpus keeps what each run found).
# Usage: fuzz/run.sh FUZZ_BUILD SAMPLE_TOOL SECONDS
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

# Two targets at a time, each for the given seconds with libFuzzer's
# limit of 2 GB of memory.  LeakSanitizer looks at every input that
# allocated more than it freed: a run that keeps anything after it ended
# fails the target.  Each target's line gives its executions and its
# memory: libFuzzer's peak at half its runs and at the end (the first
# seconds fill AddressSanitizer's quarantine; after that a run that
# releases what each input held stays flat).
run_target() { # target
  ASAN_OPTIONS=detect_leaks=1 "$fuzz_build/fuzz/$1" -max_total_time="$seconds" -max_len=16384 \
    -rss_limit_mb=2048 -artifact_prefix="$fuzz_build/$1-" "$corpus/$1" >"$fuzz_build/$1.log" 2>&1
  echo $? >"$fuzz_build/$1.status"
}

passed=0 failed=0
report() { # target
  log=$fuzz_build/$1.log
  if [ "$(cat "$fuzz_build/$1.status")" = 0 ]; then
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
    # The status lines: "#RUNS  EVENT ... rss: NMb".
    half=$(awk -v n="${runs:-0}" '/^#[0-9]+\t.* rss: [0-9]+Mb/ {
        r = substr($1, 2) + 0; if (r <= n / 2) { m = $0; sub(/.* rss: /, "", m); sub(/Mb.*/, "", m) } }
      END { print m }' "$log")
    peak=$(sed -n 's/.*DONE.* rss: \([0-9]*\)Mb.*/\1/p' "$log" | tail -1)
    echo "$1: ${runs:-?} runs, peak memory ${half:-?} MB at half the runs, ${peak:-?} MB at the end; every invariant held"
    passed=$((passed + 1))
  else
    echo "$1: FAILED (see $log and the crash file beside it)"
    grep -E 'invariant broken|ERROR|LeakSanitizer' "$log" | head -3
    failed=$((failed + 1))
  fi
}

set -- fuzz_listing_walk fuzz_header_walk fuzz_host_text fuzz_arguments fuzz_undo_journal
while [ $# -gt 0 ]; do
  run_target "$1" &
  [ $# -gt 1 ] && run_target "$2" &
  wait
  report "$1"
  shift
  if [ $# -gt 0 ]; then report "$1"; shift; fi
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
