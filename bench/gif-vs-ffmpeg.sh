#!/bin/bash
# GIF export of whole jobs against ffmpeg's palettegen (stats_mode=diff) + paletteuse at the same size
# and rate, paletteuse both with its default dithering ("default") and with dither=bayer:bayer_scale=5,
# diff_mode=rectangle ("bayer"). Each side is timed as a whole process (wall, and CPU = user + system),
# on 2 cores and on all cores, in pairs; its GIF is compared with the source frames by SSIM in RGB
# (ffmpeg's ssim filter on gbrp: "all" is the mean of R, G and B), against the source scaled to the
# GIF's size by area averaging. Four kinds of content, each an H.264 clip of the kind a screen
# recording is:
#   desktop  a colourful wallpaper, a picture in a window, a window of text that glides and then rests
#            while a line is typed, a pointer that never stops;
#   plain    the same without the picture, on a wallpaper of two close blues: so few colours that one
#            palette for the whole clip holds them exactly, where the change tolerance of 6 (changes
#            that small are never written) costs the most;
#   noisy    busy, noisy content (lavfi testsrc2). The higher the rate, the smaller the change from
#            one frame to the next, and the more colour the tolerance leaves behind;
#   busy     moving gradients, colour bars and text recorded at BW x BH, BFPS (1920x1080, 60 fps) and
#            exported scaled down to the GIF's size and rate. The gradients turn by BSPEED (0.02) a
#            frame: the slower, the more of each frame stays within the change tolerance.
#
#   bench/gif-vs-ffmpeg.sh [build dir] [runs]
#
# The build dir defaults to build/; timings are the medians of `runs` pairs (default 3). W, H, FPS and
# CLIP (seconds) change the GIF and the clip (1280x720, 15 fps, 8 s); CONTENT="desktop busy" picks the
# kinds; CPUS="0,1" times on 2 cores only; KEEP=<folder> keeps the GIFs and sources there.
set -euo pipefail

build=${1:-build}
runs=${2:-3}
recorder=$(realpath "$build/muvra-recorder")
[ -z "${KEEP:-}" ] || KEEP=$(realpath "$KEEP")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

W=${W:-1280} H=${H:-720} FPS=${FPS:-15} CLIP=${CLIP:-8}
CONTENT=${CONTENT:-desktop plain noisy busy}
BW=${BW:-1920} BH=${BH:-1080} BFPS=${BFPS:-60} BSPEED=${BSPEED:-0.02}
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
    busy)
      # Every parameter of the gradients given and one filter thread: else they differ from run to run.
      h264 busy.mp4 -filter_threads 1 -f lavfi -i "gradients=s=${BW}x${BH}:x0=0:y0=0:x1=$BW:y1=$BH:\
c0=0x1d3557:c1=0x2a9d8f:c2=0xe9c46a:c3=0xe76f51:nb_colors=4:speed=$BSPEED:seed=3:r=$BFPS" \
        -f lavfi -i "smptehdbars=s=$((BW / 3))x$((BH / 3)):r=$BFPS" -filter_complex "\
[0:v][1:v]overlay=x='$((BW / 2))+$((BW / 8))*sin(t)':y='$((BH / 2))+$((BH / 8))*cos(t*0.8)'[bars];\
[bars]drawtext=fontfile=$FONT:textfile=text.txt:fontsize=36:fontcolor=white:x=48+t*40:y=48:line_spacing=14,\
drawtext=fontfile=$FONT:text='%{pts\\:hms}':fontsize=48:fontcolor=0x101010:box=1:boxcolor=0xf0f0f0:x=48:y=h-96,\
format=yuv420p"
      ;;
    *) echo "unknown content $content" >&2 && exit 2 ;;
  esac
  if [ "$content" = busy ]; then sw=$BW sh=$BH; else sw=$W sh=$H; fi
  python3 - "$content" "$W" "$H" "$FPS" "$CLIP" "$sw" "$sh" <<'EOF'
