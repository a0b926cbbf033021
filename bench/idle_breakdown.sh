#!/usr/bin/env bash
# Where the memory at rest goes, process by process and mapping by mapping, ours
# next to flameshot's daemon in the same private desktop (window manager and
# notification service included, nothing set that a user would not set), and
# what each way of holding less at rest would save and cost:
#
#   memory     PSS, session PSS, USS and written memory (private dirty pages) of
#              each process by kind of mapping (bench/smaps_breakdown.py): right
#              after start (hidden, token stored: no window ever shows) and after
#              one capture closed with Escape (flameshot: `flameshot gui`, Escape).
#              What-ifs from the page tables: the program alone if its web and
#              network processes ended; the clipboard keeper (a fork made before
#              GTK starts) alone. Beside them bench/resident_floor, a bare GTK
#              resident (hidden window, key grab, bus name, tray icon): the floor
#              of a small resident part, with GDK's GL probe off (as such a
#              resident would set for itself) and, as floor-gl, as GTK starts by
#              default.
#   start      when each of our processes started, and when the GL stack (Mesa's
#              swrast_dri and LLVM) was mapped in each, from /proc/PID/maps read
#              every 20 ms during start; and whether any window of ours had shown
#              by then (none does at rest).
#   latency    from the shortcut to the frozen picture on screen and to our page
#              drawn over it (bench/overlay_watch), for
#                ours-warm     the program at rest as it is today
#                ours-cold     no program running: `vorel-uploader --capture`
#                              starts it - what a resident part that starts the
#                              whole program on demand would cost at most
#                flameshot     `flameshot gui` with its daemon running
#              run by run in turn; and, in the cold runs, when the web process
#              started and how long it took from there until our page had drawn
#              over the picture: what starting the web and network processes
#              again on demand would cost, the rest of the program being up.
#
#   bench/idle_breakdown.sh [build-dir] [samples] [WxH...]   (defaults: build/release, 3, 1920x1080)
#   RUNS (default 5): latency runs of each kind
#   SETTLE_SECONDS (default 8): time to settle after a start or a capture
#
# Records and report (breakdown.tsv, latency.tsv, start.tsv, breakdown.txt) stay
# in BENCH_RESULTS (default: a new /tmp/vorel-bench-breakdown.* folder). The
# page tables are read through /proc/PID/pagemap and /proc/kpagecount, which
# show page frames to root only.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib.sh
source "$root/bench/lib.sh"
export MAGICK_THREAD_LIMIT=1
settle="${SETTLE_SECONDS:-8}"

