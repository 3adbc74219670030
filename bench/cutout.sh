#!/bin/bash
# Times the "cutout" job on a 30-second 1280x720 30 fps camera clip (a photograph of a person swaying
# over a plain wall) on 2 cores and on all of them, in frames per second and times real time, and the
# person matte's share of the job (segmentation and matte chain per frame, from build/bench/CutoutBench).
#
#   bench/cutout.sh [build dir] [runs]
#
# The build dir defaults to build/; each timing is the best of `runs` (default 2).
set -euo pipefail

build=${1:-build}
runs=${2:-2}
recorder=$(realpath "$build/muvra-recorder")
bench=$(realpath "$build/bench/CutoutBench")
photo=/usr/lib/python3/dist-packages/skimage/data/astronaut.png
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

SECONDS_=30 FPS=30
FRAMES=$((SECONDS_ * FPS))
ffmpeg -nostdin -v error -y -f lavfi -i "color=c=0x5a7a9a:s=1280x720:r=$FPS:d=$SECONDS_" -i "$photo" \
  -filter_complex "[1]scale=540:540[p];[0][p]overlay=x=370+120*sin(t):y=180" -frames:v $FRAMES \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p camera.mp4
printf '{"input":"camera.mp4","output":"cutout.mp4"}' >job.json

best() {
  local best=
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    best=$(python3 -c "t = $end - $start; b = '$best'; print(t if not b else min(t, float(b)))")
  done
  echo "$best"
}

# Milliseconds per frame of one benchmark.
per_frame() {
  "$@" --benchmark_format=json 2>/dev/null |
    python3 -c "import json, sys; print(sum(b['real_time'] for b in json.load(sys.stdin)['benchmarks']))"
}

cores=$(nproc)
printf '%-6s %9s %8s %10s %12s\n' cores seconds fps 'x realtime' 'matte share'
for set in "0,1" "0-$((cores - 1))"; do
  n=$([ "$set" = "0,1" ] && echo 2 || echo "$cores")
  t=$(best taskset -c "$set" "$recorder" cutout job.json)
  matte=$(per_frame taskset -c "$set" "$bench" --benchmark_min_time=2)
  python3 -c "
t, frames, fps, matte = $t, $FRAMES, $FPS, $matte
rate = frames / t
print(f'{$n:<6} {t:9.2f} {rate:8.1f} {rate / fps:10.2f} {matte * rate / 1000:11.0%}')"
done
