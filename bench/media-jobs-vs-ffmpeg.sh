#!/bin/bash
# Times the media jobs against FFmpeg (and Tesseract's own command line) doing the same work in the
# same run:
#   activity  a 10-minute 1920x1080 60 fps recording, written with the recorder's x264 settings (veryfast,
#             High, no B-frames, a key frame every 2 s, 9 Mbit/s), against a full decode of it
#             (`ffmpeg -i FILE -f null -`);
#   levels    1 hour of 48 kHz stereo AAC against `ffmpeg -i FILE -af astats -f null -`;
#   ocr       20 frames of a 1920x1080 timeline with text, against `tesseract` on the same pictures;
#   splice    a 5-minute camera video (1280x720, 60 fps, the recorder's settings) from 10 pieces of two
#             files, against an ffmpeg concat of the same pieces at the same settings.
#
#   bench/media-jobs-vs-ffmpeg.sh [build dir] [jobs...]
#
# The inputs are generated in a temporary folder (ffmpeg lavfi sources, espeak-ng); KEEP=<folder>
# keeps them. Each job runs once on 2 cores (taskset 0,1), once on 8 (0-7) when the machine has more, and
# once on all cores; BENCH_SETS names other sets of cores.
set -euo pipefail

build=${1:-build}
shift || true
jobs=("$@")
[ ${#jobs[@]} -gt 0 ] || jobs=(activity levels ocr splice)
recorder=$(realpath "$build/muvra-recorder")
if [ -n "${KEEP:-}" ]; then
  mkdir -p "$KEEP"
  work=$(realpath "$KEEP")
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"

q() { ffmpeg -nostdin -v error -y "$@"; }
cores=$(nproc)
# Wall-clock and CPU seconds (user + system) of a shell command on a set of cores. On a shared machine
# the CPU time is the steadier of the two.
# A command that fails is reported with its last line of error, not timed.
seconds() {
  local wall user system
  if ! /usr/bin/time -o times.txt -f "%e %U %S" taskset -c "$1" bash -c "$2" >/dev/null 2>errors.txt; then
    echo "FAILED ($(tail -n1 errors.txt))"
    return
  fi
  read -r wall user system <times.txt
  python3 -c "print(f'{$wall:.2f}s (CPU {$user + $system:.2f}s)')"
}
# The sets of cores each job runs on; BENCH_SETS (e.g. "0,1" or "0,1 0-7") takes fewer, so that a
# call stays short.
if [ -n "${BENCH_SETS:-}" ]; then
  read -r -a sets <<<"$BENCH_SETS"
else
  sets=("0,1")
  [ "$cores" -gt 8 ] && sets+=("0-7")
  sets+=("0-$((cores - 1))")
fi
cores_of() { taskset -c "$1" nproc; }
# Prints "name   2 cores: recorder ..., other ...   N cores: ..." for our command and theirs.
compare() {
  local name=$1 ours=$2 theirs=$3 line="$1"
  for set in "${sets[@]}"; do
    line+=$(printf '   %s cores: recorder %s, %s %s' "$(cores_of "$set")" "$(seconds "$set" "$ours")" "$4" \
      "$(seconds "$set" "$theirs")")
  done
  echo "$line"
}

# The recorder's x264 settings for a source video of this size at 60 fps (SourceVideo).
x264() { echo "-c:v libx264 -preset veryfast -profile:v high -bf 0 -g 120 -keyint_min 120 -sc_threshold 0 \
  -b:v $1 -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709"; }

activity() {
  if [ ! -f screen.mp4 ]; then
    # One minute of a desktop: a still backdrop, a window that moves, a clock that ticks and text that
    # scrolls; repeated ten times (whole GOPs, so the copy is a valid 10-minute recording).
    q -f lavfi -i "smptehdbars=size=1920x1080:rate=60:duration=60" -f lavfi -i \
      "color=c=0xf0f0f0:size=640x400:rate=60:duration=60" -filter_complex \
      "[0][1]overlay=x='200+300*sin(t/3)':y='300+100*cos(t/5)',drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='%{pts\\:hms}':x=1600:y=40:fontsize=40:fontcolor=white" \
      $(x264 9000000) minute.mp4
    printf "file 'minute.mp4'\n%.0s" $(seq 10) >list.txt
    q -f concat -safe 0 -i list.txt -c copy screen.mp4
    cat >timeline.json <<JSON
{"width": 1920, "height": 1080, "pieces": [{"path": "screen.mp4", "atMs": 0, "fromMs": 0, "toMs": 600000,
 "width": 1920, "height": 1080}]}
JSON
  fi
  compare "activity (10 min 1080p60)" "'$recorder' activity timeline.json" \
    "ffmpeg -nostdin -v error -i screen.mp4 -f null -" "ffmpeg full decode"
}

levels() {
  if [ ! -f hour.m4a ]; then
    espeak-ng -w speech.wav "A screen recording with a voice over, and some quiet between the sentences."
    q -f lavfi -i "sine=frequency=220:sample_rate=48000:duration=240" -i speech.wav -filter_complex \
      "[1]aresample=48000,apad=pad_dur=4,aloop=loop=-1:size=2e9,atrim=0:240[v];[0][v]amix=inputs=2,pan=stereo|c0=c0|c1=c0" \
      -c:a aac -b:a 160k part.m4a
    printf "file 'part.m4a'\n%.0s" $(seq 15) >audio.txt
    q -f concat -safe 0 -i audio.txt -c copy hour.m4a
  fi
  compare "levels (1 h stereo AAC)" "'$recorder' levels hour.m4a" \
    "ffmpeg -nostdin -v error -i hour.m4a -af astats -f null -" "ffmpeg astats"
}

ocr() {
  if [ ! -f text.mp4 ]; then
    local font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf filters=""
    for row in $(seq 0 11); do
      filters+="drawtext=fontfile=$font:fontsize=22:fontcolor=black:x=60:y=$((80 + row * 70)):"
      filters+="text='Line $row of the document at second %{eif\\:t\\:d}, with some words to read',"
    done
    q -f lavfi -i "color=c=white:size=1920x1080:rate=10:duration=20" -vf "${filters%,}" \
      -c:v libx264 -preset veryfast -pix_fmt yuv420p text.mp4
    cat >text.json <<JSON
{"width": 1920, "height": 1080, "pieces": [{"path": "text.mp4", "atMs": 0, "fromMs": 0, "toMs": 20000,
 "width": 1920, "height": 1080}]}
JSON
    for i in $(seq 0 19); do q -ss "$i.5" -i text.mp4 -frames:v 1 "frame-$i.png"; done
  fi
  # The middle of every second.
  local jobs
  jobs=$(python3 -c 'import json; print(json.dumps([{"atMs": i * 1000 + 500} for i in range(20)]))')
  compare "ocr (20 frames 1080p)" "'$recorder' ocr text.json '$jobs'" \
    "for i in \$(seq 0 19); do OMP_THREAD_LIMIT=1 tesseract frame-\$i.png - --oem 1 -l eng 2>/dev/null; done" \
    "tesseract (one OpenMP thread, as ours)"
  echo "  lines read per frame: $("$recorder" ocr text.json "$jobs" | jq '[.results[].lines | length] | add / 20')"
}

splice() {
  if [ ! -f a.mp4 ]; then
    q -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=180" $(x264 3000000) a.mp4
    q -f lavfi -i "mandelbrot=size=1280x720:rate=30,trim=duration=180" $(x264 3000000) b.mp4
  fi
  python3 - <<'PY'
import json
segments = [{"path": "a.mp4" if i % 2 == 0 else "b.mp4", "fromMs": 15000 * i, "toMs": 15000 * i + 30000}
            for i in range(10)]
json.dump({"width": 1280, "height": 720, "camera": {"output": "ours.mp4", "segments": segments},
           "audio": []}, open("splice.json", "w"))
PY
  local inputs="" chain="" i
  for i in $(seq 0 9); do
    local from=$((15 * i)) file=$([ $((i % 2)) -eq 0 ] && echo a.mp4 || echo b.mp4)
    inputs+="-ss $from -t 30 -i $file "
    chain+="[$i:v]"
  done
  local concat="ffmpeg -nostdin -v error -y $inputs -filter_complex '${chain}concat=n=10:v=1:a=0,fps=60[v]' \
    -map '[v]' $(x264 6000000)"
  compare "splice (5 min camera, 10 pieces)" "'$recorder' splice splice.json" "$concat theirs.mp4" "ffmpeg concat"
  # The recorder's x264 differs from the yardstick's in what keeps its files as they are: x264's own
  # scene cuts (scenecut 40, keyint_min 12), and x264's AVX-512 routines, whose output varied from run
  # to run, are left out. The same concat at those options (the option lists that x264 writes into both
  # files are the same) tells the encoder's share. ffmpeg's -keyint_min and -sc_threshold would override
  # -x264-params, so they are left out here.
  local own="${concat/-keyint_min 120 -sc_threshold 0 /}" asm="" set
  grep -qw avx512f /proc/cpuinfo && asm="-x264-params asm=MMX2,SSE,SSE2,SSE3,SSSE3,SSE4.1,SSE4.2,AVX,FMA3,LZCNT,BMI1,BMI2,AVX2"
  local line="  ffmpeg concat at the recorder's x264 options"
  for set in "${sets[@]}"; do
    line+=$(printf '   %s cores: %s' "$(cores_of "$set")" "$(seconds "$set" "$own $asm own.mp4")")
  done
  echo "$line"
}

for job in "${jobs[@]}"; do "$job"; done