if [ "${1:-}" = "--inside" ]; then
  work="$2" size="$3" results="$4" bin="$5" watch="$6" floor="$7" samples="$8" runs="$9"
  export BENCH_SIZE="$size" BENCH_RECORDS="$results/latency.tsv" BENCH_SCRATCH="$work"
  w="${size%x*}" h="${size#*x}"
  report="$results/breakdown.txt"
  breakdown="$root/bench/smaps_breakdown.py"
  cd "$work" || exit 1
  bench_scene "$w" "$h" "$report" || exit 1
  bench_overlay_probes "$w" "$h" "$watch"

  # ROLE:PID of each of our processes: the program, the clipboard keeper it
  # forks first, WebKit's network and web processes.
  our_processes() {
    local p comm
    for p in $(bench_descendants "$ours_pid"); do
      comm="$(cat /proc/"$p"/comm 2>/dev/null)" || continue
      case "$comm" in
        WebKitNetworkPr*) echo "network:$p" ;;
        WebKitWebProces*) echo "web:$p" ;;
        *) if [ "$p" = "$ours_pid" ]; then echo "program:$p"; else echo "keeper:$p"; fi ;;
      esac
    done
  }
  sample_memory() {  # STATE
    local s members
    for s in $(seq 1 "$samples"); do
      mapfile -t members < <(our_processes | sed 's/^/ours:/')
      if ! kill -0 "$ours_pid" 2>/dev/null || ! kill -0 "$flameshot_pid" 2>/dev/null; then
        echo "[$size] $1: ours or flameshot is not running (ours: $(grep -m1 . ours.log), flameshot: $(grep -m1 . flameshot.log))" >>"$report"
        return 1
      fi
      /usr/bin/python3 "$breakdown" sample --records "$results/breakdown.tsv" --size "$size" --state "$1" --sample "$s" \
        --what-if "program without web and network=program,keeper/web,network" \
        --what-if "keeper alone=keeper/program,web,network" \
        "${members[@]}" "flameshot:daemon:$flameshot_pid" "${floor_members[@]}" || return 1
      sleep 1
    done
  }
  visible_window() { xdotool search --onlyvisible --pid "$1" 2>/dev/null | head -n1; }
  # Waits up to 20 s until PID shows a window (WANT=1) or none (WANT=0).
  wait_window() {  # PID WANT
    local _
    for _ in $(seq 1 200); do
      if [ -n "$(visible_window "$1")" ]; then [ "$2" = 1 ] && return 0; else [ "$2" = 0 ] && return 0; fi
      sleep 0.1
    done
    return 1
  }
  start_ours() { "$bin" >>ours.log 2>&1 & ours_pid=$!; }
  # Start timeline: every 20 ms for 6 s, which of our processes exist and which map the GL stack.
  watch_start() {
    local t0="$1" seen="" now p role line
    for _ in $(seq 1 300); do
      now=$EPOCHREALTIME
      for line in $(our_processes); do
        role="${line%%:*}" p="${line#*:}"
        case " $seen " in *" $role "*) ;; *) seen="$seen $role"
          printf '%s\t%s\tstarted\t%.0f\n' "$size" "$role" "$(awk -v a="$t0" -v b="$now" 'BEGIN { print (b - a) * 1000 }')" >>"$results/start.tsv" ;;
        esac
        case " $seen " in *" $role-gl "*) ;; *)
          if grep -q 'swrast_dri\|libLLVM' /proc/"$p"/maps 2>/dev/null; then
            seen="$seen $role-gl"
            printf '%s\t%s\tGL stack mapped\t%.0f\n' "$size" "$role" "$(awk -v a="$t0" -v b="$now" 'BEGIN { print (b - a) * 1000 }')" >>"$results/start.tsv"
          fi ;;
        esac
      done
      case " $seen " in *" window "*) ;; *)
        if [ -n "$(visible_window "$ours_pid")" ]; then
          seen="$seen window"
          printf '%s\t%s\twindow shown\t%.0f\n' "$size" program "$(awk -v a="$t0" -v b="$now" 'BEGIN { print (b - a) * 1000 }')" >>"$results/start.tsv"
        fi ;;
      esac
      sleep 0.02
    done
    case " $seen " in *" window "*) ;; *) printf '%s\tprogram\tno window shown within 6 s\t-\n' "$size" >>"$results/start.tsv" ;; esac
  }

  bench_store_token tok
  bench_flameshot_config showStartupLaunchMessage=false showHelp=false showSidePanelButton=false showMagnifier=false
  flameshot >flameshot.log 2>&1 &
  flameshot_pid=$!
  "$floor" F11 >floor.log 2>&1 &
  floor_pid=$!
  "$floor" --gl-probe F12 >floor-gl.log 2>&1 &
  floor_gl_pid=$!
  floor_members=("floor:gtk-resident:$floor_pid" "floor-gl:gtk-resident-gl:$floor_gl_pid")
  t0=$EPOCHREALTIME
  start_ours
  trap 'kill $ours_pid $flameshot_pid $floor_pid $floor_gl_pid 2>/dev/null; wait 2>/dev/null' EXIT
  watch_start "$t0"
  sleep "$settle"
  load_before="$(bench_load)"
  bench_log "memory after start"
  sample_memory start

  bench_log "one capture each, closed with Escape"
  xdotool key ctrl+shift+4
  if wait_window "$ours_pid" 1; then
    sleep 3
    xdotool key Escape
    wait_window "$ours_pid" 0 || echo "[$size] our overlay did not close on Escape" >>"$report"
  else
    echo "[$size] our overlay did not show within 20 s of the shortcut" >>"$report"
  fi
  # `flameshot gui` returns when its capture ends; the overlay may be its window or the daemon's.
  flameshot gui >>flameshot.log 2>&1 &
  gui_pid=$!
  shown=""
  for _ in $(seq 1 200); do
    shown="$(visible_window "$flameshot_pid")$(visible_window "$gui_pid")"
    [ -n "$shown" ] && break
    sleep 0.1
  done
  if [ -n "$shown" ]; then
    [ -n "$(visible_window "$gui_pid")" ] && echo "[$size] flameshot's overlay is a window of \`flameshot gui\`, not of its daemon" >>"$report"
    sleep 3
    xdotool key Escape
  else
    echo "[$size] flameshot's overlay did not show within 20 s" >>"$report"
  fi
  for _ in $(seq 1 100); do kill -0 "$gui_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$gui_pid" 2>/dev/null
  wait "$gui_pid" 2>/dev/null
  sleep "$settle"
  bench_log "memory after the capture"
  sample_memory after-capture
  load_memory="$load_before / $(bench_load)"
  kill "$floor_pid" "$floor_gl_pid" 2>/dev/null

  # --- latency
  fail_all() {  # TOOL NOTE
    local r
    for r in $(seq 1 "$runs"); do
      bench_record "$size" picture "$1" "$r" fail 0 0 "$2"
      bench_record "$size" page "$1" "$r" fail 0 0 "$2"
    done
  }
  bench_log "calibrating"
  ours_ok=1 flameshot_ok=1
  if ! timeout -k 2 120 "$watch" calibrate ours.state "$marker" key:ctrl+shift+4 "${probes[@]}" "$help_line" \
    --same-picture >ours.calibration 2>&1; then
    for kind in ours-warm ours-cold; do
      fail_all "$kind" "calibration failed: $(grep -m1 overlay_watch ours.calibration || echo timeout)"
    done
    ours_ok=0
  fi
  if ! timeout -k 2 120 "$watch" calibrate flameshot.state "$marker" "cmd:exec flameshot gui" "${probes[@]}" \
    --all-changed >flameshot.calibration 2>&1; then
    fail_all flameshot "calibration failed: $(grep -m1 overlay_watch flameshot.calibration || echo timeout)"
    flameshot_ok=0
  fi
  # This session's web process (ours: the others on the machine are not readable, or carry another session's folder).
  session_web_process() {
    local p
    for p in $(pgrep -x WebKitWebProces); do
      { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" && { echo "$p"; return; }
    done
  }
  # Writes to cold.web when this session's web process first shows, within 30 s.
  watch_web_process() {
    for _ in $(seq 1 1500); do
      if [ -n "$(session_web_process)" ]; then echo "$EPOCHREALTIME" >cold.web; return; fi
      sleep 0.02
    done
  }
  # measure KIND RUN: one run of KIND, recorded as picture (until the frozen
  # picture shows) and, for ours, page (until our page has drawn over it).
  measure() {
    local kind="$1" run="$2" state=ours.state trigger=key:ctrl+shift+4 extra=(--clock "$clock") t picture settled note p
    case "$kind" in
      flameshot) state=flameshot.state trigger="cmd:exec flameshot gui" extra=() ;;
      ours-cold)
        kill "$ours_pid" 2>/dev/null
        wait "$ours_pid" 2>/dev/null
        for _ in $(seq 1 100); do [ -z "$(session_web_process)" ] && break; sleep 0.05; done
        rm -f cold.t0 cold.web
        trigger="cmd:date +%s.%N >cold.t0; exec $bin --capture"
        watch_web_process &
        web_watch=$! ;;
    esac
    if t="$(timeout -k 2 60 "$watch" measure "$state" "$marker" "$trigger" "$run" "${extra[@]}" 2>"$kind.err")" &&
      read -r picture _ settled <<<"$t" && [ -n "$settled" ]; then
      bench_record "$size" picture "$kind" "$run" ok "$picture" 0 ""
      # flameshot's overlay is usable once it shows: it counts in both.
      if [ "$kind" = flameshot ]; then
        bench_record "$size" page "$kind" "$run" ok "$picture" 0 ""
      else
        bench_record "$size" page "$kind" "$run" ok "$settled" 0 ""
      fi
      bench_log "run $run $kind: picture shown, first change of the screen, settled (ms): $t"
    else
      note="$(grep -m1 overlay_watch "$kind.err" || echo "no result within 60 s")"
      bench_record "$size" picture "$kind" "$run" fail 0 0 "$note"
      bench_record "$size" page "$kind" "$run" fail 0 0 "$note"
      bench_log "run $run $kind failed: $note"
      xdotool key Escape 2>/dev/null
      sleep 1
      xdotool key Escape 2>/dev/null
    fi
    if [ "$kind" = ours-cold ]; then
      wait "$web_watch" 2>/dev/null
      if [ -s cold.t0 ] && [ -s cold.web ] && [ -n "${settled:-}" ]; then
        web_ms="$(awk -v a="$(cat cold.t0)" -v b="$(cat cold.web)" 'BEGIN { printf "%.1f", (b - a) * 1000 }')"
        bench_record "$size" respawn web-started "$run" ok "$web_ms" 0 ""
        bench_record "$size" respawn web-to-page "$run" ok "$(awk -v a="$web_ms" -v b="$settled" 'BEGIN { printf "%.1f", b - a }')" 0 ""
      else
        bench_record "$size" respawn web-started "$run" fail 0 0 "no web process or no page seen"
        bench_record "$size" respawn web-to-page "$run" fail 0 0 "no web process or no page seen"
      fi
      # overlay_watch ended the program it started; the next runs need one at rest.
      start_ours
      sleep "$settle"
    fi
    sleep 1
  }
  kinds=()
  [ "$ours_ok" = 0 ] || kinds+=(ours-warm ours-cold)
  [ "$flameshot_ok" = 0 ] || kinds+=(flameshot)
  load_before="$(bench_load)"
  for r in $(seq 1 "$runs"); do
    # The order turns round every run, so no kind always follows another.
    order=("${kinds[@]}")
    if [ $((r % 2)) -eq 0 ]; then
      order=()
      for ((i = ${#kinds[@]} - 1; i >= 0; i--)); do order+=("${kinds[i]}"); done
    fi
    for kind in "${order[@]}"; do measure "$kind" "$r"; done
  done
  load_latency="$load_before / $(bench_load)"

  {
    /usr/bin/python3 "$breakdown" report --records "$results/breakdown.tsv" --size "$size"
    echo "  load average 1/5/15 min, before / after the memory samples: $load_memory"
    echo
    echo "[$size] start: ms from the program's start (no window of ours shows at rest)"
    awk -F'\t' -v s="$size" '$1 == s { printf "  %-10s %-28s %s\n", $2, $3, $4 }' "$results/start.tsv"
    echo
    kinds_ours=(--ours ours-warm --ours ours-cold)
    bench_report picture "Shortcut to the frozen picture on screen (ms)" "${kinds_ours[@]}" --no-bytes \
      --ratio flameshot:time --ratio flameshot:p90 --load "$load_latency"
    bench_report page "Shortcut to our page drawn over the picture, against flameshot's overlay (ms)" \
      "${kinds_ours[@]}" --no-bytes --ratio flameshot:time --ratio flameshot:p90
    bench_report respawn "In the cold runs: from the shortcut to the web process started, and from there to our page drawn (ms)" \
      --no-bytes
  } >>"$report"
  exit 0
fi

bench_args 3 1920x1080 -- "$@"
bench_require flameshot convert display xdotool secret-tool openbox xprop || exit 1
bench_build_targets vorel-uploader overlay_watch resident_floor || exit 1
bench_start breakdown breakdown
: >"$bench_results/latency.tsv"
: >"$bench_results/start.tsv"
bench_sessions "$root/bench/idle_breakdown.sh" breakdown samples \
  "$bench_build/vorel-uploader" "$bench_build/bench/overlay_watch" "$bench_build/bench/resident_floor" \
  "$bench_count" "${RUNS:-5}"
bench_finish "idle_breakdown: $bench_count samples, ${RUNS:-5} latency runs, sizes ${bench_sizes[*]}" breakdown $?
