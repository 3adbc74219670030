#!/bin/bash
# What the compositor adds to an export: a full export (a blur mask, a stage card with backdrop, one
# overlay, a camera bubble, one audio clip) timed against the plain decode + encode of the same screen
# video and sound by ffmpeg at the MP4 sink's x264 settings (B-frames and instruction sets included: the
# sink's lack of B-frames alone makes x264 a fifth faster), for several sizes, on 2 cores and on all of
# them, with the load beside each line (the machine may be shared: compare ratios, not seconds). The
# same export without its camera bubble is timed too ("no camera"): the camera's 1280 x 720 video is a
# second decode that the plain one does not have. At 1920 x 1080 a heavier job is timed on a line of its
# own ("heavy"): the export without camera, its blur mask a strong one (sigma 20 over 640 x 440).
#
#   bench/export-vs-encode.sh [build dir] [runs]
#
# Each timing is the best of `runs` (default 1). SIZES overrides the sizes, as
# "WIDTHxHEIGHT@FPS:SECONDS ..." (default "1280x720@30:10 1920x1080@60:10 3840x2160@30:3"); PAIR the
# two cores (default 0,1); CORE_SETS the taskset lists to run on (default: PAIR, then every core);
# MUVRA_COMPOSE_THREADS, if set, reaches the recorder.
set -euo pipefail
bench=$(dirname "$(realpath "$0")")
. "$bench/timing.sh"

build=${1:-build}
runs=${2:-1}
recorder=$(realpath "$build/muvra-recorder")
sizes=${SIZES:-"1280x720@30:10 1920x1080@60:10 3840x2160@30:3"}
pair=${PAIR:-0,1}
cores=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

PRESET=veryfast  # the MP4 sink's preset
q() { ffmpeg -nostdin -v error -y "$@"; }

# The pictures and media of one size; the job as job.json.
prepare() {
  local w=$1 h=$2 fps=$3 seconds=$4 bitrate=$5
  # The screen as the recorder records it: Rec. 709 colours, tagged so.
  q -f lavfi -i "testsrc2=size=${w}x${h}:rate=$fps:duration=$seconds" \
    -vf scale=out_color_matrix=bt709:out_range=tv -c:v libx264 -preset veryfast -qp 18 -pix_fmt yuv420p \
    -colorspace bt709 -color_primaries bt709 -color_trc bt709 screen.mp4
  q -f lavfi -i "gradients=size=${w}x${h}:duration=0.1,format=rgb24" -frames:v 1 backdrop.png
  # A card of 5/6 of the canvas, centred, with soft edges.
  local cw=$((w * 5 / 6 / 2 * 2)) ch=$((h * 5 / 6 / 2 * 2))
  q -f lavfi -i "color=white:size=${cw}x${ch},format=rgba,geq=r=255:g=255:b=255:\
a='255*min(1\,min(min(X\,W-1-X)\,min(Y\,H-1-Y))/8)',pad=$w:$h:$(((w - cw) / 2)):$(((h - ch) / 2)):color=black@0" \
    -frames:v 1 card.png
  q -f lavfi -i "color=white:size=$((w / 5))x$((h / 4)),format=rgba" -frames:v 1 shape.png
  q -f lavfi -i "color=white:size=640x440,format=rgba" -frames:v 1 heavy.png
  q -f lavfi -i "color=0x3366cc@0.8:size=$((w * 5 / 16))x$((h / 10)),format=rgba" -frames:v 1 overlay.png
  q -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" -c:a aac sound.m4a
  q -f lavfi -i "testsrc=size=1280x720:rate=30:duration=$seconds" -c:v libx264 -preset veryfast \
    -pix_fmt yuv420p camera.mp4
  local side=$((h / 3))
  q -f lavfi -i "color=white:size=${side}x${side},format=rgba,\
geq=r=255:g=255:b=255:a='255*lte(hypot(X+0.5-$side/2\,Y+0.5-$side/2)\,$side/2)'" -frames:v 1 disc.png
  python3 "$bench/export-job.py" "$w" "$h" "$fps" "$((fps * seconds))" "$bitrate" "$(((w - cw) / 2))" \
    "$(((h - ch) / 2))" "$cw" "$ch" "$((w * 2 / 5))" "$((h * 2 / 5))" "$(python3 -c "print($h / 90)")" \
    "$((w / 20))" "$((h * 17 / 20))" "$seconds" "$((w - side - w / 20))" "$((h - side - h / 20))" "$side"
}

ours() { taskset -c "$1" "$recorder" export "$2" >/dev/null; }
# The MP4 sink's encoder: no B-frames, and on processors with AVX-512 x264's routines up to AVX2 only.
X264=(-bf 0)
if grep -qw avx512f /proc/cpuinfo; then
  X264+=(-x264-params asm=MMX2,SSE,SSE2,SSE3,SSSE3,SSE4.1,SSE4.2,AVX,FMA3,LZCNT,BMI1,BMI2,AVX2)
fi
# The screen decoded and encoded again as the MP4 sink encodes (preset, bit rate, profile, B-frames,
# instruction sets, BT.709 tags), with the sound encoded as the sink does (AAC at 160 kbit/s).
plain() {
  taskset -c "$1" ffmpeg -nostdin -v error -y -i screen.mp4 -i sound.m4a -map 0:v -map 1:a -c:v libx264 \
    -preset $PRESET -b:v "$bitrate" "${X264[@]}" -profile:v high -pix_fmt yuv420p -colorspace bt709 \
    -color_primaries bt709 -color_trc bt709 -c:a aac -b:a 160k -ar 48000 -ac 2 plain.mp4
}


printf '%-20s %5s %9s %9s %7s %14s %10s %9s  %s\n' size cores ours plain ratio "added ms/MPix" "no camera" ratio load
for size in $sizes; do
  dims=${size%@*} rest=${size#*@}
  w=${dims%x*} h=${dims#*x} fps=${rest%:*} seconds=${rest#*:}
  bitrate=$((w * h * fps / 10))  # 12.4 Mbit/s at 1920 x 1080, 60 fps
  prepare "$w" "$h" "$fps" "$seconds" "$bitrate"
  for set in ${CORE_SETS:-"$pair 0-$((cores - 1))"}; do
    n=$(taskset -c "$set" nproc)
    load=$(cut -d' ' -f1 /proc/loadavg)
    a=$(best ours "$set" job.json)
    b=$(best plain "$set")
    c=$(best ours "$set" job-nocamera.json)
    # The time the compositor adds per frame, per million pixels of the frame: flat when the cost grows
    # with the pixel count alone.
    python3 -c "
a, b, c, frames, mpix = $a, $b, $c, $fps * $seconds, $w * $h / 1e6
print('%-20s %5s %8.2fs %8.2fs %6.2fx %14.2f %9.2fs %8.2fx  %s' % ('${size}', '$n', a, b, a / b,
      (a - b) * 1e3 / frames / mpix, c, c / b, '$load'))"
    if [ "$w" = 1920 ]; then
      d=$(best ours "$set" job-heavy.json)
      python3 -c "
d, b, frames, mpix = $d, $b, $fps * $seconds, $w * $h / 1e6
print('%-20s %5s %8.2fs %8.2fs %6.2fx %14.2f' % ('${size} heavy', '$n', d, b, d / b, (d - b) * 1e3 / frames / mpix))"
    fi
  done
done
