#!/bin/bash
# GIF export of whole jobs against ffmpeg's palettegen (stats_mode=diff) / paletteuse at the same size
# and rate. Each side is timed as a whole process (wall, and CPU = user + system), on 2 cores and on all
# cores, in pairs; its GIF is compared with the source frames by SSIM (ffmpeg's ssim filter in the
# source's own yuv420p: "all" weighs Y, U and V by their pixel counts, "Y" is the luma alone). Three
# kinds of content, each an H.264 clip of the kind a screen recording is:
#   desktop  a colourful wallpaper, a picture in a window, a window of text that glides and then rests
#            while a line is typed, a pointer that never stops;
#   plain    the same without the picture, on a wallpaper of two close blues: so few colours that one
#            palette for the whole clip holds them exactly, where the change tolerance of 6 (changes
#            that small are never written) costs the most;
#   noisy    busy, noisy content (lavfi testsrc2). The higher the rate, the smaller the change from
#            one frame to the next, and the more colour the tolerance leaves behind.
#
#   bench/gif-vs-ffmpeg.sh [build dir] [runs]
#
# The build dir defaults to build/; timings are the medians of `runs` pairs (default 3). W, H, FPS and
# CLIP (seconds) change the clip (1280x720, 15 fps, 8 s); CONTENT="desktop noisy" picks the kinds;
# KEEP=<folder> keeps the GIFs and sources there.
set -euo pipefail

build=${1:-build}
runs=${2:-3}
recorder=$(realpath "$build/muvra-recorder")
[ -z "${KEEP:-}" ] || KEEP=$(realpath "$KEEP")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

W=${W:-1280} H=${H:-720} FPS=${FPS:-15} CLIP=${CLIP:-8}
CONTENT=${CONTENT:-desktop plain noisy}
FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
half=$(python3 -c "print($CLIP / 2)")

q() { ffmpeg -nostdin -v error -y "$@"; }
# h264 OUTPUT INPUT-ARGS...
h264() { q "${@:2}" -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -t "$CLIP" "$1"; }
still() { echo "$1,trim=end_frame=1,loop=loop=-1:size=1,trim=duration=$CLIP"; }

# $1 wallpaper, $2 the picture in a window (a lavfi source) or nothing; the clip is $3.
desktop() {
  local inputs=(-f lavfi -i "$(still "$1")" -f lavfi -i "color=c=0xf5f5f0:s=$((W / 2))x$((H / 2)):d=$CLIP:r=$FPS"
    -f lavfi -i "color=c=0x202020:s=14x20:d=$CLIP:r=$FPS")
  local picture="[0:v]null[pic]"
  if [ -n "$2" ]; then
    inputs+=(-f lavfi -i "$(still "$2")")
    picture="[0:v][3:v]overlay=x=$((W * 3 / 5)):y=$((H / 2))[pic]"
  fi
  h264 "$3" "${inputs[@]}" -filter_complex "$picture;\
[1:v]drawtext=fontfile=$FONT:textfile=text.txt:fontsize=22:fontcolor=0x1e1e28:x=24:y=24:line_spacing=10,\
drawtext=fontfile=$FONT:text='%{eif\:max(0\,t-$half)*9\:d} characters typed':fontsize=20:fontcolor=0x1e1e28:x=24:y=h-48[win];\
[pic][win]overlay=x='$((W / 5))+$((W / 8))*sin(min(t\,$half))':y='$((H / 5))+$((H / 10))*cos(min(t\,$half)*0.7)'[desk];\
[desk][2:v]overlay=x='$((W / 2))+$((W / 4))*cos(t)':y='$((H / 2))+$((H / 5))*sin(2*t)',format=yuv420p"
}

printf 'Release notes\n\n- Faster exports of long recordings\n- Smaller animated pictures\n- Captions follow the speaker\n- Fixed a crash when a window closes\n' >text.txt
wallpaper="gradients=s=${W}x${H}:x0=0:y0=0:x1=$W:y1=$H:speed=0.00001:seed=1:r=$FPS"
for content in $CONTENT; do
  case $content in
    desktop)
      desktop "$wallpaper:c0=0x264653:c1=0x2a9d8f:c2=0xe9c46a:c3=0xf4a261:c4=0xe76f51:nb_colors=5" \
        "mandelbrot=s=$((W / 3))x$((H / 3)):end_pts=0.001:r=$FPS" desktop.mp4
      ;;
    plain) desktop "$wallpaper:c0=0x1d3557:c1=0x457b9d" "" plain.mp4 ;;
    noisy) h264 noisy.mp4 -f lavfi -i "testsrc2=size=${W}x${H}:rate=$FPS" ;;
    *) echo "unknown content $content" >&2 && exit 2 ;;
  esac
  python3 - "$content" "$W" "$H" "$FPS" "$CLIP" <<'EOF'
