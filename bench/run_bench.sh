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
#   repaired  the copy the first changed run repaired: the second run;
#   lower     8,000 areas stored in lower case (fresh copy, synced);
#   capitals  the same 8,000 areas in capitals.
#
# The floor: the I/O any repair of the same base must make and nothing
# else (bench/floor.cc).  Its change list comes from comparing the tree
# the program repaired with the original, before any clock runs.  It reads
# STATUS.DAT, USER.LST, the area list and every listing or message file
# once in 64 KiB pieces, reads each changed piece again just before it
# writes it back with the repaired bytes (the changes a 64 KiB span holds
# go down in one write), and syncs each file it wrote.  Each trial times
# the program (cp437 console, then text console) and the floor, each on
# its own copy, fresh: copied and synced before the first trial, and after
# each run put back to the original bytes and synced (bench/floor.cc, from
# the list of what the first run changed; checked against the original at
# the end).  A line gives the median of the trials (more of them on the
# repaired base), the program's lines their ratio to the floor's median,
# a text console's line its CPU time against the cp437 console's.  CPU
# is user plus system time.  System calls, bytes written (pwrite, and
# write to descriptors above 2) and the time spent in fsync come from one
# run under strace -f -T on a fresh copy (the floor: on its last copy,
# repaired already: the same calls).  On 1,771 users each trial also runs
# the cp437 console with an undo journal: the journal's own line.  On the
# changed base of 1,771 users and on the 8,000 areas in capitals each trial
# also runs the cp437 console with BBS_FORCE=1, which skips the look at
# other processes' open files before the first write and the watch for
# new ones before every write: the guard's own lines.
# shellcheck disable=SC2046,SC2086,SC2154,SC2163 # word splitting and eval'd names on purpose
set -eu
build=${1:-build}
measure=$build/bench_measure
floor=$build/bench_floor
for tool in "$measure" "$floor"; do
  [ -x "$tool" ] || { echo "run_bench.sh: $tool is missing (cmake --build $build --target bench_measure bench_floor)" >&2; exit 1; }
