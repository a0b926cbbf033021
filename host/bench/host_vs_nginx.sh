#!/usr/bin/env bash
# vorel-host against nginx on loopback, same machine, same run:
#  - public GET of a 500 KB PNG: vorel-host's /KEY.png against nginx serving
#    the same file as a static file;
#  - public GET of a 98-byte PNG, at 16 connections, and at 256 for the p99;
#  - uploads of a 1 MB PNG at 16 connections: POST /v1/upload (embedded
#    storage, durable) against nginx accepting the same body as a WebDAV PUT
#    to disk (which does not fsync);
#  - the 500 KB GET again while 1000 slow or idle connections are held
#    (hold_slow.py), with vorel-host's RSS;
#  - if PostgreSQL and radosgw are installed: scale_out_get.py, a hot 500 KB
#    GET from the scale-out storage against the embedded one.
# Rounds alternate between the two servers; medians are printed, with the
# resident memory of each server at rest and at the end of its load.
#
# usage: host_vs_nginx.sh VOREL_HOST_BIN [SECONDS_PER_ROUND] [ROUNDS]
set -euo pipefail
bin="$(realpath "$1")"
seconds="${2:-5}"
rounds="${3:-3}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d /tmp/vorel-host-bench.XXXXXX)"
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx" >&2; exit 1; }

python3 "$here/make_png.py" 400 426 "$work/get.png"
python3 "$here/make_png.py" 600 582 "$work/up.png"
python3 "$here/make_png.py" 3 3 "$work/tiny.png"
tiny_size=$(stat -c %s "$work/tiny.png")
get_size=$(stat -c %s "$work/get.png")
up_size=$(stat -c %s "$work/up.png")

# nginx: the static file and a WebDAV folder.
mkdir -p "$work/www/dav" "$work/tmp"
cp "$work/get.png" "$work/www/image.png"
cp "$work/tiny.png" "$work/www/tiny.png"
# nginx's workers run as another user: they must be able to read and write here.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/image.png" "$work/www/tiny.png"
chmod 777 "$work/www/dav" "$work/tmp"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location /dav/ { dav_methods PUT; client_max_body_size 20m; }
  }
}
CONF
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log"

# Every wrk connection comes from 127.0.0.1: the per-client cap (64) is raised for the 256-connection runs.
export VOREL_HOST_DATA_DIR="$work/host" VOREL_HOST_LISTEN=127.0.0.1:0 VOREL_HOST_ACCESS_LOG=off
export VOREL_HOST_MAX_CONNECTIONS_PER_CLIENT=1024
token=$("$bin" token create bench 2>/dev/null)
"$bin" serve 2>"$work/host.err" &
host_pid=$!
for _ in $(seq 100); do grep -q listening "$work/host.err" && break; sleep 0.05; done
host_url=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/host.err" | head -1)
key=$(curl -s -X POST "$host_url/v1/upload" -H "authorization: Bearer $token" -H 'content-type: image/png' \
  -H "x-image-width: 400" -H "x-image-height: 426" -H 'expect:' --data-binary @"$work/get.png" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["key"])')

tiny_key=$(curl -s -X POST "$host_url/v1/upload" -H "authorization: Bearer $token" -H 'content-type: image/png' \
  -H "x-image-width: 3" -H "x-image-height: 3" -H 'expect:' --data-binary @"$work/tiny.png" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["key"])')
cmp <(curl -sf "$host_url/$tiny_key.png") "$work/tiny.png"

# Both servers must answer the real thing, or the figures mean nothing.
cmp <(curl -sf "http://127.0.0.1:$nginx_port/image.png") "$work/get.png"
cmp <(curl -sf "$host_url/$key.png") "$work/get.png"
curl -sf -X PUT --data-binary @"$work/up.png" -H 'expect:' "http://127.0.0.1:$nginx_port/dav/check.png"
cmp "$work/www/dav/check.png" "$work/up.png"

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
nginx_rss_kb() { local t=0; for p in $(pgrep -P "$(cat "$work/nginx.pid")") "$(cat "$work/nginx.pid")"; do
  t=$((t + $(rss_kb "$p"))); done; echo $t; }
echo "vorel-host at rest: $(rss_kb $host_pid) KB RSS; nginx at rest: $(nginx_rss_kb) KB RSS (master + workers)"

# wrk -s: the upload body and headers from files, so one script serves both servers.
cat >"$work/post.lua" <<LUA
local f = io.open("$work/up.png", "rb"); wrk.body = f:read("*a"); f:close()
wrk.method = os.getenv("METHOD")
wrk.headers["content-type"] = "image/png"
wrk.headers["x-image-width"] = "600"
wrk.headers["x-image-height"] = "582"
wrk.headers["authorization"] = "Bearer $token"
LUA

# One wrk run into $work/o; a run with failed requests stops the benchmark.
load() {
  wrk "$@" >"$work/o"
  if grep -q -e "Non-2xx" -e "Socket errors" "$work/o"; then echo "requests failed:"; cat "$work/o"; exit 1; fi
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rps() { sed -n 's/^Requests\/sec: *//p'; }
p99() { awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub("us","",v); v/=1000} else if (v ~ /ms$/) sub("ms","",v); else if (v ~ /s$/) {sub("s","",v); v*=1000}; print v}'; }

