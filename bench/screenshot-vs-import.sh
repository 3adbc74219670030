#!/usr/bin/env bash
# One PNG picture of a 1920x1080 display, three ways: the recorder's "screenshot" command, ImageMagick's
# `import -window root` and `ffmpeg -f x11grab -frames:v 1`, each writing the same PNG file; prints the
# wall time and the CPU time (user + system, children included) per picture and the file sizes. On a
# busy machine the CPU time is the steadier of the two.
#
#   scripts/test-desktop run bench/screenshot-vs-import.sh [RECORDER]
#
# It runs on the test desktop, whose second monitor is the 1920x1080 display (at 2560,0). BENCH_SHOTS
# (default 10) sets how many pictures each way takes. The recorder is measured twice: commands to one
# running process (how the application uses it) and a process started per picture (start-up included);
# import and ffmpeg always start a process per picture.
set -euo pipefail

shots=${BENCH_SHOTS:-10}
here=$(cd "$(dirname "$0")/.." && pwd)
recorder=${1:-$here/build/muvra-recorder}
work=$(mktemp -d /tmp/muvra-screenshot-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: run it with scripts/test-desktop run" >&2; exit 1; }

display_id=$(echo '{"cmd":"list-displays"}' | "$recorder" | jq '.displays[] | select(.width == 1920) | .id')
[ -n "$display_id" ] || { echo "no 1920x1080 display" >&2; exit 1; }

now() { date +%s.%N; }
per_shot() { awk -v a="$1" -v b="$2" -v n="$shots" 'BEGIN { printf "%.1f", (b - a) * 1000 / n }'; }
size() { stat -c %s "$1"; }

commands() {
  for i in $(seq 1 "$shots"); do
    echo "{\"cmd\":\"screenshot\",\"target\":{\"kind\":\"display\",\"displayId\":$display_id},\"output\":\"$work/$1-$i.png\"}"
  done
}
export -f commands
export shots display_id work recorder

# Runs a shell snippet, then prints its label, wall and CPU milliseconds per picture and the first file's size.
measure() {
  local label=$1 snippet=$2 file=$3 start end cpu
  start=$(now)
  cpu=$(/usr/bin/time -f "%U %S" bash -c "$snippet" 2>&1 >/dev/null | tail -1)
  end=$(now)
  printf '%-34s %8s ms/picture wall %8s ms/picture CPU %9s bytes\n' "$label" "$(per_shot "$start" "$end")" \
    "$(echo "$cpu" | awk -v n="$shots" '{ printf "%.1f", ($1 + $2) * 1000 / n }')" "$(size "$file")"
}

measure "recorder, one process" 'commands recorder | "$recorder" | grep -c "\"ok\":true"' "$work/recorder-1.png"
measure "recorder, a process per picture" \
  'for i in $(seq 1 "$shots"); do commands cold | sed -n "${i}p" | "$recorder"; done' "$work/cold-1.png"
measure "import -window root" \
  'for i in $(seq 1 "$shots"); do import -window root -crop 1920x1080+2560+0 +repage "$work/import-$i.png"; done' \
  "$work/import-1.png"
measure "ffmpeg -f x11grab -frames:v 1" \
  'for i in $(seq 1 "$shots"); do ffmpeg -loglevel error -y -f x11grab -video_size 1920x1080 -i "$DISPLAY+2560,0" -frames:v 1 "$work/ffmpeg-$i.png"; done' \
  "$work/ffmpeg-1.png"