done
build=$(cd "$build" && pwd)
measure=$build/bench_measure
floor=$build/bench_floor
have_strace=0
command -v strace >/dev/null 2>&1 && have_strace=1
work=$(mktemp -d /tmp/bbs-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
trials=5
# The repaired base's runs are short, and so more easily disturbed; they
# need no copies, so more of them cost little.
repaired_trials=9

# The programs' undo journal stays off in every timed run but the
# journal's own line (a real run keeps one by default).  Every run of a
# program takes its environment from here and nowhere else.
JOURNAL_OFF_ENV=${JOURNAL_OFF_ENV-BBS_UNDO=off}
unset BBS_UNDO BBS_FORCE

# Arithmetic on decimals.
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
ratio() { awk "BEGIN { if ($2 > 0) printf \"%.2fx\", $1 / $2; else print \"-\" }"; }

copy_tree() { # from to
  rm -rf "$2"; cp -r "$1" "$2"; sync
}

# The files a program reads, as paths inside the BBS folder of tree.
files_of() { # tree program
  if [ "$2" = quorel ]; then
    (cd "$1/bbs" && echo STATUS.DAT data/USER.LST data/UPLOADS.DAT data/*.[Dd][Ii][Rr])
  else
    (cd "$1/bbs" && echo STATUS.DAT data/USER.LST data/BOARDS.DAT msgs/*.[Bb][Rr][Dd])
  fi
}

# The change list that takes tree original to tree repaired.
change_list() { # original repaired program list [--changed-only]
  "$floor" diff ${5-} "$1/bbs" "$2/bbs" "$4" $(files_of "$1" "$3") >/dev/null
}

# The environment of one program run: the journal switch, then the BBS,
# the console and any NAME=value given.
program_env() { # tree console [NAME=value...]
  export BBS="$1/bbs" BBS_CONSOLE="$2"
  shift 2
  for setting in $JOURNAL_OFF_ENV "$@"; do export "$setting"; done
}

# One measured run of COMMAND; sets m_wall, m_cpu, m_peak.
measured() {
  set -- $("$measure" "$@" 2>&1 >/dev/null | tail -1)
  m_wall=$1 m_cpu=$(calc "$2 + $3") m_peak=$4
  [ "$5" = 0 ] || echo "run_bench.sh: exit status $5 from a timed run" >&2
}
time_program() { # tree program console [NAME=value...]: sets m_*
  tree=$1 program=$2 console=$3
  shift 3
  set -- $(program_env "$tree" "$console" "$@"; "$measure" "$build/$program" "*ALL*" 2>&1 >/dev/null | tail -1)
  m_wall=$1 m_cpu=$(calc "$2 + $3") m_peak=$4
  [ "$5" = "$expected_status" ] || echo "run_bench.sh: exit status $5 from $program on $tree" >&2
}
expected_status=0  # 2 for a dry run that finds something to repair
time_floor() { measured "$floor" run "$1/bbs" "$2"; }  # tree list

# The trials of a series (f floor, c cp437, t text, j journal, g BBS_FORCE)
# as lists.
keep() { # series
  eval "${1}_w=\"\${${1}_w-} $m_wall\" ${1}_c=\"\${${1}_c-} $m_cpu\" ${1}_p=\"\${${1}_p-} $m_peak\""
}
forget() { unset f_w f_c f_p c_w c_c c_p t_w t_c t_p j_w j_c j_p g_w g_c g_p; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Sets s_wall, s_cpu, s_peak: the medians of a series.
medians() { # series
  eval "s_wall=\$(median \$${1}_w) s_cpu=\$(median \$${1}_c) s_peak=\$(median \$${1}_p)"
}

# System calls, bytes written and fsync time of one traced run of COMMAND
# (under the environment set before); sets calls, written, sync_wait.
traced() {
  calls=- written=- sync_wait=-
  [ "$have_strace" = 1 ] || return 0
  strace -f -T -o "$work/trace.txt" "$@" >/dev/null 2>&1 || true
  set -- $(awk '
    { sub(/^[0-9]+ +/, "") }
    /^<\.\.\. [a-z0-9_]+ resumed>/ { if (pending[$2] != "") { line = pending[$2] $0; pending[$2] = ""; handle(line) } next }
    /^[a-z0-9_]+\(.*<unfinished \.\.\.>$/ { name = substr($0, 1, index($0, "(") - 1); pending[name] = $0; next }
    /^[a-z0-9_]+\(/ { handle($0) }
    function handle(l,   name, t, n, fd) {
      calls++
      name = substr(l, 1, index(l, "(") - 1)
      t = l; sub(/.*</, "", t); sub(/>.*/, "", t)
      n = l; sub(/ <[0-9.]+>$/, "", n); sub(/.*= /, "", n)
      if (name == "fsync" || name == "fdatasync") wait += t
      if ((name == "pwrite64" || name == "pwritev") && n ~ /^[0-9]+$/) bytes += n
      if (name == "write" && n ~ /^[0-9]+$/) { fd = l; sub(/^write\(/, "", fd); sub(/,.*/, "", fd); if (fd + 0 > 2) bytes += n }
    }
    END {
      if (bytes >= 1048576) w = sprintf("%.1fMiB", bytes / 1048576); else w = sprintf("%.1fKiB", bytes / 1024)
      printf "%d %s %.3f\n", calls, w, wait
    }' "$work/trace.txt")
  calls=$1 written=$2 sync_wait=$3
}
trace_program() { # tree program console
  (program_env "$1" "$3"; traced "$build/$2" "*ALL*"; echo "$calls $written $sync_wait") >"$work/traced.txt"
  read -r calls written sync_wait <"$work/traced.txt"
}
trace_floor() { traced "$floor" run "$1/bbs" "$2"; }  # tree list

heading() {
  printf '\n%-9s %5s %-8s %-7s %8s %8s %10s %9s %9s %9s %11s %9s %8s\n' \
    base users program console "wall s" "CPU s" wall/floor CPU/floor CPU/cp437 syscalls written "peak KiB" "fsync s"
}
# One line from the medians in s_* and the trace; the floor's medians in
# floor_wall and floor_cpu, the cp437 run's CPU in cp437_cpu ("-" for none).
row() { # base users program console
  if [ "$3" = floor ]; then by_wall=- by_cpu=-; else by_wall=$(ratio "$s_wall" "$floor_wall") by_cpu=$(ratio "$s_cpu" "$floor_cpu"); fi
  if [ "$4" = text ]; then by_cp437=$(ratio "$s_cpu" "$cp437_cpu"); else by_cp437=-; fi
  printf '%-9s %5s %-8s %-7s %8.3f %8.3f %10s %9s %9s %9s %11s %9s %8s\n' \
    "$1" "$2" "$3" "$4" "$s_wall" "$s_cpu" "$by_wall" "$by_cpu" "$by_cp437" "$calls" "$written" "$s_peak" "$sync_wait"
}
floor_row() { # base users list tree
  medians f; floor_wall=$s_wall floor_cpu=$s_cpu
  trace_floor "$4" "$3"
  row "$1" "$2" floor -
}

# The change lists of one program's run on tree original, from the tree
# it repaired: changed.list (the floor of the changed base), repaired.list
# (of the repaired base) and undo.list (puts a repaired copy back).
change_lists() { # original repaired program
  change_list "$1" "$2" "$3" "$work/changed.list"
  change_list "$2" "$2" "$3" "$work/repaired.list"
  change_list "$2" "$1" "$3" "$work/undo.list" --changed-only
}
# Puts a copy the program or the floor repaired back to the original, as
# fresh as a new copy: the same bytes, synced (cheaper than a copy of
# thousands of files).
renew() { # copy
  "$floor" run "$1/bbs" "$work/undo.list"; sync
}
# Whether copy holds the tree expected, byte for byte, in the program's
# files.
same_tree() { # expected copy program what
  set -- "$@" $("$floor" diff "$1/bbs" "$2/bbs" "$work/check.list" $(files_of "$1" "$3"))
  [ "$7" = 0 ] || echo "run_bench.sh: $4 differs from what was expected in $7 ranges" >&2
}

# The changed and the repaired base of one program on a large tree; with
# a journal path, the changed runs are timed with a journal too.  The
# first run gives the repaired base and the change lists.
large_cases() { # tree users program [journal]
  src=$1 users=$2 program=$3 journal=${4-}
  run=$work/run flr=$work/floor rep=$work/repaired jrn=$work/journaled
  forget
  copy_tree "$src" "$rep"; time_program "$rep" "$program" cp437; keep c; sync
  change_lists "$src" "$rep" "$program"
  copy_tree "$src" "$run"; copy_tree "$src" "$flr"
  [ -n "$journal" ] && copy_tree "$src" "$jrn"
  for trial in $(seq "$trials"); do
    if [ "$trial" != 1 ]; then time_program "$run" "$program" cp437; keep c; renew "$run"; fi
    time_program "$run" "$program" text; keep t; renew "$run"
    time_floor "$flr" "$work/changed.list"; keep f
    [ "$trial" = "$trials" ] || renew "$flr"
    if [ -n "$journal" ]; then
      rm -f "$journal"
      time_program "$jrn" "$program" cp437 "BBS_UNDO=$journal"; keep j; renew "$jrn"
      time_program "$run" "$program" cp437 BBS_FORCE=1; keep g; renew "$run"
    fi
  done
  # The floor must leave what the program leaves, and a copy put back
  # must be the original.
  same_tree "$rep" "$flr" "$program" "the floor's tree"
  same_tree "$src" "$run" "$program" "a copy put back"
  floor_row changed "$users" "$work/changed.list" "$flr"
  medians c; cp437_cpu=$s_cpu
  trace_program "$run" "$program" cp437; renew "$run"
  row changed "$users" "$program" cp437
  medians t
  trace_program "$run" "$program" text
  row changed "$users" "$program" text
  if [ -n "$journal" ] && [ -f "$journal" ]; then
    medians c; plain_wall=$s_wall plain_cpu=$s_cpu
    medians j
    journal_line=$(printf 'journal  %-8s without BBS_UNDO wall %.3fs CPU %.3fs; with it wall %.3fs CPU %.3fs (%s the CPU), journal %d bytes' \
      "$program" "$plain_wall" "$plain_cpu" "$s_wall" "$s_cpu" "$(ratio "$s_cpu" "$plain_cpu")" "$(wc -c <"$journal")")
    journal_lines="${journal_lines-}$journal_line
"
    guard_line "$program" "changed, 1,771 users"
  fi

  # The floor's copy is the repaired tree by now.
  forget
  sync
  for _ in $(seq "$repaired_trials"); do
    time_program "$rep" "$program" cp437; keep c
    time_program "$rep" "$program" text; keep t
    time_floor "$flr" "$work/repaired.list"; keep f
  done
  floor_row repaired "$users" "$work/repaired.list" "$flr"
  medians c; cp437_cpu=$s_cpu
  trace_program "$rep" "$program" cp437
  row repaired "$users" "$program" cp437
  medians t
  trace_program "$rep" "$program" text
  row repaired "$users" "$program" text
}

# The guard's line from the medians of series c (with the look and the
# watch) and g (BBS_FORCE=1).
guard_line() { # program base
  medians c; plain_wall=$s_wall plain_cpu=$s_cpu
  medians g
  guard_lines="${guard_lines-}$(printf 'guard    %-8s %-21s look and watch wall %.3fs CPU %.3fs; BBS_FORCE=1 wall %.3fs CPU %.3fs (%s the CPU)' \
    "$1" "$2" "$plain_wall" "$plain_cpu" "$s_wall" "$s_cpu" "$(ratio "$plain_cpu" "$s_cpu")")
"
}

# The 8,000-area tree of one program, cp437 console; with "guard", each
# trial also runs with BBS_FORCE=1.
areas_case() { # tree label users program [guard]
  src=$1 label=$2 users=$3 program=$4 guard=${5-}
  run=$work/run flr=$work/floor
  forget
  copy_tree "$src" "$run"; time_program "$run" "$program" cp437; keep c; sync
  change_lists "$src" "$run" "$program"
  renew "$run"
  copy_tree "$src" "$flr"
  for trial in $(seq "$trials"); do
    if [ "$trial" != 1 ]; then time_program "$run" "$program" cp437; keep c; renew "$run"; fi
    if [ -n "$guard" ]; then time_program "$run" "$program" cp437 BBS_FORCE=1; keep g; renew "$run"; fi
    time_floor "$flr" "$work/changed.list"; keep f
    [ "$trial" = "$trials" ] || renew "$flr"
  done
  same_tree "$src" "$run" "$program" "a copy put back"
  [ -z "$guard" ] || guard_line "$program" "8,000 areas, capitals"
  floor_row "$label" "$users" "$work/changed.list" "$flr"
  medians c
  trace_program "$run" "$program" cp437
  row "$label" "$users" "$program" cp437
}

gen() { "$build/make_sample_bbs" "$@" >/dev/null; }

# The load, and the processes a look at other processes' open files walks.
machine_state() { set -- /proc/[0-9]*; echo "load average $(cut -d' ' -f1-3 /proc/loadavg), $# processes"; }
echo "Whole-program runs as $(id -un); $(machine_state) at the start"
echo "Median of $trials trials ($repaired_trials on the repaired base); console to /dev/null;" \
  "the floor: the same I/O and nothing else (on its own copy)"
echo "Undo journal off (${JOURNAL_OFF_ENV:-BBS_UNDO unset}) but on the journal lines"
heading
for users in 20 1771; do
  rm -rf "$work/src"
  gen "$work/src" --users "$users" --file-areas 100 --files 200000 \
    --message-areas 50 --messages 100000 --text 1024 --seed 7 --changed 25
  for program in quorel halvorne; do
    if [ "$users" = 1771 ]; then
      large_cases "$work/src" "$users" "$program" "$work/undo.journal"
    else
      large_cases "$work/src" "$users" "$program"
    fi
  done
done
rm -rf "$work/src" "$work/run" "$work/floor" "$work/repaired" "$work/journaled"

gen "$work/lower" --users 20 --file-areas 8000 --files 8000 --message-areas 8000 --messages 8000 \
  --text 256 --seed 7 --changed 25 --lower-case-files 1
gen "$work/upper" --users 20 --file-areas 8000 --files 8000 --message-areas 8000 --messages 8000 \
  --text 256 --seed 7 --changed 25
for program in quorel halvorne; do
  areas_case "$work/upper" capitals 20 "$program" guard
  capitals_wall=$s_wall
  areas_case "$work/lower" lower 20 "$program"
  echo "          8,000 areas: lower case takes $(calc "$s_wall / $capitals_wall" | cut -c1-5)x the wall time of capitals ($program)"
done
rm -rf "$work/lower" "$work/upper" "$work/run" "$work/floor"

# The undo journal: the changed runs of 1,771 users with and without a
# journal, shown only when the programs keep one.
if [ -n "${journal_lines-}" ]; then
  echo
  printf '%s' "$journal_lines"
fi

# The guard: the same changed runs with and without its look and watch.
if [ -n "${guard_lines-}" ]; then
  echo
  printf '%s' "$guard_lines"
fi

# After a pack: USER.LST with its first user moved to the end, so nearly
# every stored number changes.  The dry run holds every change in memory.
echo
echo "After a pack (1,771 users, nearly every record changes): real run against dry run, median of $trials"
printf '%-8s %-8s %8s %8s %9s\n' program run "wall s" "CPU s" "peak KiB"
gen "$work/packed" --users 1771 --file-areas 100 --files 200000 \
  --message-areas 50 --messages 100000 --text 1024 --seed 7 --changed 0
users=$work/packed/bbs/data/USER.LST
{ head -c 2089 "$users"; tail -c +4179 "$users"; dd if="$users" bs=2089 skip=1 count=1 2>/dev/null; } >"$work/USER.LST"
mv "$work/USER.LST" "$users"
for program in quorel halvorne; do
  forget
  copy_tree "$work/packed" "$work/run"
  time_program "$work/run" "$program" cp437; keep c; sync
  change_lists "$work/packed" "$work/run" "$program"
  for trial in $(seq "$trials"); do
    renew "$work/run"
    [ "$trial" = 1 ] || { time_program "$work/run" "$program" cp437; keep c; }
    expected_status=2
    time_program "$work/packed" "$program" cp437 BBS_DRY_RUN=1; keep t
    expected_status=0
  done
  medians c; printf '%-8s %-8s %8.3f %8.3f %9s\n' "$program" real "$s_wall" "$s_cpu" "$s_peak"
  medians t; printf '%-8s %-8s %8.3f %8.3f %9s\n' "$program" dry "$s_wall" "$s_cpu" "$s_peak"
done
echo
echo "At the end: $(machine_state)"
