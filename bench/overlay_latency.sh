#!/usr/bin/env bash
# From the capture shortcut to the overlay showing the desktop picture, painted
# on the X server, against `flameshot gui` from its command to its own overlay,
# on the same private desktop (bench/scene.sh) with a window manager and a
# notification service, run by run in turn. Prints per size the median, min-max
# and p90 of each, and the ratios ours / flameshot at the median and at p90.
#
#   bench/overlay_latency.sh [build-dir] [runs] [WxH...]
#       (defaults: build/release, 10 runs, 1920x1080 3840x2160)
#   TRACE=1 ...    also shows how the screen changes during each run
#   WARMUP=n       (default 0) extra calibrations (two opens of each overlay) first
#
# The clock starts when the chord Ctrl+Shift+4 is sent through XTest (ours) or
# when `flameshot gui` is started (its daemon is already running, as ours is),
# and stops when the overlay shows the desktop picture: for flameshot when every
# probe shows its dimmed picture; ours shows the desktop pixel for pixel, so a
# clock window repainted at every look tells its frozen picture from the live
# screen (the clock goes back to the reading of the grab). Also shown: the time
# until our page has drawn its help line over the picture, and until flameshot's
# window first changed the screen. A marker square whose colour alternates from
# run to run proves that the picture on screen is the one grabbed in this run.
# The probes stay below the help line (it ends about 70 px from the top), so any
# screen height can be measured.
#
# A run that fails or times out is recorded and the next one goes on; a ratio
# is printed only when neither tool failed. Records and report (overlay.tsv,
# overlay.txt) stay in BENCH_RESULTS (default: a new /tmp/vorel-bench-overlay.*).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib.sh
source "$root/bench/lib.sh"
export MAGICK_THREAD_LIMIT=1