: >"$work/r"
for round in $(seq "$rounds"); do
  load -t2 -c16 -d"${seconds}s" "http://127.0.0.1:$nginx_port/image.png"; rps <"$work/o" >>"$work/get-nginx"
  load -t2 -c16 -d"${seconds}s" "$host_url/$key.png"; rps <"$work/o" >>"$work/get-host"
  echo "get round $round: nginx $(tail -1 "$work/get-nginx") host $(tail -1 "$work/get-host") req/s"
done
for round in $(seq "$rounds"); do
  load -t2 -c16 -d"${seconds}s" "http://127.0.0.1:$nginx_port/tiny.png"; rps <"$work/o" >>"$work/small-nginx"
  load -t2 -c16 -d"${seconds}s" "$host_url/$tiny_key.png"; rps <"$work/o" >>"$work/small-host"
  load -t2 -c256 -d"${seconds}s" --latency "http://127.0.0.1:$nginx_port/tiny.png"; p99 <"$work/o" >>"$work/p99c-nginx"
  load -t2 -c256 -d"${seconds}s" --latency "$host_url/$tiny_key.png"; p99 <"$work/o" >>"$work/p99c-host"
  echo "small get round $round: nginx $(tail -1 "$work/small-nginx") host $(tail -1 "$work/small-host") req/s;" \
       "256 connections p99: nginx $(tail -1 "$work/p99c-nginx") ms host $(tail -1 "$work/p99c-host") ms"
done
get_host_rss=$(rss_kb $host_pid)
for round in $(seq "$rounds"); do
  METHOD=PUT load -t2 -c16 -d"${seconds}s" --latency -s "$work/post.lua" "http://127.0.0.1:$nginx_port/dav/up.png"
  rps <"$work/o" >>"$work/up-nginx"; p99 <"$work/o" >>"$work/p99-nginx"
  METHOD=POST load -t2 -c16 -d"${seconds}s" --latency -s "$work/post.lua" "$host_url/v1/upload"
  rps <"$work/o" >>"$work/up-host"; p99 <"$work/o" >>"$work/p99-host"
  echo "upload round $round: nginx $(tail -1 "$work/up-nginx") req/s p99 $(tail -1 "$work/p99-nginx") ms;" \
       "host $(tail -1 "$work/up-host") req/s p99 $(tail -1 "$work/p99-host") ms"
done
up_host_rss=$(rss_kb $host_pid)

# Under attack: 1000 slow or idle connections held while the 500 KB GET runs.
host_port=${host_url##*:}
python3 "$here/hold_slow.py" "$host_port" 1000 $((seconds + 6)) >"$work/hold.out" &
hold_pid=$!
for _ in $(seq 100); do grep -q holding "$work/hold.out" && break; sleep 0.1; done
load -t2 -c16 -d"${seconds}s" "$host_url/$key.png"; attack_rps=$(rps <"$work/o")
attack_rss=$(rss_kb $host_pid)
wait $hold_pid || true

gn=$(median <"$work/get-nginx"); gh=$(median <"$work/get-host")
sn=$(median <"$work/small-nginx"); sh=$(median <"$work/small-host")
pn=$(median <"$work/p99c-nginx"); ph=$(median <"$work/p99c-host")
un=$(median <"$work/up-nginx"); uh=$(median <"$work/up-host")
echo
echo "public GET of a $get_size-byte PNG, 16 connections, median of $rounds x ${seconds}s:"
echo "  nginx static $gn req/s, vorel-host $gh req/s, ratio $(awk -v a="$gh" -v b="$gn" 'BEGIN {printf "%.2f", a/b}')"
echo "public GET of a $tiny_size-byte PNG, 16 connections:"
echo "  nginx static $sn req/s, vorel-host $sh req/s, ratio $(awk -v a="$sh" -v b="$sn" 'BEGIN {printf "%.2f", a/b}')"
echo "p99 of the $tiny_size-byte GET at 256 connections:"
echo "  nginx $pn ms, vorel-host $ph ms, ratio $(awk -v a="$ph" -v b="$pn" 'BEGIN {printf "%.2f", a/b}')"
echo "upload of a $up_size-byte PNG, 16 connections, median of $rounds x ${seconds}s:"
echo "  nginx WebDAV PUT $un req/s (p99 $(median <"$work/p99-nginx") ms)," \
     "vorel-host POST /v1/upload $uh req/s (p99 $(median <"$work/p99-host") ms)," \
     "ratio $(awk -v a="$uh" -v b="$un" 'BEGIN {printf "%.2f", a/b}')"
echo "vorel-host RSS after the GET load: $get_host_rss KB, after the upload load: $up_host_rss KB"
echo "images stored by the upload rounds: $(sqlite3 "$work/host/vorel-host.sqlite3" 'select count(*) from images')"
echo "under attack ($(cat "$work/hold.out" | tr '\n' ' ')): 500 KB GET $attack_rps req/s, vorel-host RSS $attack_rss KB"
if command -v radosgw >/dev/null && [ -x /usr/lib/postgresql/15/bin/postgres ]; then
  echo
  python3 "$here/scale_out_get.py" "$bin" "$seconds" "$rounds"
fi
