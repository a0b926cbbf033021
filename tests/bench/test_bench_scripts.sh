#!/usr/bin/env bash
# The benchmark scripts run end to end, each in its private desktop session, at
# 1280x720, 1920x1080 and 3840x2160 with few runs, and what they print agrees
# with what they recorded: a ratio only where neither side failed a run, and a
# failure named wherever one did. Peers that fail (a maim that cannot grab, a
# curl that hangs, a flameshot whose overlay never comes) are recorded, the
# other figures still come out, and nothing is reported against them. Figures
# themselves are not judged here: this is not a timed test.
#
#   tests/bench/test_bench_scripts.sh BUILD_DIR
set -uo pipefail
build="$(cd "${1:?usage: test_bench_scripts.sh BUILD_DIR}" && pwd)"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="$(mktemp -d /tmp/vorel-bench-test.XXXXXX)"
trap 'rm -rf "$out"' EXIT
sizes=(1280x720 1920x1080 3840x2160)
export BENCH_SCENE_CACHE="$out/scenes" SETTLE_SECONDS=5
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run NAME SCRIPT ARGS...: runs a bench with its own results folder; it must finish with status 0.
run() {
  local name="$1" script="$2" rc
  shift 2
  echo "--- $name: bench/$script $*"
  BENCH_RESULTS="$out/$name" timeout -k 10 1500 "$root/bench/$script" "$@" >"$out/$name.log" 2>"$out/$name.err"
  rc=$?
  cat "$out/$name.log"
  if [ "$rc" -ne 0 ]; then
    fail "$name exited with status $rc"
    tail -n 30 "$out/$name.err"
  fi
}

# check KIND RESULTS_DIR STEM SIZES CASE:RATIO... -- consistency of report and records.
#   KIND runs:   records are size case tool run status ms bytes note
#   KIND memory: records are size state tool sample pss uss written note (failed when note is set)
# Each CASE:RATIO ("whole-png:time ours / maim") must be printed for every size,
# as "= number" when ours and the peer succeeded in every run of that case and
# size, and as "no ratio, ... failed" when either did not. ours must have
# succeeded in at least MIN_OK runs of every listed case.
check() {
  python3 - "$@" <<'PY' || failures=$((failures + 1))
import re, sys
kind, folder, stem, sizes, min_ok, *wanted = sys.argv[1:]
sizes = sizes.split()
rows = [l.rstrip("\n").split("\t") for l in open(f"{folder}/{stem}.tsv")]
def bad(size, case, tool):
    rs = [r for r in rows if r[0] == size and r[1] == case and r[2] == tool]
    if kind == "memory":
        return [r for r in rs if r[7]], rs
    return [r for r in rs if r[4] != "ok"], rs
report = open(f"{folder}/{stem}.txt").read().splitlines()
problems = []
for size in sizes:
    for item in wanted:
        case, ratio = item.split(":", 1)
        peer = ratio.split(" / ")[1]
        header = f"[{size}] {'memory' if kind == 'memory' else case}: "
        starts = [i for i, l in enumerate(report) if l.startswith(header)]
        if not starts:
            problems.append(f"{size}: no report of {case}")
            continue
        start = starts[-1]
        end = next((i for i in range(start + 1, len(report)) if report[i].startswith("[")), len(report))
        prefix = f"  {case} {ratio}" if kind == "memory" else f"  {ratio}"
        lines = [l for l in report[start:end] if l.startswith(prefix)]
        if len(lines) != 1:
            problems.append(f"{size} {case}: expected one line '{ratio}', found {len(lines)}")
            continue
        line = lines[0]
        peer_bad, peer_rows = bad(size, case, peer)
        ours_bad, ours_rows = bad(size, case, "ours")
        if not ours_rows:
            problems.append(f"{size} {case}: no runs of ours recorded")
        elif len(ours_rows) - len(ours_bad) < int(min_ok):
            problems.append(f"{size} {case}: ours succeeded in {len(ours_rows) - len(ours_bad)} runs: {ours_bad[0]}")
        if peer_bad or ours_bad or not peer_rows:
            if not re.search(r": no ratio, .*(failed|did not run)", line):
                problems.append(f"{size} {case}: a ratio was printed although a run failed: {line!r}")
        elif not re.search(r" = \d+\.\d{3}( |$)", line):
            problems.append(f"{size} {case}: no ratio although every run succeeded: {line!r}")
        print(f"ok {stem} {size}: {line.strip()}")
for p in problems:
    print(f"FAIL: {stem}: {p}")
sys.exit(1 if problems else 0)
PY
}

