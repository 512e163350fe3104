#!/bin/sh
# Whole-program benchmark at the format's limits.  Prints figures; judges
# nothing.  Usage: bench/run_bench.sh BUILD_DIR
#
# Trees: for a user list of 20 users and one of 1,771, a generated BBS with
# 200,000 listing records in 100 file areas and 100,000 messages of about
# 1 KiB text in 50 message areas, a quarter of the records and of the
# messages holding a wrong user number; and 8,000 one-file areas (and as
# many one-message areas) whose files are stored in lower case, beside the
# same tree in capitals.
#
# Bases, each program running "*ALL*" with its console to /dev/null:
#   changed   a fresh copy of the tree, synced before the clock starts;
#   repaired  the same copy after one run, synced: the second run;
#   lower     8,000 areas stored in lower case (fresh copy, synced);
#   capitals  the same 8,000 areas in capitals.
# Beside each run, cat reads the same files of the same copy just before
# it: the floor for one pass over the data.  Times are the best of three
# (the lower-case tree: one run when it takes long).  CPU is user plus
# system time.  System calls and the time spent waiting in fsync come from
# a run under strace -c -w (its own fresh copy); bytes written are those
# the program put into files (pwrite, and write to descriptors above 2).
set -eu
build=${1:-build}
measure=$build/bench_measure
[ -x "$measure" ] || { echo "run_bench.sh: $measure is missing (cmake --build $build --target bench_measure)" >&2; exit 1; }
have_strace=0
command -v strace >/dev/null 2>&1 && have_strace=1
work=$(mktemp -d /tmp/bbs-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
trials=3

# Arithmetic on decimals.
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
less() { awk "BEGIN { exit !($1 < $2) }"; }

fresh_copy() { # tree
  rm -rf "$work/run"; cp -r "$1" "$work/run"; sync
}

# measure COMMAND...: sets m_wall, m_cpu, m_peak.
run_measured() {
  set -- $("$measure" "$@" 2>&1 >/dev/null | tail -1)
  m_wall=$1 m_cpu=$(calc "$2 + $3") m_peak=$4
}

# The files a program reads, in the copy under $work/run.
files_of() { # program
  d=$work/run/bbs
  if [ "$1" = quorel ]; then
    echo "$d/STATUS.DAT $d/data/USER.LST $d/data/UPLOADS.DAT $d/data/*.[Dd][Ii][Rr]"
  else
    echo "$d/STATUS.DAT $d/data/USER.LST $d/data/BOARDS.DAT $d/msgs/*.[Bb][Rr][Dd]"
  fi
}

# One timed run of the program and of cat over its files, keeping the best.
trial() { # program mode
  run_measured sh -c "cat $(files_of "$1") >/dev/null"
  if [ -z "$cat_cpu" ] || less "$m_cpu" "$cat_cpu"; then cat_cpu=$m_cpu; fi
  if [ -z "$cat_wall" ] || less "$m_wall" "$cat_wall"; then cat_wall=$m_wall; fi
  BBS=$work/run/bbs BBS_CONSOLE=$2 run_measured "$build/$1" "*ALL*"
  if [ -z "$best_wall" ] || less "$m_wall" "$best_wall"; then best_wall=$m_wall; fi
  if [ -z "$best_cpu" ] || less "$m_cpu" "$best_cpu"; then best_cpu=$m_cpu; fi
  peak=$m_peak
}

# System calls, fsync wait and bytes written of one run on the copy as it
# stands.
traced() { # program mode
  calls=- sync_wait=- written=-
  [ "$have_strace" = 1 ] || return 0
  BBS=$work/run/bbs BBS_CONSOLE=$2 strace -f -c -w -o "$work/summary.txt" "$build/$1" "*ALL*" >/dev/null 2>&1 || true
  calls=$(awk '$NF == "total" { print $4 }' "$work/summary.txt")
  sync_wait=$(awk '$NF == "fsync" || $NF == "fdatasync" { s += $2 } END { printf "%.3f", s }' "$work/summary.txt")
}
traced_writes() { # program mode (on a copy in the state the timed run found)
  [ "$have_strace" = 1 ] || return 0
  BBS=$work/run/bbs BBS_CONSOLE=$2 strace -f -e trace=pwrite64,write,pwritev -o "$work/writes.txt" \
    "$build/$1" "*ALL*" >/dev/null 2>&1 || true
  written=$(awk '/^[0-9]+ +(pwrite64|pwritev)\(/ || /^(pwrite64|pwritev)\(/ { n = $NF; if (n ~ /^[0-9]+$/) s += n }
                 /write\(/ && !/pwrite/ { if (match($0, /write\([0-9]+/)) { fd = substr($0, RSTART + 6, RLENGTH - 6) + 0;
                   if (fd > 2 && $NF ~ /^[0-9]+$/) s += $NF } }
                 END { if (s >= 1048576) printf "%.1fMiB", s / 1048576; else printf "%.1fKiB", s / 1024 }' "$work/writes.txt")
}

heading() {
  printf '\n%-9s %5s %-8s %-7s %8s %8s %8s %8s %8s %8s %9s %11s %9s %10s\n' \
    base users program console "wall s" "CPU s" "cat CPU" "CPU/cat" "cat wall" "wall/cat" syscalls written "peak KiB" "fsync s"
}

row() { # base users program mode
  printf '%-9s %5s %-8s %-7s %8.3f %8.3f %8.3f %7.1fx %8.3f %7.1fx %9s %11s %9s %10s\n' \
    "$1" "$2" "$3" "$4" "$best_wall" "$best_cpu" "$cat_cpu" "$(calc "$best_cpu / ($cat_cpu > 0 ? $cat_cpu : 0.000001)")" \
    "$cat_wall" "$(calc "$best_wall / $cat_wall")" "$calls" "$written" "$peak" "$sync_wait"
}

reset_best() { best_wall= best_cpu= cat_cpu= cat_wall= peak=; }

changed_case() { # tree users program mode
  reset_best
  for _ in $(seq "$trials"); do fresh_copy "$1"; trial "$3" "$4"; done
  fresh_copy "$1"; traced "$3" "$4"
  fresh_copy "$1"; traced_writes "$3" "$4"
  row changed "$2" "$3" "$4"
}

repaired_case() { # tree users program mode
  reset_best
  fresh_copy "$1"
  BBS=$work/run/bbs BBS_CONSOLE=$4 "$build/$3" "*ALL*" >/dev/null 2>&1 || true
  sync
  for _ in $(seq "$trials"); do trial "$3" "$4"; done
  traced "$3" "$4"; traced_writes "$3" "$4"
  row repaired "$2" "$3" "$4"
}

areas_case() { # tree label users program
  reset_best
  for _ in $(seq "$trials"); do
    fresh_copy "$1"; trial "$4" cp437
    if less 5 "$best_wall"; then break; fi  # one long run tells enough
  done
  calls=- sync_wait=- written=-
  if less "$best_wall" 5; then fresh_copy "$1"; traced "$4" cp437; fi
  row "$2" "$3" "$4" cp437
}

gen() { "$build/make_sample_bbs" "$@" >/dev/null; }

echo "Whole-program runs (best of $trials; console to /dev/null; cat reads the same files just before)"
heading
for users in 20 1771; do
  rm -rf "$work/src"
  gen "$work/src" --users "$users" --file-areas 100 --files 200000 \
    --message-areas 50 --messages 100000 --text 1024 --seed 7 --changed 25
  for program in quorel halvorne; do
    for mode in cp437 text; do
      changed_case "$work/src" "$users" "$program" "$mode"
      repaired_case "$work/src" "$users" "$program" "$mode"
    done
  done
done

rm -rf "$work/lower" "$work/upper"
gen "$work/lower" --users 20 --file-areas 8000 --files 8000 --message-areas 8000 --messages 8000 \
  --text 256 --seed 7 --changed 25 --lower-case-files 1
gen "$work/upper" --users 20 --file-areas 8000 --files 8000 --message-areas 8000 --messages 8000 \
  --text 256 --seed 7 --changed 25
for program in quorel halvorne; do
  areas_case "$work/upper" capitals 20 "$program"
  capitals_wall=$best_wall
  areas_case "$work/lower" lower 20 "$program"
  echo "          8,000 areas: lower case takes $(calc "$best_wall / $capitals_wall" | cut -c1-5)x the wall time of capitals ($program)"
done

# After a pack: USER.LST with its first user moved to the end, so nearly
# every stored number changes.  The dry run holds every change in memory.
echo
echo "After a pack (1,771 users, nearly every record changes): real run against dry run"
printf '%-8s %-8s %8s %8s %9s\n' program run "wall s" "CPU s" "peak KiB"
rm -rf "$work/packed"
gen "$work/packed" --users 1771 --file-areas 100 --files 200000 \
  --message-areas 50 --messages 100000 --text 1024 --seed 7 --changed 0
users=$work/packed/bbs/data/USER.LST
{ head -c 2089 "$users"; tail -c +4179 "$users"; dd if="$users" bs=2089 skip=1 count=1 2>/dev/null; } >"$work/USER.LST"
mv "$work/USER.LST" "$users"
for program in quorel halvorne; do
  fresh_copy "$work/packed"
  BBS=$work/run/bbs BBS_CONSOLE=cp437 run_measured "$build/$program" "*ALL*"
  printf '%-8s %-8s %8.3f %8.3f %9s\n' "$program" real "$m_wall" "$m_cpu" "$m_peak"
  fresh_copy "$work/packed"
  BBS=$work/run/bbs BBS_CONSOLE=cp437 BBS_DRY_RUN=1 run_measured "$build/$program" "*ALL*"
  printf '%-8s %-8s %8.3f %8.3f %9s\n' "$program" dry "$m_wall" "$m_cpu" "$m_peak"
done

# The undo journal: the same changed run with and without BBS_UNDO, shown
# only when the programs keep one (their closing lines name it).
rm -rf "$work/src"
gen "$work/src" --users 1771 --file-areas 100 --files 200000 \
  --message-areas 50 --messages 100000 --text 1024 --seed 7 --changed 25
for program in quorel halvorne; do
  fresh_copy "$work/src"
  BBS=$work/run/bbs BBS_CONSOLE=cp437 run_measured "$build/$program" "*ALL*"
  plain_wall=$m_wall plain_cpu=$m_cpu
  fresh_copy "$work/src"
  rm -f "$work/undo.journal"
  BBS=$work/run/bbs BBS_CONSOLE=cp437 BBS_UNDO=$work/undo.journal \
    "$measure" "$build/$program" "*ALL*" >"$work/undo-out.txt" 2>"$work/undo-err.txt" || true
  if grep -q "Undo with" "$work/undo-out.txt"; then
    set -- $(tail -1 "$work/undo-err.txt")
    size=$(wc -c <"$work/undo.journal" 2>/dev/null || echo 0)
    printf 'journal  %-8s without BBS_UNDO wall %.3fs CPU %.3fs; with it wall %.3fs CPU %.3fs, journal %d bytes\n' \
      "$program" "$plain_wall" "$plain_cpu" "$1" "$(calc "$2 + $3")" "$size"
  fi
done
