#!/usr/bin/env bash
# Memory over many captures, ours next to flameshot in the same private desktop.
# A tray program runs for weeks: what each capture leaves behind adds up. The
# desktop is bench/scene.sh's (text, a photo), so each picture is a real one's size.
#   ours       shortcut, drag a selection, upload it to a loopback vorel-host
#              (the link goes to the clipboard and the overlay closes)
#   flameshot  `flameshot gui`, drag a selection, Escape (its uploads go to a
#              public service, so it only selects)
# The two take turns, capture by capture. Every STEP captures both are sampled
# (USS: pages no other process shares; ours counts its web and network
# processes). Printed: USS after the first STEP captures (caches warm), at the
# end, the growth between them per 100 captures, the growth over the second
# half of the run alone (a least-squares slope: what is still growing once the
# first captures' caches have filled), and for ours the web process alone,
# where the pictures go.
#
#   bench/soak_memory.sh [build-dir] [captures] [WxH]   (defaults: build/release, 100, 1920x1080)
#   build-dir may also be a folder holding just vorel-uploader and vorel-host
#   STEP (default 10)
#   SOAK_SMAPS=1 also keeps each process's /proc/PID/smaps at every sample (smaps-TOOL-COMM-N.txt)
#   SOAK_HEAPTRACK=1 attaches heaptrack to our web process after the first STEP captures: the
#   malloc blocks each later capture leaves behind, by call stack (heaptrack-web.*)
#
# Records and report (soak.tsv, soak.txt) stay in BENCH_RESULTS (default: a
# new /tmp/vorel-bench-soak.* folder).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib.sh
source "$root/bench/lib.sh"
step="${STEP:-10}"