import json, sys
content = sys.argv[1]
w, h, fps, seconds = map(int, sys.argv[2:])
job = {
    "source": {"width": w, "height": h,
               "pieces": [{"path": content + ".mp4", "atMs": 0, "fromMs": 0, "toMs": seconds * 1000,
                           "width": w, "height": h}]},
    "output": "ours-" + content + ".gif", "format": "gif", "width": w, "height": h, "fps": fps,
    "frames": [{"sourceMs": i * 1000 / fps, "crop": {"x": 0, "y": 0, "width": w, "height": h}}
               for i in range(fps * seconds)],
}
json.dump(job, open(content + ".json", "w"))
EOF
done

# Runs one side ("ours" or "theirs") on content $2, pinned to $cpus, and appends "wall cpu" (seconds)
# to the file $1.t.
timed() {
  local command
  if [ "$1" = ours ]; then
    command=("$recorder" export "$2.json")
  else
    command=(ffmpeg -nostdin -v error -y -i "$2.mp4" -filter_complex
      "split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse" "theirs-$2.gif")
  fi
  /usr/bin/time -f '%e %U %S' -o time.txt taskset -c "$cpus" "${command[@]}" >/dev/null
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' time.txt >>"$1.t"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# "all Y" of a GIF against its source.
ssim() {
  # ffmpeg reads delays under 2 hundredths as 10 unless told otherwise (50 fps and more).
  ffmpeg -nostdin -v info -min_delay 1 -i "$1" -i "$2.mp4" -lavfi \
    "[0:v]fps=$FPS,format=yuv420p[a];[1:v]format=yuv420p[b];[a][b]ssim" -f null - 2>&1 |
    sed -n 's/.*SSIM Y:\([0-9.]*\) .* All:\([0-9.]*\) .*/\2 \1/p' | tail -1
}

ratio() { python3 -c "print(f'{$1 / $2:.3f}')"; }

cores=$(nproc)
echo "${W}x${H} at $FPS fps, $CLIP s; medians of $runs runs"
printf '%-8s %-6s %-7s %10s %9s %9s %8s %8s\n' content cores side bytes ssim_all ssim_y wall_s cpu_s
for content in $CONTENT; do
  for cpus in "0,1" "0-$((cores - 1))"; do
    n=$([ "$cpus" = "0,1" ] && echo 2 || echo "$cores")
    rm -f ours.t theirs.t
    for _ in $(seq "$runs"); do
      timed ours "$content"
      timed theirs "$content"
    done
    declare -A bytes wall cpu ssims
    for side in ours theirs; do
      bytes[$side]=$(stat -c %s "$side-$content.gif")
      wall[$side]=$(cut -d' ' -f1 $side.t | median)
      cpu[$side]=$(cut -d' ' -f2 $side.t | median)
      [ "$n" = 2 ] && ssims[$side]=$(ssim "$side-$content.gif" "$content")
      read -r all y <<<"${ssims[$side]}"
      printf '%-8s %-6s %-7s %10s %9s %9s %8.2f %8.2f\n' "$content" "$n" "$side" "${bytes[$side]}" "$all" "$y" \
        "${wall[$side]}" "${cpu[$side]}"
    done
    printf '%-8s %-6s %-7s %10s %9s %9s %8s %8s\n' "$content" "$n" "ratio" \
      "$(ratio "${bytes[ours]}" "${bytes[theirs]}")" "" "" "$(ratio "${wall[ours]}" "${wall[theirs]}")" \
      "$(ratio "${cpu[ours]}" "${cpu[theirs]}")"
  done
  if [ -n "${KEEP:-}" ]; then cp "ours-$content.gif" "theirs-$content.gif" "$content.mp4" "$KEEP"; fi
done
