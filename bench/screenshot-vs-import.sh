#!/usr/bin/env bash
# One PNG picture of a 1920x1080 display, three ways: the recorder's "screenshot" command, ImageMagick's
# `import -window root` and `ffmpeg -f x11grab -frames:v 1`, each writing the same PNG file; prints the
# wall time per picture and the file sizes.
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
    echo "{\"cmd\":\"screenshot\",\"target\":{\"kind\":\"display\",\"displayId\":$display_id},\"output\":\"$work/recorder-$i.png\"}"
  done
}
start=$(now)
replies=$(commands | "$recorder" | grep -c '"ok":true')
end=$(now)
[ "$replies" -eq "$shots" ] || { echo "the recorder answered $replies of $shots screenshots" >&2; exit 1; }
printf '%-34s %8s ms/picture  %9s bytes\n' "recorder, one process" "$(per_shot "$start" "$end")" "$(size "$work/recorder-1.png")"

start=$(now)
for i in $(seq 1 "$shots"); do
  echo "{\"cmd\":\"screenshot\",\"target\":{\"kind\":\"display\",\"displayId\":$display_id},\"output\":\"$work/cold-$i.png\"}" |
    "$recorder" >/dev/null
done
end=$(now)
printf '%-34s %8s ms/picture  %9s bytes\n' "recorder, a process per picture" "$(per_shot "$start" "$end")" "$(size "$work/cold-1.png")"

start=$(now)
for i in $(seq 1 "$shots"); do import -window root -crop 1920x1080+2560+0 +repage "$work/import-$i.png"; done
end=$(now)
printf '%-34s %8s ms/picture  %9s bytes\n' "import -window root" "$(per_shot "$start" "$end")" "$(size "$work/import-1.png")"

start=$(now)
for i in $(seq 1 "$shots"); do
  ffmpeg -loglevel error -y -f x11grab -video_size 1920x1080 -i "$DISPLAY+2560,0" -frames:v 1 "$work/ffmpeg-$i.png"
done
end=$(now)
printf '%-34s %8s ms/picture  %9s bytes\n' "ffmpeg -f x11grab -frames:v 1" "$(per_shot "$start" "$end")" "$(size "$work/ffmpeg-1.png")"
