#!/usr/bin/env bash
# The program's memory at rest: start it with no token (so the main window is
# shown), wait until start-up has settled, and add up the proportional set size
# (PSS) of the program and every process it started (web and network processes).
#
#   scripts/desktop-session -- bench/idle_memory.sh [build/release/vorel-uploader]
set -euo pipefail
bin="${1:-$(dirname "$0")/../build/release/vorel-uploader}"
export XDG_CONFIG_HOME="$(mktemp -d)"
secret-tool clear service Vorel-screenshot username api-token 2>/dev/null || true
"$bin" & pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do
  xdotool search --onlyvisible --name '^Vorel Screenshot Uploader 0.1.1$' >/dev/null 2>&1 && break
  sleep 0.1
done
sleep "${SETTLE_SECONDS:-5}"

descendants() {
  local p="$1"
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do descendants "$c"; done
}
total=0
for p in $(descendants "$pid"); do
  kb=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
  name=$(cat /proc/"$p"/comm 2>/dev/null || echo "?")
  printf '%-20s %8d KiB\n' "$name" "${kb:-0}"
  total=$((total + ${kb:-0}))
done
printf 'total PSS            %8d KiB (%.1f MiB)\n' "$total" "$(echo "$total/1024" | bc -l)"
