#!/usr/bin/env bash
# One upload of a 5 MB PNG to a loopback image host through the program's
# client (bench/upload_bench) against curl posting the same file with the same
# headers to the same host, run by run in turn. Prints each median with min-max
# and p90, the ratio ours / curl and the load average. A failed or hung upload
# is recorded and the runs go on; no ratio is printed then.
#
#   bench/compare_upload.sh [build-dir] [runs]   (defaults: build/release, RUNS or 40)
#
# Records and report (upload.tsv, upload.txt) stay in BENCH_RESULTS (default: a
# new /tmp/vorel-bench-upload.* folder).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib.sh
source "$root/bench/lib.sh"
bench_args "${RUNS:-40}" -- "$@"
runs="$bench_count"

bench_require curl || exit 1
bench_build_targets upload_bench || exit 1
bench="$bench_build/bench/upload_bench"
results="$(bench_results_dir upload)"
export BENCH_RECORDS="$results/upload.tsv" BENCH_SIZE=loopback
: >"$BENCH_RECORDS"
tmp="$(mktemp -d /tmp/vorel-upload-work.XXXXXX)"
export BENCH_SCRATCH="$tmp"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# A 1280x1024 RGBA picture of noise: a PNG of about 5 MB that no encoder shrinks.
python3 - "$tmp/shot.png" <<'PY'
import os, struct, sys, zlib
w, h = 1280, 1024
raw = b"".join(b"\0" + os.urandom(w * 4) for _ in range(h))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
PY
size=$(stat -c %s "$tmp/shot.png")

"$bench" serve "$tmp/port" &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
[ -s "$tmp/port" ] || { echo "compare_upload: the loopback host did not start" >&2; exit 1; }
base="http://127.0.0.1:$(cat "$tmp/port")"

q() { printf '%q ' "$@"; }
ours_cmd="$(q "$bench" upload "$base" "$tmp/shot.png")"
curl_cmd="$(q curl -sS -f -o /dev/null -X POST --data-binary "@$tmp/shot.png" \
  -H "authorization: Bearer bench-token" -H "content-type: image/png" \
  -H "x-image-width: 1280" -H "x-image-height: 1024" -H "Expect:" "$base/v1/upload")"

load_before="$(bench_load)"
bench_interleave upload "$runs" ours - "$ours_cmd" curl - "$curl_cmd"
bench_report upload "Upload of $size bytes to a loopback host: our client against curl" --no-bytes \
  --ratio curl:time:1.2 --load "$load_before / $(bench_load)" | tee "$results/upload.txt"
echo "(records and report: $results)"