import json, sys
content = sys.argv[1]
w, h, fps, seconds, sw, sh = map(int, sys.argv[2:])
job = {
    "source": {"width": sw, "height": sh,
               "pieces": [{"path": content + ".mp4", "atMs": 0, "fromMs": 0, "toMs": seconds * 1000,
                           "width": sw, "height": sh}]},
    "output": "ours-" + content + ".gif", "format": "gif", "width": w, "height": h, "fps": fps,
    "frames": [{"sourceMs": i * 1000 / fps, "crop": {"x": 0, "y": 0, "width": sw, "height": sh}}
               for i in range(fps * seconds)],
}
json.dump(job, open(content + ".json", "w"))
EOF
done

# Runs one side ("ours", "default" or "bayer") on content $2, pinned to $cpus, and appends "wall cpu"
# (seconds) to the file $1.t. ffmpeg scales with its default (bicubic) scaler, as a user would.
# round=up keeps the source frame shown at each GIF frame's time, as the export does: the default
# (near) keeps the last frame that rounds to it, a source frame later.
timed() {
  local command use
  case $1 in
    ours) command=("$recorder" export "$2.json") ;;
    *)
      use=$([ "$1" = bayer ] && echo "paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle" || echo paletteuse)
      command=(ffmpeg -nostdin -v error -y -i "$2.mp4" -filter_complex
        "fps=$FPS:round=up,scale=$W:$H,split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]$use" "$1-$2.gif")
      ;;
  esac
  /usr/bin/time -f '%e %U %S' -o time.txt taskset -c "$cpus" "${command[@]}" >/dev/null
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' time.txt >>"$1.t"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# SSIM in RGB ("All": the mean of the three planes) of a GIF against its source scaled by area
# averaging, the source frames taken as the export takes them.
ssim() {
  # ffmpeg reads delays under 2 hundredths as 10 unless told otherwise (50 fps and more).
  ffmpeg -nostdin -v info -min_delay 1 -i "$1" -i "$2.mp4" -lavfi \
    "[0:v]fps=$FPS,format=gbrp[a];[1:v]fps=$FPS:round=up,scale=$W:$H:flags=area,format=gbrp[b];[a][b]ssim" \
    -f null - 2>&1 | sed -n 's/.*SSIM .* All:\([0-9.]*\) .*/\1/p' | tail -1
}

ratio() { python3 -c "print(f'{$1 / $2:.3f}')"; }

cores=$(nproc)
echo "${W}x${H} at $FPS fps, $CLIP s (busy from ${BW}x${BH} at $BFPS fps); medians of $runs runs"
echo "ratio rows: ours / theirs in bytes, wall and CPU; ours - theirs in SSIM"
printf '%-8s %-6s %-13s %10s %9s %8s %8s\n' content cores side bytes ssim wall_s cpu_s
sides=(ours default bayer)
for content in $CONTENT; do
  unset ssims
  declare -A ssims  # the GIFs are the same whatever the cores: compared once
  for cpus in ${CPUS:-0,1 0-$((cores - 1))}; do
    n=$([ "$cpus" = "0,1" ] && echo 2 || echo "$cores")
    rm -f ./*.t
    for _ in $(seq "$runs"); do
      for side in "${sides[@]}"; do timed "$side" "$content"; done
    done
    declare -A bytes wall cpu
    for side in "${sides[@]}"; do
      bytes[$side]=$(stat -c %s "$side-$content.gif")
      wall[$side]=$(cut -d' ' -f1 $side.t | median)
      cpu[$side]=$(cut -d' ' -f2 $side.t | median)
      [ -n "${ssims[$side]:-}" ] || ssims[$side]=$(ssim "$side-$content.gif" "$content")
      printf '%-8s %-6s %-13s %10s %9s %8.2f %8.2f\n' "$content" "$n" "$side" "${bytes[$side]}" \
        "${ssims[$side]}" "${wall[$side]}" "${cpu[$side]}"
    done
    for side in default bayer; do
      printf '%-8s %-6s %-13s %10s %9s %8s %8s\n' "$content" "$n" "ratio-$side" \
        "$(ratio "${bytes[ours]}" "${bytes[$side]}")" "$(python3 -c "print(f'{${ssims[ours]} - ${ssims[$side]}:+.4f}')")" \
        "$(ratio "${wall[ours]}" "${wall[$side]}")" "$(ratio "${cpu[ours]}" "${cpu[$side]}")"
    done
  done
  if [ -n "${KEEP:-}" ]; then cp ./*-"$content.gif" "$content.mp4" "$KEEP"; fi
done
