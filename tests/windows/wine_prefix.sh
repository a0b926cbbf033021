#!/usr/bin/env bash
# The private Wine prefix the Windows tests share within one test run:
#   wine_prefix.sh start PREFIX   a fresh prefix and a wineserver kept warm
#   wine_prefix.sh stop PREFIX    the wineserver ended, the prefix removed
set -euo pipefail
action="$1"
export WINEPREFIX="$2" WINEDEBUG=-all
# No Mono or Gecko installer prompts: nothing here needs .NET or HTML.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
case "$action" in
  start)
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    start=$EPOCHREALTIME
    mkdir -p "$WINEPREFIX"
    # Kept running until stop: every later start skips the server's start-up.
    "$wineserver" -p </dev/null >/dev/null 2>&1
    "$wine" wineboot -i </dev/null >/dev/null 2>&1
    awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "wine prefix ready in %.1f s\n", b - a }'
    ;;
  stop)
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    ;;
esac