expect_line() {  # FILE REGEX WHAT
  grep -Eq -- "$2" "$1" || fail "$3 (no line matching '$2' in $1)"
}
refuse_line() {  # FILE REGEX WHAT
  if grep -Eq -- "$2" "$1"; then fail "$3: $(grep -E -m1 -- "$2" "$1")"; fi
}

# --- the real peers at every size
run capture compare_capture.sh "$build" 2 "${sizes[@]}"
check runs "$out/capture" capture "${sizes[*]}" 2 \
  "whole-png:time ours / maim" "whole-png:time ours / scrot" "whole-png:time ours / flameshot" \
  "whole-png:size ours / maim" "whole-fast:time ours / maim-m1" "whole-fast:time ours / maim-bmp" \
  "sel-photo:time ours / libpng" "sel-photo:size ours / libpng" "sel-text:size ours / libpng" \
  "sel-mixed:time ours / libpng"
# Every pair compared the same picture.
refuse_line "$out/capture/capture.txt" "same pixels as .*: NO" "a pair of tools saw different pictures"
[ "$(grep -c 'same pixels as .*: yes' "$out/capture/capture.txt")" -eq $((5 * ${#sizes[@]})) ] ||
  fail "not every pair of pictures was checked equal"

run overlay overlay_latency.sh "$build" 2 "${sizes[@]}"
check runs "$out/overlay" overlay "${sizes[*]}" 1 \
  "picture:time ours / flameshot" "picture:p90 time ours / flameshot"

run wayland-overlay wayland_overlay.py "$build" 2 "${sizes[@]}"
check runs "$out/wayland-overlay" wayland-overlay "${sizes[*]}" 1 \
  "overlay:time ours / portal" "overlay:p90 time ours / portal"

run memory idle_memory.sh "$build" 2 "${sizes[@]}"
check memory "$out/memory" memory "${sizes[*]}" 2 \
  "hidden:USS ours / flameshot" "shown:USS ours / flameshot" "hidden:PSS ours / flameshot" "hidden:written ours / flameshot"
expect_line "$out/memory/memory.txt" "^    +WebKitWebProces" "the web process is not listed among ours"

RUNS=1 run breakdown idle_breakdown.sh "$build" 1 1280x720
# Every state lists each of our processes and flameshot's daemon by kind of
# mapping; a process's kinds add up to its total; a what-if keeps processes
# that can only weigh more once others end; the latency report has its ratios.
python3 - "$out/breakdown" <<'PY' || failures=$((failures + 1))
import re, sys
folder = sys.argv[1]
rows = [l.rstrip("\n").split("\t") for l in open(f"{folder}/breakdown.tsv") if l.strip()]
report = open(f"{folder}/breakdown.txt").read()
problems = []
for state in ("start", "after-capture"):
    mine = [r for r in rows if r[1] == state]
    roles = {(r[3], r[4]) for r in mine}
    for want in [("ours", "program"), ("ours", "keeper"), ("ours", "web"), ("ours", "network"), ("flameshot", "daemon"),
                 ("floor", "gtk-resident")]:
        if want not in roles:
            problems.append(f"{state}: no records of {want[0]}:{want[1]}")
    for tool, role in roles:
        if role.startswith("what-if:"):
            continue
        for sample in {r[2] for r in mine}:
            rs = [r for r in mine if r[2] == sample and r[3] == tool and r[4] == role]
            total = [r for r in rs if r[5] == "=total"]
            parts = [r for r in rs if r[5] != "=total"]
            for k, label in ((6, "PSS"), (7, "USS"), (8, "written")):
                if total and abs(sum(int(r[k]) for r in parts) - int(total[0][k])) > len(parts):
                    problems.append(f"{state} {tool}:{role}: its kinds of mapping do not add up to its {label}")
    def weight(role, k=9):
        return sum(int(r[k]) for r in mine if r[4] == role and r[5] == "=total" and r[2] == "1")
    if weight("what-if:keeper alone") < weight("keeper"):
        problems.append(f"{state}: the keeper alone weighs less than beside the program")
    if weight("what-if:program without web and network") < weight("program") + weight("keeper"):
        problems.append(f"{state}: the program weighs less without its web processes than with them")
    if weight("web") < 1024 or weight("program") < 1024:
        problems.append(f"{state}: implausible figures: {[r for r in mine if r[5] == '=total']}")
    lines = report.splitlines()
    start = next((i for i, l in enumerate(lines) if l.startswith(f"[1280x720] {state}: memory by process")), None)
    web = next((i for i in range(start, len(lines)) if lines[i] == "  ours: web"), None) if start is not None else None
    section = []
    for l in lines[web + 1:] if web is not None else []:
        if not l.startswith("    "):
            break
        section.append(l)
    if not any(l.startswith("    WebKit/JavaScriptCore ") for l in section):
        problems.append(f"{state}: the web process's WebKit libraries are not in the report")
for line in ("ours / flameshot: PSS", "program without web and network / flameshot: PSS", "floor / flameshot: PSS",
             "web        started", "program    GL stack mapped"):
    if line not in report:
        problems.append(f"no line '{line}' in the report")
for ratio in ("time ours-warm / flameshot", "time ours-cold / flameshot"):
    if not re.search(rf"  {ratio}( = \d+\.\d{{3}}|: no ratio, .*failed)", report):
        problems.append(f"no '{ratio}' ratio or failure in the report")
for p in problems:
    print(f"FAIL: breakdown: {p}")
print("ok breakdown" if not problems else "")
sys.exit(1 if problems else 0)
PY

run upload compare_upload.sh "$build" 3
check runs "$out/upload" upload loopback 3 "upload:time ours / curl"

# --- peers that fail: each bench records the failure, goes on and prints no ratio against it
shims="$out/shims"
mkdir -p "$shims"
printf '#!/bin/sh\necho "maim: cannot grab the screen" >&2\nexit 3\n' >"$shims/maim"
printf '#!/bin/sh\nsleep 60\n' >"$shims/curl"
# flameshot's daemon starts, but `flameshot gui` shows nothing.
printf '#!/bin/sh\n[ "$1" = gui ] && exit 0\nexec /usr/bin/flameshot "$@"\n' >"$shims/flameshot"
chmod +x "$shims"/*

PATH="$shims:$PATH" run capture-bad-maim compare_capture.sh "$build" 2 1280x720
check runs "$out/capture-bad-maim" capture 1280x720 2 "whole-png:time ours / maim" "whole-png:time ours / scrot"
expect_line "$out/capture-bad-maim/capture.txt" "time ours / maim: no ratio, maim failed 2 of 2 runs .*cannot grab" \
  "the failing maim is not named"
expect_line "$out/capture-bad-maim/capture.txt" "time ours / scrot = [0-9.]+" "the working peers were not reported"

PATH="$shims:$PATH" BENCH_RUN_TIMEOUT=3 run upload-hung-curl compare_upload.sh "$build" 2
check runs "$out/upload-hung-curl" upload loopback 2 "upload:time ours / curl"
expect_line "$out/upload-hung-curl/upload.txt" "no ratio, curl failed 2 of 2 runs \(run [12]: timeout" \
  "the hung curl is not reported as timed out"

PATH="$shims:$PATH" run overlay-no-gui overlay_latency.sh "$build" 2 1280x720
check runs "$out/overlay-no-gui" overlay 1280x720 1 "picture:time ours / flameshot"
expect_line "$out/overlay-no-gui/overlay.txt" "time ours / flameshot: no ratio, flameshot failed 2 of 2 runs .*calibration failed" \
  "the overlay that never came is not reported"

if [ "$failures" -eq 0 ]; then
  echo "bench scripts: 1 passed, 0 failed"
else
  echo "bench scripts: 0 passed, 1 failed ($failures problems)"
  exit 1
fi
