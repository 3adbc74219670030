#!/bin/bash
# Times a 10-second 1920x1080 60 fps export (a blur mask, a stage card with backdrop, one overlay, a
# camera bubble: a 1280x720 30 fps camera cropped to its centre square in a disc, one audio clip) against
# an equivalent `ffmpeg -filter_complex` pipeline (the bubble through a disc alpha mask) at the same x264
# preset and bit rate, on 2 cores and on all of them.
#
#   bench/export-vs-ffmpeg.sh [build dir] [runs]
#
# The build dir defaults to build/; each timing is the best of `runs` (default 3). Media are generated
# in a temporary folder with ffmpeg's lavfi sources; KEEP=<folder> keeps both outputs there.
set -euo pipefail
bench=$(dirname "$(realpath "$0")")
. "$bench/timing.sh"

build=${1:-build}
runs=${2:-3}
recorder=$(realpath "$build/muvra-recorder")
[ -z "${KEEP:-}" ] || KEEP=$(realpath "$KEEP")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

W=1920 H=1080 FPS=60 CLIP_SECONDS=10
FRAMES=$((FPS * CLIP_SECONDS))
PRESET=veryfast  # the MP4 sink's preset
BITRATE=12000000
CARD_X=160 CARD_Y=90 CARD_W=1600 CARD_H=900
MASK_X=700 MASK_Y=400 MASK_W=400 MASK_H=300 SIGMA=12
OVERLAY_X=100 OVERLAY_Y=940
CAMERA_X=1500 CAMERA_Y=660 CAMERA_SIDE=360  # the bubble; the camera's crop is its centre 720x720

q() { ffmpeg -nostdin -v error -y "$@"; }

# The recorded screen, the stage pictures, the blur shape, the overlay and the sound.
q -f lavfi -i "testsrc2=size=${W}x${H}:rate=$FPS:duration=$CLIP_SECONDS" -c:v libx264 -preset veryfast -qp 18 \
  -pix_fmt yuv420p screen.mp4
q -f lavfi -i "gradients=size=${W}x${H}:duration=0.1,format=rgb24" -frames:v 1 backdrop.png
q -f lavfi -i "color=white:size=${CARD_W}x${CARD_H},format=rgba,pad=$W:$H:$CARD_X:$CARD_Y:color=black@0" \
  -frames:v 1 card.png
q -f lavfi -i "color=white:size=${MASK_W}x${MASK_H},format=rgba" -frames:v 1 shape.png
q -f lavfi -i "color=0x3366cc@0.8:size=600x100,format=rgba" -frames:v 1 overlay.png
q -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$CLIP_SECONDS" -c:a aac sound.m4a
q -f lavfi -i "testsrc=size=1280x720:rate=30:duration=$CLIP_SECONDS" -c:v libx264 -preset veryfast -pix_fmt yuv420p \
  camera.mp4
q -f lavfi -i "color=white:size=${CAMERA_SIDE}x${CAMERA_SIDE},format=rgba,\
geq=r=255:g=255:b=255:a='255*lte(hypot(X+0.5-$CAMERA_SIDE/2\,Y+0.5-$CAMERA_SIDE/2)\,$CAMERA_SIDE/2)'" \
  -frames:v 1 disc.png
q -i disc.png -vf "format=rgba,alphaextract" disc-luma.png

python3 "$bench/export-job.py" "$W" "$H" "$FPS" "$FRAMES" "$BITRATE" "$CARD_X" "$CARD_Y" "$CARD_W" "$CARD_H" \
  "$MASK_X" "$MASK_Y" "$SIGMA" "$OVERLAY_X" "$OVERLAY_Y" "$CLIP_SECONDS" "$CAMERA_X" "$CAMERA_Y" "$CAMERA_SIDE"

ours() { "$@" "$recorder" export job.json >/dev/null; }
theirs() {
  "$@" ffmpeg -nostdin -v error -y -i screen.mp4 -i backdrop.png -i card.png -i overlay.png -i sound.m4a \
    -i camera.mp4 -loop 1 -i disc-luma.png \
    -filter_complex "\
[0:v]split[screen][part];\
[part]crop=$MASK_W:$MASK_H:$MASK_X:$MASK_Y,gblur=sigma=$SIGMA[blurred];\
[screen][blurred]overlay=$MASK_X:$MASK_Y,scale=$CARD_W:$CARD_H,format=rgba,\
pad=$W:$H:$CARD_X:$CARD_Y:color=black@0[onCard];\
[2:v]alphaextract[cut];\
[onCard][cut]alphamerge[card];\
[1:v][card]overlay=0:0[staged];\
[5:v]crop=720:720:280:0,scale=$CAMERA_SIDE:$CAMERA_SIDE,format=rgba[camera];\
[camera][6:v]alphamerge[bubble];\
[staged][3:v]overlay=$OVERLAY_X:$OVERLAY_Y[overlaid];\
[overlaid][bubble]overlay=$CAMERA_X:$CAMERA_Y,format=yuv420p[out]" \
    -map "[out]" -map 4:a -r $FPS -c:v libx264 -preset $PRESET -b:v $BITRATE -profile:v high \
    -colorspace bt709 -color_primaries bt709 -color_trc bt709 -frames:v $FRAMES -c:a aac -ar 48000 -ac 2 theirs.mp4
}


cores=$(nproc)
printf '%-10s %12s %12s\n' cores recorder ffmpeg
for set in "0,1" "0-$((cores - 1))"; do
  n=$([ "$set" = "0,1" ] && echo 2 || echo "$cores")
  printf '%-10s %11.2fs %11.2fs\n' "$n" "$(best ours taskset -c "$set")" "$(best theirs taskset -c "$set")"
done
for f in ours.mp4 theirs.mp4; do
  printf '%-12s %s frames, %s bytes\n' "$f" \
    "$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$f")" \
    "$(stat -c %s "$f")"
done
if [ -n "${KEEP:-}" ]; then cp ours.mp4 theirs.mp4 "$KEEP"; fi
