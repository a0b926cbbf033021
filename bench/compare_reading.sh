#!/usr/bin/env bash
# Reading the text of a 1920x1080 screenshot: our reader (its model already
# loaded, as when the preview panel has opened; then a second reading by the
# same reader; and the same without the screen-text preparations) against
# `tesseract FILE.png - -l LANGUAGES` on the same PNG with the same languages,
# run by run in turn (bench/reading_bench compare). Three pictures, grabbed
# from a private X desktop: a full-screen terminal dark on light, the same
# light on dark, and the bench desktop (bench/scene.sh: editor, terminal,
# photograph). Prints medians with min-max and p90, the ratios ours / tesseract
# and the load average.
#
#   bench/compare_reading.sh [build-dir] [runs] [languages]
#       defaults: build/release, RUNS or 10, the desktop's languages (eng)
#
# Records and report (reading.tsv, reading.txt) stay in BENCH_RESULTS (default:
# a new /tmp/vorel-bench-reading.* folder).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib.sh
source "$root/bench/lib.sh"

if [ "${1:-}" = --inside ]; then
  # Inside the private desktop: draw and grab the pictures into WORK.
  work="$2"
  cd "$work" || exit 1
  text=/usr/share/common-licenses/GPL-3
  grab_terminal() {  # NAME FG BG
    xterm -geometry 220x70+0+0 -fa 'DejaVu Sans Mono' -fs 11 -fg "$2" -bg "$3" -b 8 +sb \
      -e sh -c "head -n 68 $text; sleep 120" &
    local pid=$!
    timeout 20 xdotool search --sync --onlyvisible --pid "$pid" >/dev/null || { kill "$pid"; return 1; }
    sleep 1  # its text drawn
    import -window root -crop 1920x1080+0+0 +repage -depth 8 -type TrueColor "$1.png"
    kill "$pid"
    wait "$pid" 2>/dev/null
    return 0
  }
  grab_terminal terminal-light black white || exit 1
  grab_terminal terminal-dark '#d0d0d0' '#1e1e1e' || exit 1
  "$root/bench/scene.sh" 1920 1080 "$work" || exit 1
  cp desktop.png scene.png
  exit 0
fi

bench_args "${RUNS:-10}" -- "$@"
languages="${3:-}"
if [ -z "$languages" ]; then
  # The desktop's languages as the program picks them (English alone in a C locale).
  case "${LC_ALL:-${LC_MESSAGES:-${LANG:-C}}}" in
    zh*) languages=chi_sim+eng ;;
    *) languages=eng ;;
  esac
fi
bench_require tesseract xterm xdotool import || exit 1
bench_build_targets reading_bench || exit 1
bench_start reading reading
export BENCH_RECORDS="$bench_results/reading.tsv" BENCH_SIZE=1920x1080
if ! "$root/scripts/desktop-session" --screen 1920x1080x24 -- "$bench_dir/session.sh" \
  bash "$bench_dir/compare_reading.sh" --inside "$bench_work"; then
  echo "the pictures could not be made" >>"$bench_results/reading.txt"
  bench_finish "Reading text" reading 1
fi

load_before="$(bench_load)"
status=0
for case in terminal-light terminal-dark scene; do
  cp "$bench_work/$case.png" "$bench_results/$case.png"
  "$bench_build/bench/reading_bench" compare "$bench_work/$case.png" "$bench_count" "$languages" \
    "$BENCH_RECORDS" "$BENCH_SIZE" "$case" || status=1
done
load="$load_before / $(bench_load)"
{
  for case in terminal-light terminal-dark scene; do
    bench_report "$case" "text of $case.png, languages $languages, ours with the model loaded" --no-bytes \
      --ratio tesseract:time:0.8 --ratio ours-plain:time --load "$load"
    bench_report "$case" "the same reader's second reading" --no-bytes --ours ours-second \
      --ratio tesseract:time:0.5 --load "$load" | grep 'ours-second /'
    echo
  done
} >>"$bench_results/reading.txt"
bench_finish "Reading text" reading "$status"
