#!/bin/sh
# Whole-program benchmark at the format's limits.  Prints figures; judges
# nothing.  Usage: bench/run_bench.sh BUILD_DIR
#
# For a user list of 20 users and one of 1,771, a generated BBS with about
# 200,000 listing records in 100 file areas and 100,000 messages of about
# 1 KiB text in 50 message areas; each program runs "*ALL*" on a fresh copy
# with its console to /dev/null, in cp437 and in text mode.  Beside each run
# stands the time cat takes to read the same files: the floor for one pass
# over the data.
set -eu
build=${1:-build}
work=$(mktemp -d /tmp/bbs-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

# Wall seconds of a command, best of three.
wall() {
  best=""
  for _ in 1 2 3; do
    t0=$(now); "$@" >/dev/null 2>&1; t1=$(now)
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

fresh_copy() {
  rm -rf "$work/run"; cp -r "$work/src" "$work/run"; sync
}

run_case() { # users program files-glob mode
  users=$1 program=$2 glob=$3 mode=$4
  floor=$(wall sh -c "cat $work/src/bbs/$glob")
  best=""
  for _ in 1 2 3; do
    fresh_copy
    t0=$(now)
    BBS=$work/run/bbs BBS_CONSOLE=$mode "$build/$program" "*ALL*" >/dev/null
    t1=$(now)
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  fresh_copy
  stats=$( { BBS=$work/run/bbs BBS_CONSOLE=$mode /usr/bin/time -f "%U %S %M" \
             "$build/$program" "*ALL*" >/dev/null; } 2>&1 | tail -1)
  set -- $stats
  user=$1 sys=$2 rss=$3
  fresh_copy
  BBS=$work/run/bbs BBS_CONSOLE=$mode strace -f -c -o "$work/strace.txt" "$build/$program" "*ALL*" >/dev/null 2>&1
  calls=$(awk '$NF == "total" { print $4 }' "$work/strace.txt")
  printf '%-5s users  %-8s %-5s  wall %6.3fs  cpu %6.3fs  peak %6d KiB  %7s syscalls  cat %6.3fs  ratio %5.1fx\n' \
    "$users" "$program" "$mode" "$best" "$(echo "$user + $sys" | bc -l)" "$rss" "$calls" "$floor" \
    "$(echo "$best / $floor" | bc -l)"
}

for users in 20 1771; do
  rm -rf "$work/src"
  "$build/make_sample_bbs" "$work/src" --users "$users" --file-areas 100 --files 200000 \
    --message-areas 50 --messages 100000 --text 1024 --seed 7
  for mode in cp437 text; do
    run_case "$users" quorel 'data/*.DIR' "$mode"
    run_case "$users" halvorne 'msgs/*.BRD' "$mode"
  done
done
