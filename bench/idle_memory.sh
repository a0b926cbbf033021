#!/usr/bin/env bash
# Memory at rest, ours next to flameshot's daemon, both running at once in the
# same private desktop (window manager and notification service included):
#   hidden  both resident, no window (ours has a stored token, so it shows none)
#   shown   ours started without a token, so that its main window shows;
#           flameshot with its configuration window (`flameshot config`)
# For ours every process it started counts (web and network processes). Each
# figure is sampled several times, both programs at each sample; printed are
# the medians with min-max of PSS and of USS (memory no other process shares:
# PSS moves with whatever else runs, USS does not), the processes of ours, and
# the ratio ours / flameshot. Windows are found by their process, not by title.
# A program or window that is missing is recorded and no ratio is printed.
#
#   bench/idle_memory.sh [build-dir] [samples] [WxH...]   (defaults: build/release, 5, 1920x1080)
#   SETTLE_SECONDS (default 8): time to settle after a start or a window shown
#
# Records and report (memory.tsv, memory.txt) stay in BENCH_RESULTS (default: a
# new /tmp/vorel-bench-memory.* folder).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib.sh
source "$root/bench/lib.sh"
settle="${SETTLE_SECONDS:-8}"

if [ "${1:-}" = "--inside" ]; then
  work="$2" size="$3" results="$4" bin="$5" samples="$6"
  export BENCH_SIZE="$size"
  records="$results/memory.tsv"
  cd "$work" || exit 1

  # pid -> "PSS USS WRITTEN" in KiB (USS: the process's private pages, clean and dirty;
  # WRITTEN: its private dirty pages alone, heaps and library pages changed at load.
  # Kernels differ in how they count clean library pages only one process has
  # touched; written pages are counted alike everywhere).
  pss_uss() {
    awk '/^Pss:/ {p = $2} /^Private_(Clean|Dirty):/ {u += $2} /^Private_Dirty:/ {d += $2} END {print p + 0, u + 0, d + 0}' \
      /proc/"$1"/smaps_rollup 2>/dev/null
  }
  record() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$size" "$@" >>"$records"; }  # state tool sample pss uss written note
  # Records the memory of TOOL's processes: each ROLE:PID given and every process it started.
  # The first is the program itself: when it is gone, the sample has failed.
  sample_tool() {  # STATE SAMPLE TOOL ROLE:PID...
    local state="$1" s="$2" tool="$3" main="${4#*:}" tp=0 tu=0 td=0 member p pss uss dirty line label
    shift 3
    if ! kill -0 "$main" 2>/dev/null; then
      record "$state" "$tool" "$s" 0 0 0 "$tool is not running: $(grep -m1 . "$tool.log" || echo "it left no message")"
      return
    fi
    for member in "$@"; do
      for p in $(bench_descendants "${member#*:}"); do
        line="$(pss_uss "$p")" && [ -n "$line" ] || continue
        read -r pss uss dirty <<<"$line"
        label="${member%%:*}"
        [ "$p" = "${member#*:}" ] || label="$(cat /proc/"$p"/comm 2>/dev/null || echo '?')"
        record "$state" "$tool:$label" "$s" "$pss" "$uss" "$dirty" ""
        tp=$((tp + pss)) tu=$((tu + uss)) td=$((td + dirty))
      done
    done
    record "$state" "$tool" "$s" "$tp" "$tu" "$td" ""
  }
  # Both programs at each sample, SAMPLES times, a second apart.
  sample() {  # STATE
    local s
    for s in $(seq 1 "$samples"); do
      sample_tool "$1" "$s" ours "${ours_members[@]}"
      sample_tool "$1" "$s" flameshot "${flameshot_members[@]}"
      sleep 1
    done
  }
  visible_window() { xdotool search --onlyvisible --pid "$1" 2>/dev/null | head -n1; }
  # Waits up to 20 s for a visible window of PID; records a failure for TOOL otherwise.
  wait_window() {  # STATE TOOL PID
    for _ in $(seq 1 200); do
      [ -n "$(visible_window "$3")" ] && return 0
      sleep 0.1
    done
    local s
    for s in $(seq 1 "$samples"); do record "$1" "$2" "w$s" 0 0 0 "no visible window of pid $3 within 20 s"; done
    return 1
  }

  bench_store_token tok
  "$bin" >ours.log 2>&1 &
  ours_pid=$!
  bench_flameshot_config showStartupLaunchMessage=false
  flameshot >flameshot.log 2>&1 &
  flameshot_pid=$!
  config_pid=""
  trap 'kill $ours_pid $flameshot_pid $config_pid 2>/dev/null; wait $ours_pid $flameshot_pid $config_pid 2>/dev/null' EXIT
  ours_members=("vorel-uploader:$ours_pid")
  flameshot_members=("daemon:$flameshot_pid")
  sleep "$settle"
  bench_log "hidden"
  load_before="$(bench_load)"
  sample hidden

  bench_log "shown"
  # Ours shows its main window at start when no token is stored: start it again that way.
  # flameshot shows its configuration window in a process of its own, which counts with the daemon.
  kill "$ours_pid" 2>/dev/null
  wait "$ours_pid" 2>/dev/null
  secret-tool clear service Vorel-screenshot username api-token
  "$bin" >>ours.log 2>&1 &
  ours_pid=$!
  ours_members=("vorel-uploader:$ours_pid")
  flameshot config >>flameshot.log 2>&1 &
  config_pid=$!
  flameshot_members+=("config:$config_pid")
  wait_window shown ours "$ours_pid"
  wait_window shown flameshot "$config_pid"
  sleep "$settle"
  sample shown
  load="$load_before / $(bench_load)"

  python3 - "$records" "$size" "$load" <<'PY' >>"$results/memory.txt"