if [ "${1:-}" = "--inside" ]; then
  work="$2" size="$3" results="$4" bin="$5" host_bin="$6" captures="$7"
  export BENCH_SIZE="$size"
  records="$results/soak.tsv"
  cd "$work" || exit 1
  w="${size%x*}" h="${size#*x}"
  # The desktop every bench shows: the pictures each capture carries are as large as a real desktop's.
  bench_scene "$w" "$h" "$results/soak.txt" || exit 1

  uss() { awk '/^Private_(Clean|Dirty):/ {u += $2} END {print u + 0}' /proc/"$1"/smaps_rollup 2>/dev/null; }
  # Written memory of the process's own (heaps, anonymous mappings): USS also counts library
  # pages no other process has touched at that moment, which comes and goes with whatever else runs.
  anon_dirty() {
    awk '/^[0-9a-f]+-[0-9a-f]+ / {own = ($6 == "" || $6 == "[heap]")} /^Private_Dirty:/ && own {d += $2} END {print d + 0}' \
      /proc/"$1"/smaps 2>/dev/null
  }
  record() { printf '%s\t%s\t%s\t%s\t%s\n' "$size" "$@" >>"$records"; }  # tool captures uss_kib note
  sample() {  # TOOL PID CAPTURES
    local total=0 p u
    if ! kill -0 "$2" 2>/dev/null; then
      record "$1" "$3" 0 "$1 is not running: $(grep -m1 . "$1.log" || echo 'it left no message')"
      return 1
    fi
    for p in $(bench_descendants "$2"); do
      u="$(uss "$p")" || continue
      total=$((total + u))
      [ "$p" = "$2" ] || record "$1:$(cat /proc/"$p"/comm 2>/dev/null)" "$3" "$u" ""
      [ "$(cat /proc/"$p"/comm 2>/dev/null)" = WebKitWebProces ] && record "$1:web-anon" "$3" "$(anon_dirty "$p")" ""
      # SOAK_SMAPS=1 keeps every process's mappings at each sample, to see which ones grow.
      [ -z "${SOAK_SMAPS:-}" ] || cp /proc/"$p"/smaps "$results/smaps-$1-$(cat /proc/"$p"/comm 2>/dev/null)-$3.txt" 2>/dev/null
    done
    record "$1" "$3" "$total" ""
  }
  # Waits up to 10 s for a visible window as large as the screen of one of the PIDs.
  wait_overlay() {
    local id geometry pid
    for _ in $(seq 1 100); do
      for id in $(for pid in "$@"; do xdotool search --onlyvisible --pid "$pid" 2>/dev/null; done); do
        geometry="$(xdotool getwindowgeometry "$id" 2>/dev/null | awk '/Geometry/ {print $2}')"
        [ "$geometry" = "${w}x${h}" ] && return 0
      done
      sleep 0.1
    done
    return 1
  }
  wait_gone() {
    local pid
    for _ in $(seq 1 100); do
      [ -z "$(for pid in "$@"; do xdotool search --onlyvisible --pid "$pid" 2>/dev/null; done)" ] && return 0
      sleep 0.1
    done
    return 1
  }
  drag() {  # N: the box differs a little from capture to capture
    local x0=$((w / 5)) y0=$((h / 4)) x1=$((w / 2 + $1 % 50)) y1=$((h / 2 + $1 % 30))
    xdotool mousemove "$x0" "$y0" mousedown 1 mousemove $(((x0 + x1) / 2)) $(((y0 + y1) / 2)) \
      mousemove "$x1" "$y1" mouseup 1
  }

  uploads() { grep -c '"POST","path":"/v1/upload","status":200' host.log; }
  export VOREL_HOST_DATA_DIR="$work/host" VOREL_HOST_LISTEN=127.0.0.1:0
  "$host_bin" serve >host.log 2>&1 &
  host_pid=$!
  url=""
  for _ in $(seq 1 100); do
    url="$(grep -o 'http://127\.0\.0\.1:[0-9]*' host.log | head -n1)"
    [ -n "$url" ] && break
    sleep 0.1
  done
  token="$("$host_bin" token create soak 2>/dev/null)"
  config="${XDG_CONFIG_HOME:-$HOME/.config}/app.vorel.ScreenshotUploader"
  mkdir -p "$config"
  printf '{"apiBaseUrl":"%s","publicBaseUrl":"%s","shortcut":"Ctrl+Shift+F9","defaultCopyFormat":"url"}' \
    "$url" "$url" >"$config/settings.json"
  bench_store_token "$token"
  "$bin" >ours.log 2>&1 &
  ours_pid=$!
  bench_flameshot_config showStartupLaunchMessage=false showHelp=false showSidePanelButton=false
  flameshot >flameshot.log 2>&1 &
  flameshot_pid=$!
  trap 'kill $ours_pid $flameshot_pid $host_pid 2>/dev/null; wait $ours_pid $flameshot_pid $host_pid 2>/dev/null' EXIT
  sleep 6
  load_before="$(bench_load)"
  sample ours "$ours_pid" 0
  sample flameshot "$flameshot_pid" 0
  ours_failed=0 peer_failed=0 missed_uploads=0
  for i in $(seq 1 "$captures"); do
    xdotool key ctrl+shift+F9
    if wait_overlay "$ours_pid"; then
      sleep 0.5
      drag "$i"
      sleep 0.7
      # Upload in the default format from the keyboard: the marks toolbar's six
      # tools and six colours come first (undo and redo are disabled), then the
      # upload button. Once the host has it, Escape closes the overlay.
      # Counted against the host's total before this upload, so one that went
      # missing is counted once and not again for every capture after it.
      before="$(uploads)"
      xdotool key --delay 30 $(printf 'Tab %.0s' $(seq 1 13)) Return
      uploaded=""
      for _ in $(seq 1 100); do
        [ "$(uploads)" -gt "$before" ] && uploaded=1 && break
        sleep 0.1
      done
      [ -n "$uploaded" ] || missed_uploads=$((missed_uploads + 1))
      sleep 0.3
      xdotool key Escape
      wait_gone "$ours_pid" || { ours_failed=$((ours_failed + 1)); [ -n "${SOAK_DEBUG:-}" ] && import -window root "$results/stuck-$i.png"; }
    else
      ours_failed=$((ours_failed + 1))
    fi
    flameshot gui >>flameshot.log 2>&1 &
    gui_pid=$!
    # Depending on its version, the overlay belongs to the daemon or to the `gui` process.
    if wait_overlay "$flameshot_pid" "$gui_pid"; then
      sleep 0.5
      drag "$i"
      sleep 0.3
      xdotool key Escape
      wait_gone "$flameshot_pid" "$gui_pid" || peer_failed=$((peer_failed + 1))
    else
      peer_failed=$((peer_failed + 1))
      xdotool key Escape
    fi
    for _ in $(seq 1 50); do kill -0 "$gui_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$gui_pid" 2>/dev/null
    wait "$gui_pid" 2>/dev/null
    if [ $((i % step)) -eq 0 ] || [ "$i" -eq "$captures" ]; then
      bench_log "$i captures"
      if [ -n "${SOAK_HEAPTRACK:-}" ] && [ "$i" -eq "$step" ]; then
        web_pid="$(for p in $(bench_descendants "$ours_pid"); do [ "$(cat /proc/"$p"/comm)" = WebKitWebProces ] && echo "$p"; done | head -n1)"
        heaptrack -o "$results/heaptrack-web" -p "$web_pid" >"$results/heaptrack.log" 2>&1 &
        sleep 5
      fi
      sample ours "$ours_pid" "$i"
      sample flameshot "$flameshot_pid" "$i"
    fi
  done
  uploaded_count="$(uploads)"
  load="$load_before / $(bench_load)"

  python3 - "$records" "$size" "$step" "$load" "$ours_failed" "$peer_failed" "$uploaded_count" "$missed_uploads" <<'PY' >>"$results/soak.txt"