if [ "${1:-}" = "--inside" ]; then
  work="$2" results="$4" bin="$5" watch="$6" runs="$7"
  export BENCH_SIZE="$3" BENCH_RECORDS="$results/overlay.tsv" BENCH_SCRATCH="$work"
  w="${BENCH_SIZE%x*}" h="${BENCH_SIZE#*x}"
  report="$results/overlay.txt"
  cd "$work" || exit 1
  bench_scene "$w" "$h" "$report" || exit 1
  bench_overlay_probes "$w" "$h" "$watch"

  # Records every run of TOOL as failed with NOTE (it could not be measured at all).
  fail_all() {
    local r
    for r in $(seq 1 "$runs"); do
      bench_record "$BENCH_SIZE" picture "$1" "$r" fail 0 0 "$2"
    done
  }

  # --- our program, resident with a stored token so that no window shows at start
  bench_store_token tok
  "$bin" >ours.log 2>&1 &
  ours_pid=$!
  # --- flameshot's daemon, without its welcome, help and notifications
  bench_flameshot_config showHelp=false showSidePanelButton=false showStartupLaunchMessage=false \
    disabledTrayIcon=true showMagnifier=false
  flameshot >flameshot.log 2>&1 &
  flameshot_pid=$!
  trap 'kill $ours_pid $flameshot_pid 2>/dev/null; wait 2>/dev/null' EXIT

  for _ in $(seq 1 300); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.flameshot.Flameshot 2>/dev/null | grep -q true && break
    sleep 0.1
  done
  # Ours makes its overlay window at start-up but X sees it only when first shown;
  # give both programs time to finish starting (our pages load in the background).
  sleep "${SETTLE_SECONDS:-8}"

  ours_trigger="key:ctrl+shift+4"
  flameshot_trigger="cmd:exec flameshot gui"
  ours_ok=1 flameshot_ok=1
  if ! kill -0 "$ours_pid" 2>/dev/null; then
    fail_all ours "our program exited at start: $(grep -m1 . ours.log)"
    ours_ok=0
  fi
  if ! kill -0 "$flameshot_pid" 2>/dev/null; then
    fail_all flameshot "flameshot's daemon exited at start: $(grep -m1 . flameshot.log)"
    flameshot_ok=0
  fi
  # Warm-up: each calibration opens the overlay twice; the last one counts.
  calibrate() {  # TOOL TRIGGER MODE
    local i
    for i in $(seq 0 "${WARMUP:-0}"); do
      if ! timeout -k 2 120 "$watch" calibrate "$1.state" "$marker" "$2" "${probes[@]}" "${@:3}" \
        >"$1.calibration" 2>&1; then
        fail_all "$1" "calibration failed: $(grep -m1 overlay_watch "$1.calibration" || echo timeout)"
        xdotool key Escape 2>/dev/null
        sleep 1
        return 1
      fi
    done
    bench_log "$1: $(cat "$1.calibration")"
  }
  bench_log "calibrating"
  [ "$ours_ok" = 0 ] || calibrate ours "$ours_trigger" "$help_line" --same-picture || ours_ok=0
  [ "$flameshot_ok" = 0 ] || calibrate flameshot "$flameshot_trigger" --all-changed || flameshot_ok=0

  load_before="$(bench_load)"
  for i in $(seq 1 "$runs"); do
    # Alternate who goes first, so neither always follows the other's clean-up.
    if [ $((i % 2)) -eq 1 ]; then order=(ours flameshot); else order=(flameshot ours); fi
    for who in "${order[@]}"; do
      ok_var="${who}_ok"
      [ "${!ok_var}" = 1 ] || continue
      trigger="$ours_trigger" extra=(--clock "$clock")
      [ "$who" = flameshot ] && trigger="$flameshot_trigger" extra=()
      [ -n "${TRACE:-}" ] && extra+=(--trace)
      if t="$(timeout -k 2 60 "$watch" measure "$who.state" "$marker" "$trigger" "$i" "${extra[@]}" 2>"$who.err")" &&
        read -r picture first settled <<<"$t" && [ -n "$settled" ]; then
        bench_record "$BENCH_SIZE" picture "$who" "$i" ok "$picture" 0 ""
        if [ "$who" = ours ]; then
          bench_record "$BENCH_SIZE" after ours-page "$i" ok "$settled" 0 ""
        else
          bench_record "$BENCH_SIZE" after flameshot-up "$i" ok "$first" 0 ""
        fi
        bench_log "run $i $who: picture shown, first change of the screen, settled (ms): $t"
      else
        note="$(grep -m1 overlay_watch "$who.err" || echo "no result within 60 s")"
        bench_record "$BENCH_SIZE" picture "$who" "$i" fail 0 0 "$note"
        bench_log "run $i $who failed: $note"
        # Bring the desktop back for the next run, whatever state the overlay is in.
        xdotool key Escape 2>/dev/null
        sleep 1
        xdotool key Escape 2>/dev/null
      fi
      [ -n "${TRACE:-}" ] && cat "$who.err" >&2
      sleep 1
    done
  done
  load="$load_before / $(bench_load)"
  {
    bench_report picture "Trigger to the overlay showing the desktop picture (ms)" --no-bytes \
      --ratio flameshot:time:0.5 --ratio flameshot:p90:0.5 --load "$load"
    bench_report after "Ours until its page has drawn over the picture; flameshot until its window first changed the screen (ms)" \
      --no-bytes
  } >>"$report"
  exit 0
fi

bench_args 10 1920x1080 3840x2160 -- "$@"
bench_require flameshot convert display xdotool secret-tool openbox xprop || exit 1
bench_build_targets vorel-uploader overlay_watch || exit 1
bench_start overlay overlay
bench_sessions "$root/bench/overlay_latency.sh" overlay runs \
  "$bench_build/vorel-uploader" "$bench_build/bench/overlay_watch" "$bench_count"
bench_finish "overlay_latency: $bench_count runs, sizes ${bench_sizes[*]}" overlay $?
