# shellcheck shell=bash
# Shared by the bench scripts (sourced, not run). Runs tools interleaved run by
# run, records every run, failed ones included, and prints the figures through
# bench/stats.py.
#
# A record is one tab-separated line in $BENCH_RECORDS:
#   size  case  tool  run  status  ms  bytes  note
# status is ok, fail or timeout; a failed run keeps the first line of its
# error output as the note.

export LC_ALL=C
bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench_root="$(cd "$bench_dir/.." && pwd)"
# One run that takes longer than this counts as timed out, not as a figure.
: "${BENCH_RUN_TIMEOUT:=20}"

bench_log() { printf '[%s] %s\n' "${BENCH_SIZE:-bench}" "$*" >&2; }

bench_load() { cut -d' ' -f1-3 /proc/loadavg; }

# Installs the peer tools through the project's package list when one is missing.
bench_require() {
  local missing=() c
  for c in "$@"; do command -v "$c" >/dev/null 2>&1 || missing+=("$c"); done
  [ "${#missing[@]}" -eq 0 ] && return 0
  bench_log "missing ${missing[*]}: running scripts/bootstrap"
  "$bench_root/scripts/bootstrap" >&2 || true
  for c in "${missing[@]}"; do
    command -v "$c" >/dev/null 2>&1 || { echo "bench: $c is needed and could not be installed" >&2; return 1; }
  done
}

# A results folder that outlives the run: scratch files go elsewhere, so that
# no clean-up can take finished figures with it.
bench_results_dir() {
  local name="$1"
  if [ -n "${BENCH_RESULTS:-}" ]; then
    mkdir -p "$BENCH_RESULTS"
    (cd "$BENCH_RESULTS" && pwd)
  else
    mktemp -d "/tmp/vorel-bench-$name.$(date +%Y%m%d-%H%M%S).XXXX"
  fi
}