import sys
path, size, step, load, ours_failed, peer_failed, uploads, missed = sys.argv[1:]
step = int(step)
rows = [l.rstrip("\n").split("\t") for l in open(path)]
rows = [r for r in rows if r[0] == size]
def series(tool):
    return [(int(r[2]), int(r[3]) / 1024) for r in rows if r[1] == tool and not r[4]]
def web(tool):
    return [(int(r[2]), int(r[3]) / 1024) for r in rows if r[1].startswith(tool + ":WebKitWebProc")]
print(f"[{size}] soak: USS in MiB over captures (ours uploads each; {uploads} uploads reached the host)")
print(f"  {'tool':<18}{'start':>8}{'warm':>8}{'end':>8}{'captures':>10}{'growth/100':>12}{'late/100':>10}")
def slope(points):
    if len(points) < 3:
        return None
    mx = sum(x for x, _ in points) / len(points)
    my = sum(y for _, y in points) / len(points)
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx * 100 if sxx else None
def anon(tool):
    return [(int(r[2]), int(r[3]) / 1024) for r in rows if r[1] == tool + ":web-anon"]
for name, s in (("ours", series("ours")), ("ours web process", web("ours")), ("  anonymous", anon("ours")),
                ("flameshot", series("flameshot"))):
    warm = [x for x in s if x[0] >= step]
    if len(warm) < 2:
        print(f"  {name:<18}  too few samples")
        continue
    growth = (warm[-1][1] - warm[0][1]) * 100 / (warm[-1][0] - warm[0][0])
    late = slope([x for x in warm if x[0] * 2 >= warm[-1][0]])
    late_text = f"{late:10.2f}" if late is not None else f"{'-':>10}"
    print(f"  {name:<18}{s[0][1]:8.1f}{warm[0][1]:8.1f}{warm[-1][1]:8.1f}{warm[-1][0]:10d}{growth:12.2f}{late_text}")
fails = [r for r in rows if r[4]]
if fails:
    print(f"  failed samples: {len(fails)} ({fails[0][4]})")
print(f"  captures that did not finish: ours {ours_failed}, flameshot {peer_failed}; uploads that did not arrive: {missed}")
print("  (flameshot draws each overlay in its short-lived `gui` process; its daemon is what stays)")
print(f"  load average 1/5/15 min, before / after: {load}")
PY
  exit 0
fi

bench_args 100 1920x1080 -- "$@"
bench_sizes=("${bench_sizes[0]}")  # one long run, at one size
bench_require flameshot xdotool secret-tool openbox xprop || exit 1
# A folder with only the two programs in it is taken as it is (a build kept from an earlier commit).
if [ -f "$bench_build/CMakeCache.txt" ] || [ ! -x "$bench_build/vorel-uploader" ]; then
  bench_build_targets vorel-uploader vorel-host || exit 1
fi
bench_build="$(cd "$bench_build" && pwd)"
bench_start soak soak
bench_sessions "$root/bench/soak_memory.sh" soak samples \
  "$bench_build/vorel-uploader" "$bench_build/vorel-host" "$bench_count"
bench_finish "soak_memory: $bench_count captures at ${bench_sizes[0]}" soak $?