import statistics, sys
path, size, load = sys.argv[1:]
rows = [l.rstrip("\n").split("\t") for l in open(path)]
rows = [r for r in rows if r[0] == size]
def runs(state, tool):
    return [r for r in rows if r[1] == state and r[2] == tool]
def failed(rs):
    return [r for r in rs if r[7]]
def fig(rs, k):
    v = [int(r[k]) / 1024 for r in rs if not r[7]]
    return (statistics.median(v), min(v), max(v)) if v else None
def cell(f):
    return f"{f[0]:7.1f} {f'{f[1]:.1f}-{f[2]:.1f}':>13}" if f else f"{'-':>7} {'-':>13}"
print(f"[{size}] memory: Memory at rest (MiB; median, min-max of the samples), ours with its web processes")
print(f"  {'state':<8}{'tool':<22}{'PSS':>7} {'min-max':>13}  {'USS':>7} {'min-max':>13}  {'written':>7} {'min-max':>13}   ok")
for state in ("hidden", "shown"):
    for tool in ("ours", "flameshot"):
        rs = runs(state, tool)
        print(f"  {state:<8}{tool:<22}{cell(fig(rs, 4))}  {cell(fig(rs, 5))}  {cell(fig(rs, 6))}  {len(rs) - len(failed(rs))}/{len(rs)}")
        if failed(rs):
            print(f"    {tool} failed {len(failed(rs))} of {len(rs)} samples ({failed(rs)[0][7]})")
        procs = sorted({r[2] for r in rows if r[1] == state and r[2].startswith(tool + ":")})
        for p in procs:
            rs = runs(state, p)
            print(f"  {'':<10}{p.split(':', 1)[1]:<20}{cell(fig(rs, 4))}  {cell(fig(rs, 5))}  {cell(fig(rs, 6))}")
for state in ("hidden", "shown"):
    ours, peer = runs(state, "ours"), runs(state, "flameshot")
    for label, k, target in (("USS", 5, 2.5), ("PSS", 4, None), ("written", 6, None)):
        name = f"  {state} {label} ours / flameshot"
        if not peer or failed(peer):
            print(f"{name}: no ratio, flameshot failed ({failed(peer)[0][7] if peer else 'no samples'})")
        elif not ours or failed(ours):
            print(f"{name}: no ratio, ours failed ({failed(ours)[0][7] if ours else 'no samples'})")
        else:
            value = fig(ours, k)[0] / fig(peer, k)[0]
            verdict = f"   (target <= {target:g}: {'met' if value <= target else 'missed'})" if target else ""
            print(f"{name} = {value:.3f}{verdict}")
print("  (a tool's USS adds up its processes' USS: pages two of them share, libraries mostly, count in neither)")
print(f"  load average 1/5/15 min, before / after: {load}")
PY
  exit 0
fi

bench_args 5 1920x1080 -- "$@"
bench_require flameshot xdotool secret-tool openbox xprop || exit 1
bench_build_targets vorel-uploader || exit 1
bench_start memory memory
bench_sessions "$root/bench/idle_memory.sh" memory samples "$bench_build/vorel-uploader" "$bench_count"
bench_finish "idle_memory: $bench_count samples, sizes ${bench_sizes[*]}" memory $?