bench_record() {  # size case tool run status ms bytes note
  local note="${8//$'\t'/ }"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$6" "$7" "${note//$'\n'/ }" >>"$BENCH_RECORDS"
}

# bench_timed CASE TOOL RUN OUT CMD: runs CMD (a shell command line) once under
# the time limit and records it. OUT is the file the tool must write ("-" for
# none); a run that exits 0 without writing it has failed too.
bench_timed() {
  local case="$1" tool="$2" run="$3" out="$4" cmd="$5"
  local err="${BENCH_SCRATCH:-/tmp}/$tool.err" rc t0 t1 ms bytes=0 status=ok note=""
  [ "$out" = - ] || rm -f "$out"
  t0=$EPOCHREALTIME
  timeout -k 2 "$BENCH_RUN_TIMEOUT" bash -c "$cmd" >/dev/null 2>"$err"
  rc=$?
  t1=$EPOCHREALTIME
  ms="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')"
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    status=timeout note="no result within ${BENCH_RUN_TIMEOUT} s"
  elif [ "$rc" -ne 0 ]; then
    status=fail note="exit status $rc: $(grep -m1 . "$err" 2>/dev/null)"
  elif [ "$out" != - ] && [ ! -s "$out" ]; then
    status=fail note="wrote no $(basename "$out")"
  fi
  [ "$out" = - ] || [ ! -s "$out" ] || bytes="$(stat -c %s "$out")"
  bench_record "${BENCH_SIZE:--}" "$case" "$tool" "$run" "$status" "$ms" "$bytes" "$note"
  [ "$status" = ok ] || bench_log "$case: $tool run $run $status ($note)"
}

# bench_interleave CASE RUNS TOOL OUT CMD [TOOL OUT CMD]...
# One unrecorded warm-up run of each tool, then RUNS rounds; the order turns
# round every round (A B C, C B A, ...), so each tool meets the others' traces
# in caches and in the X server equally often.
bench_interleave() {
  local case="$1" runs="$2" i r
  shift 2
  local names=() outs=() cmds=()
  while [ $# -ge 3 ]; do names+=("$1") outs+=("$2") cmds+=("$3"); shift 3; done
  local n=${#names[@]}
  for ((i = 0; i < n; i++)); do
    timeout -k 2 "$BENCH_RUN_TIMEOUT" bash -c "${cmds[i]}" >/dev/null 2>&1 || true
  done
  for ((r = 1; r <= runs; r++)); do
    for ((k = 0; k < n; k++)); do
      if ((r % 2)); then i=$k; else i=$((n - 1 - k)); fi
      bench_timed "$case" "${names[i]}" "$r" "${outs[i]}" "${cmds[i]}"
    done
  done
}

# bench_report CASE TITLE [stats.py options]: prints one case's table and ratios.
bench_report() {
  local case="$1" title="$2"
  shift 2
  python3 "$bench_dir/stats.py" --records "$BENCH_RECORDS" --size "${BENCH_SIZE:--}" --case "$case" \
    --title "$title" "$@"
}

# --- what the desktop benches share: their arguments, their build, one private session per size

# bench_args DEFAULT_COUNT DEFAULT_SIZE... -- [build-dir] [count] [WxH...]
# Sets bench_build (default build/release), bench_count and bench_sizes.
bench_args() {
  local count="$1" defaults=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do defaults+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  bench_build="${1:-$bench_root/build/release}"
  # shellcheck disable=SC2034  # read by the scripts that source this
  bench_count="${2:-$count}"
  shift $(($# > 2 ? 2 : $#))
  bench_sizes=("$@")
  [ "${#bench_sizes[@]}" -gt 0 ] || bench_sizes=("${defaults[@]}")
}

# bench_build_targets TARGET...: builds them in bench_build (a release build is
# configured there if there is none yet), then makes bench_build absolute.
bench_build_targets() {
  [ -f "$bench_build/CMakeCache.txt" ] ||
    cmake -S "$bench_root" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
  cmake --build "$bench_build" --target "$@" >&2 || return 1
  bench_build="$(cd "$bench_build" && pwd)"
}

# bench_start NAME STEM: the results folder (bench_results) with STEM.tsv and
# STEM.txt started afresh, and a scratch folder (bench_work) removed at exit.
bench_start() {
  bench_results="$(bench_results_dir "$1")"
  : >"$bench_results/$2.tsv"
  : >"$bench_results/$2.txt"
  bench_work="$(mktemp -d "/tmp/vorel-$1-work.XXXXXX")"
  trap 'rm -rf "$bench_work"' EXIT
}

# bench_sessions SCRIPT STEM WHAT ARG...: at each of bench_sizes, runs
#   SCRIPT --inside WORK SIZE RESULTS ARG...
# in a private desktop of that size with a window manager and a notification
# service (bench/session.sh). A session that fails is noted in the report
# (WHAT: what its records hold, "runs" or "samples") and the next size goes on;
# the status is 1 then.
bench_sessions() {
  local script="$1" stem="$2" what="$3" size status=0
  shift 3
  for size in "${bench_sizes[@]}"; do
    mkdir -p "$bench_work/$size"
    if ! "$bench_root/scripts/desktop-session" --screen "${size}x24" -- "$bench_dir/session.sh" \
      bash "$script" --inside "$bench_work/$size" "$size" "$bench_results" "$@"; then
      echo "[$size] the session failed; its $what so far are in $bench_results/$stem.tsv" >>"$bench_results/$stem.txt"
      status=1
    fi
  done
  return "$status"
}

# bench_finish TITLE STEM STATUS: prints the report and exits with STATUS.
bench_finish() {
  echo
  echo "=== $1 (records and report: $bench_results)"
  cat "$bench_results/$2.txt"
  exit "$3"
}

# --- inside a bench's session

# bench_scene W H REPORT: draws bench/scene.sh's desktop into the current folder
# and shows it on the root window; says so in REPORT when it cannot.
bench_scene() {
  if ! "$bench_dir/scene.sh" "$1" "$2" "$PWD"; then
    echo "[$1x$2] the desktop scene could not be drawn" >>"$3"
    return 1
  fi
  display -window root desktop.png 2>/dev/null || true  # sets the root picture, then exits with 1
}

# bench_store_token TOKEN: the program's API token in the session's keyring, so
# that it starts resident with no window.
bench_store_token() {
  printf '%s' "$1" | secret-tool store --label=x service Vorel-screenshot username api-token
}

# bench_flameshot_config KEY=VALUE...: flameshot's settings for this session's
# user: no notification, no update check, no start at login, and the KEY=VALUE
# lines given.
bench_flameshot_config() {
  mkdir -p "$XDG_CONFIG_HOME/flameshot"
  {
    printf '[General]\nshowDesktopNotification=false\ncheckForUpdates=false\nstartupLaunch=false\n'
    printf '%s\n' "$@"
  } >"$XDG_CONFIG_HOME/flameshot/flameshot.ini"
}

# bench_descendants PID: PID and every process it started, and theirs.
bench_descendants() {
  local c
  echo "$1"
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do bench_descendants "$c"; done
}

# bench_overlay_probes W H WATCH: what overlay_watch (WATCH) reads to time an overlay
# on a W x H desktop. Puts the pointer at (px, py) and sets
#   probes     regions that show the desktop picture in the overlay
#   help_line  a region our page draws over (its help line)
#   marker     the window whose colour tells this run's picture from an older one
#   clock      the window that tells a frozen picture from a screen that merely stopped changing
bench_overlay_probes() {
  local w="$1" h="$2" watch="$3" top=100 near=220 k r c x0 x1 y0 y1
  px=$((w / 2)) py=$((h * 3 / 4))
  xdotool mousemove "$px" "$py"
  # Six rows across the whole width and six columns, all below the help line,
  # each left out where it crosses the square round the pointer: our magnifier is
  # drawn there (as flameshot's is when enabled), and it is no part of the desktop.
  row() { echo $((top + (h - top) * $1 / 12)); }
  col() { echo $((w * $1 / 12)); }
  x0=$((px - near)) x1=$((px + near)) y0=$((py - near)) y1=$((py + near))
  probes=()
  for k in 0 1 2 3 4 5; do
    r="$(row $((2 * k + 1)))" c="$(col $((2 * k + 1)))"
    if [ "$r" -ge "$y0" ] && [ "$r" -lt "$y1" ]; then
      probes+=("0,$r,$x0,1" "$x1,$r,$((w - x1)),1")
    else
      probes+=("0,$r,$w,1")
    fi
    if [ "$c" -ge "$x0" ] && [ "$c" -lt "$x1" ]; then
      probes+=("$c,$top,1,$((y0 - top))")
      [ "$y1" -lt "$h" ] && probes+=("$c,$y1,1,$((h - y1))")
    else
      probes+=("$c,$top,1,$((h - top))")
    fi
  done
  # The help line: a pill 28 px from the top, centred; this is inside its top padding.
  help_line="$((w / 2 - 20)),30,40,4,m"
  # Marker and clock (48 px squares) sit between probes.
  marker="$("$watch" marker $(($(col 8) - 24)) $(($(row 5) - 24)))"
  clock="$("$watch" clock $(($(col 2) - 24)) $(($(row 2) - 24)))"
}
