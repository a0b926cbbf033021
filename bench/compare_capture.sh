#!/usr/bin/env bash
# Our screen grab and PNG writing against peer tools, as whole processes, run
# by run in turn, on the same private desktop (bench/scene.sh: text, a photo,
# gradients) with a window manager and a notification service.
#
#   bench/compare_capture.sh [build-dir] [runs] [WxH...]
#       (defaults: build/release, 10 runs, 3840x2160)
#
# Cases, each compared like with like:
#   whole-png   the whole desktop to PNG with our upload preset, against maim,
#               scrot and `flameshot full` (full compressors, their defaults)
#   whole-fast  the whole desktop with our overlay-background preset (made to be
#               shown, never uploaded) against the peers' fastest grab to a file:
#               maim and scrot at their fastest PNG level, maim to BMP
#   sel-photo, sel-text, sel-mixed
#               a selection, grab included, with our upload preset against
#               libpng at its defaults: time and size
# A ratio is printed only when both sides succeeded in every run. Records and
# the report (capture.tsv, capture.txt) stay in BENCH_RESULTS (default: a new
# /tmp/vorel-bench-capture.* folder); a new run starts them afresh.
# BENCH_RUN_TIMEOUT (default 20 s) ends a run that hangs; it is recorded.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib.sh
source "$root/bench/lib.sh"
export MAGICK_THREAD_LIMIT=1

if [ "${1:-}" = "--inside" ]; then
  work="$2" results="$4" bench="$5" runs="$6"
  export BENCH_SIZE="$3" BENCH_RECORDS="$results/capture.tsv" BENCH_SCRATCH="$work"
  w="${BENCH_SIZE%x*}" h="${BENCH_SIZE#*x}"
  cd "$work" || exit 1
  report="$results/capture.txt"
  bench_scene "$w" "$h" "$report" || exit 1
  # shellcheck disable=SC1091
  source scene.env
  # Ours and scrot leave the pointer out of the picture; maim is told to (-u).
  xdotool mousemove "$w" "$h"
  # shellcheck disable=SC2119  # its defaults alone
  bench_flameshot_config

  q() { printf '%q ' "$@"; }
  load_before="$(bench_load)"
  bench_log "whole desktop, upload preset against full compressors"
  bench_interleave whole-png "$runs" \
    ours "$work/ours.png" "$(q "$bench" select 0 0 "$w" "$h" "$work/ours.png" ours)" \
    maim "$work/maim.png" "$(q maim -u "$work/maim.png")" \
    scrot "$work/scrot.png" "$(q scrot -o "$work/scrot.png")" \
    flameshot "$work/flameshot.png" "$(q flameshot full -p "$work/flameshot.png")"
  bench_log "whole desktop, background preset against the fastest grabs to a file"
  bench_interleave whole-fast "$runs" \
    ours "$work/ours-bg.png" "$(q "$bench" desktop "$work/ours-bg.png")" \
    maim-m1 "$work/maim-m1.png" "$(q maim -u -m 1 "$work/maim-m1.png")" \
    scrot-q1 "$work/scrot-q1.png" "$(q scrot -o -q 1 "$work/scrot-q1.png")" \
    maim-bmp "$work/maim.bmp" "$(q maim -u -f bmp "$work/maim.bmp")"
  for sel in photo text mixed; do
    var="SEL_${sel^^}"
    read -r x y sw sh <<<"${!var}"
    bench_log "selection $sel ${sw}x${sh}"
    bench_interleave "sel-$sel" "$runs" \
      ours "$work/sel-$sel-ours.png" "$(q "$bench" select "$x" "$y" "$sw" "$sh" "$work/sel-$sel-ours.png" ours)" \
      libpng "$work/sel-$sel-libpng.png" \
      "$(q "$bench" select "$x" "$y" "$sw" "$sh" "$work/sel-$sel-libpng.png" libpng)"
  done
  load="$load_before / $(bench_load)"

  # Both files of a pair must hold the same picture, or their times compare different work.
  same_pixels() {
    local diff
    if [ ! -s "$1" ] || [ ! -s "$2" ]; then
      echo "  same pixels as $3: not checked, a file is missing"
    elif diff="$(compare -metric AE "$1" "$2" null: 2>&1)" && [ "$diff" = 0 ]; then
      echo "  same pixels as $3: yes"
    else
      echo "  same pixels as $3: NO ($diff pixels differ)"
    fi
  }
  {
    bench_report whole-png "Whole desktop to PNG: our upload preset against full compressors" \
      --ratio maim:time:0.4 --ratio scrot:time --ratio flameshot:time \
      --ratio maim:bytes --ratio scrot:bytes --ratio flameshot:bytes --load "$load"
    same_pixels ours.png maim.png maim
    bench_report whole-fast "Whole desktop: our overlay-background preset against the fastest grabs to a file" \
      --ratio maim-m1:time --ratio scrot-q1:time --ratio maim-bmp:time --load "$load"
    same_pixels ours-bg.png maim.bmp maim-bmp
    for sel in photo text mixed; do
      var="SEL_${sel^^}"
      read -r x y sw sh <<<"${!var}"
      size_target=1.0
      [ "$sel" = text ] && size_target=0.9
      bench_report "sel-$sel" "Selection of $sel content, ${sw}x${sh} at +$x+$y, grab included: ours against libpng defaults" \
        --ratio libpng:time --ratio "libpng:bytes:$size_target" --load "$load"
      same_pixels "sel-$sel-ours.png" "sel-$sel-libpng.png" libpng
    done
    echo "[$BENCH_SIZE] encoders: Encoders alone on the same pixels, in one process, grab excluded (capture_bench compare):"
    for sel in photo text; do
      var="SEL_${sel^^}"
      # shellcheck disable=SC2086
      "$bench" compare ${!var} "$runs" 2>&1 | sed "s/^/  $sel: /" || echo "  $sel: capture_bench compare failed"
    done
    echo "[$BENCH_SIZE] profile: The steps of one overlay open, in one warm process (capture_bench profile):"
    "$bench" profile "$runs" 2>&1 | sed "s/^/  /" || echo "  capture_bench profile failed"
  } >>"$report"
  exit 0
fi

bench_args 10 3840x2160 -- "$@"
bench_require maim scrot flameshot convert compare display xdotool openbox xprop || exit 1
bench_build_targets capture_bench || exit 1
bench_start capture capture
bench_sessions "$root/bench/compare_capture.sh" capture runs "$bench_build/bench/capture_bench" "$bench_count"
bench_finish "compare_capture: $bench_count runs, sizes ${bench_sizes[*]}" capture $?
