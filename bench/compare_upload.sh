#!/usr/bin/env bash
# Times one upload of a 5 MB PNG to a loopback image host through the
# program's client against curl posting the same file with the same headers
# to the same host, in the same run, and prints the ratio of the medians.
#
# usage: bench/compare_upload.sh [BUILD_DIR]   (default: build/release)
# Environment: RUNS (default 40), WARMUP (default 5).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/release}"
runs="${RUNS:-40}"
warmup="${WARMUP:-5}"

if ! command -v hyperfine >/dev/null; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends hyperfine
fi
command -v curl >/dev/null || { echo "compare_upload: curl is needed" >&2; exit 1; }

cmake --build "$build" --target upload_bench >/dev/null
bench="$build/bench/upload_bench"

tmp="$(mktemp -d /tmp/vorel-upload-bench.XXXXXX)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# A 1280x1024 RGBA picture of noise: PNG of about 5 MB that no encoder shrinks.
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
port="$(cat "$tmp/port")"
base="http://127.0.0.1:$port"

# Both must succeed before they are timed.
"$bench" upload "$base" "$tmp/shot.png"
curl_cmd=(curl -sS -f -o /dev/null -X POST --data-binary "@$tmp/shot.png"
  -H "authorization: Bearer bench-token" -H "content-type: image/png"
  -H "x-image-width: 1280" -H "x-image-height: 1024" -H "Expect:" "$base/v1/upload")
"${curl_cmd[@]}"

echo "upload of $size bytes to $base, $runs runs each"
hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$tmp/result.json" \
  -n vorel "$bench upload $base $tmp/shot.png" \
  -n curl "$(printf '%q ' "${curl_cmd[@]}")"

python3 - "$tmp/result.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ours, peer = results["vorel"]["median"], results["curl"]["median"]
print(f"median: vorel {ours * 1000:.1f} ms, curl {peer * 1000:.1f} ms, ratio {ours / peer:.2f} (target <= 1.20)")
PY
