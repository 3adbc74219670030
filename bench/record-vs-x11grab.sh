#!/usr/bin/env bash
# Records a busy display (1920x1080 unless told otherwise) at 60 frames a second three times: with
# muvra-recorder, with muvra-recorder leaving out a window that lies over the busy client
# ("excludeWindowIds"), and with ffmpeg's x11grab and libx264 at the recorder's own screen-video
# settings, after a short recording that warms the X server up and is not counted; prints what each
# kept, the CPU time it spent per recorded second and its peak memory.
#
#   bench/record-vs-x11grab.sh [RECORDER]   RECORDER: the muvra-recorder binary (default build/muvra-recorder)
#
# BENCH_SECONDS (default 30) sets the length of each recording; BENCH_WIDTH and BENCH_HEIGHT (default
# 1920 and 1080) the size of the display; BENCH_CORES=0,1 runs the recorders on two cores; BENCH_KEEP=1
# keeps the work folder with the videos and the logs. Both sides record the same private Xvfb (no window
# manager), on which ffmpeg plays a lavfi test pattern whose hue
# turns into a full-screen SDL window, so that the whole picture changes every frame; it counts the
# frames it draws.
#
# Frames offered: 60 a second over the span each side was capturing. For the recorder that span runs
# from its "started" event to the "stop" command; for ffmpeg it is the -t length, counted from its
# first grabbed frame. Frames kept: the frames of the written video (ffprobe -count_frames); the
# recorder's own count from its "stopped" result is shown beside it. CPU and memory: /usr/bin/time -v of
# each process for its whole life (start-up, capture, conversion, encoding, finishing the file), per
# second recorded; the X server's CPU time during each run is shown apart, since both sides make it
# copy every frame. Run it on an otherwise quiet machine: the busy client alone takes 1.5 cores.
set -euo pipefail

readonly fps=60
width=${BENCH_WIDTH:-1920} height=${BENCH_HEIGHT:-1080}
seconds=${BENCH_SECONDS:-30}
# BENCH_CORES (a taskset list such as 0,1) keeps both recording processes on those cores; the X server
# and the busy client stay free.
pin=()
[ -z "${BENCH_CORES:-}" ] || pin=(taskset -c "$BENCH_CORES")
here=$(cd "$(dirname "$0")/.." && pwd)
recorder=${1:-$here/build/muvra-recorder}

# The recorder's screen-video settings at 60 frames a second: libx264 "veryfast", High profile, no
# B-frames, an average bit rate of 9,000,000 bits a second at 1920x1080, grown with the square root of
# the area and held within 2 and 30 million (the recorder's own rule), a key frame at least every 2 seconds,
# 4:2:0 in BT.709 limited range (ffmpeg converts with bicubic swscale; the recorder, with its own
# conversion, takes each chroma sample from the mean of a 2x2 block).
bit_rate=$(awk -v w="$width" -v h="$height" 'BEGIN { r = sqrt(w * h / (1920 * 1080)) * 9000000
  if (r < 2000000) r = 2000000; if (r > 30000000) r = 30000000; printf "%.0f", r }')
readonly x264_options=(-c:v libx264 -preset veryfast -profile:v high -bf 0 -b:v "$bit_rate" -g $((2 * fps))
  -threads 0 -pix_fmt yuv420p -vf "scale=out_color_matrix=bt709:out_range=tv:flags=bicubic"
  -color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv)

die() {
  echo "record-vs-x11grab: $*" >&2
  exit 1
}

need() {
  command -v "$1" >/dev/null 2>&1 || die "$1 is missing (scripts/setup installs it)"
}

for tool in Xvfb ffmpeg ffprobe xdotool jq pgrep; do need "$tool"; done
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (scripts/setup installs it)"
[ -x "$recorder" ] || die "no recorder at $recorder (build it, or name it as the first argument)"
[[ $seconds =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS must be a whole number of seconds"
[[ $width =~ ^[1-9][0-9]*$ && $height =~ ^[1-9][0-9]*$ && $((width % 2 + height % 2)) = 0 ]] ||
  die "BENCH_WIDTH and BENCH_HEIGHT must be even numbers of pixels"

work=$(mktemp -d /tmp/muvra-bench.XXXXXX)
xvfb_pid="" busy_pid="" time_pid="" grab_pid="" nap_pid="" left_pid=""

alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null
}

# Stops what this script started, by the ids it noted: the recorder and ffmpeg (through their time
# wrappers), a pause, the busy client, the X server.
cleanup() {
  exec 3>&- 4<&-
  for wrapper in $time_pid $grab_pid; do
    if alive "$wrapper"; then
      for pid in $(pgrep -P "$wrapper"); do kill -TERM "$pid" 2>/dev/null || true; done
      wait "$wrapper" 2>/dev/null || true
    fi
  done
  for pid in $nap_pid $left_pid $busy_pid $xvfb_pid; do
    if alive "$pid"; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ "${BENCH_KEEP:-0}" = 1 ]; then
    echo "record-vs-x11grab: work folder kept: $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to $1 seconds for the command after it to succeed.
wait_until() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# --- the display ---------------------------------------------------------------------------------------

: >"$work/display"
Xvfb -displayfd 3 -noreset -screen 0 ${width}x${height}x24 +extension RANDR +extension Composite \
  -nolisten tcp 3>"$work/display" </dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_until 30 grep -q '^[0-9][0-9]*$' "$work/display" || die "Xvfb did not start (see $work/xvfb.log)"

# Nothing of an outer session may reach the clients.
unset XAUTHORITY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS SESSION_MANAGER
DISPLAY=:$(cat "$work/display")
export DISPLAY
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime SDL_AUDIODRIVER=dummy
mkdir -m 700 "$HOME" "$XDG_RUNTIME_DIR"

# ffmpeg paces the pattern at its frame rate (-re) into an SDL window and counts what it drew.
ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i "testsrc2=size=${width}x${height}:rate=$fps,hue=H=2*PI*t/4" \
  -progress "$work/busy.progress" -stats_period 0.25 -f sdl2 -window_fullscreen 1 -window_borderless 1 busy \
  </dev/null >"$work/busy.log" 2>&1 &
busy_pid=$!
wait_until 30 xdotool search --onlyvisible --name '^busy$' || die "the busy client did not show (see $work/busy.log)"
sleep 2

# The frames the busy client has drawn so far, with the time: "frames seconds".
busy_drawn() {
  printf '%s %s\n' "$(sed -n 's/^frame=//p' "$work/busy.progress" | tail -n 1)" "$EPOCHREALTIME"
}

# The busy client's frames a second between two busy_drawn readings.
busy_rate() {
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); printf "%.1f", (y[1] - x[1]) / (y[2] - x[2]) }'
}

cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}
ticks_per_second=$(getconf CLK_TCK)

# Prints "user+sys seconds" and "peak RSS KiB" from a /usr/bin/time -v report.
time_report() {
  awk -F': ' '/User time \(seconds\)/ { u = $2 } /System time \(seconds\)/ { s = $2 }
    /Maximum resident set size/ { m = $2 } END { printf "%.2f %d\n", u + s, m }' "$1"
}

# Frames that differ from the one before (mpdecimate with its default thresholds, no run limit): the
# display's own pictures that a video kept, whatever it repeated between them. Each frame keeps its
# own time, in the file's own time base: "vfr" at the stream's 60 a second would drop every frame
# that rounds to the slot of the one before, as the recorder's frames (at their grab times, some
# less than a slot apart) may.
count_new() {
  ffmpeg -nostdin -v error -i "$1" -vf mpdecimate=max=0 -fps_mode passthrough -enc_time_base -1 -f null - \
    -progress pipe:1 |
    awk -F= '$1 == "frame" { n = $2 } END { print n + 0 }'
}

count_frames() {
  ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$1" |
    tr -d ' ,\n'
}

mean_rate() {
  ffprobe -v error -show_entries format=bit_rate -of csv=p=0 "$1" | awk '{ printf "%.2f", $1 / 1e6 }'
}

# --- the recorder --------------------------------------------------------------------------------------

# Sends one command line.
send() {
  printf '%s\n' "$1" >&3
}

# Reads lines until the reply with id $1 comes, at most $2 seconds, into `reply`. Events on the way are
# kept in events.jsonl; the arrival time of the "started" event goes into `started_at`.
await_reply() {
  local id=$1 deadline=$((SECONDS + $2)) line
  reply=""
  while [ $SECONDS -lt $deadline ]; do
    IFS= read -r -t $((deadline - SECONDS + 1)) -u 4 line || return 1
    if jq -e --argjson id "$id" '.id == $id' <<<"$line" >/dev/null 2>&1; then
      reply=$line
      return 0
    fi
    printf '%s\n' "$line" >>"$work/events.jsonl"
    if [ -z "${started_at:-}" ] && jq -e '.event == "started"' <<<"$line" >/dev/null 2>&1; then
      started_at=$EPOCHREALTIME
    fi
  done
  return 1
}

reply_error() {
  jq -r 'select(.ok != true) | .error // "no error text"' <<<"$1"
}

recorder_note=""
declare -A span reported xticks client

# One recording by the recorder, named $1 (its folder, time report and log go by that name), with the
# window numbers of the JSON list $2 left out.
record() {
  local name=$1 excluded=$2
  x_before=$(cpu_ticks "$xvfb_pid")
  rm -f "$work/to-recorder" "$work/from-recorder"
  mkfifo "$work/to-recorder" "$work/from-recorder"
  /usr/bin/time -v -o "$work/$name.time" "${pin[@]}" "$recorder" <"$work/to-recorder" >"$work/from-recorder" \
    2>"$work/$name.log" &
  time_pid=$!
  exec 3>"$work/to-recorder" 4<"$work/from-recorder"

  send '{"id":1,"cmd":"list-displays"}'
  await_reply 1 30 || die "the recorder did not answer list-displays (see $work/$name.log)"
  [ -z "$(reply_error "$reply")" ] || die "list-displays failed: $(reply_error "$reply")"
  display_id=$(jq -r '.displays[0].id // empty' <<<"$reply")
  [ -n "$display_id" ] || die "the recorder lists no display on $DISPLAY"

  echo "recording ${seconds}s of $DISPLAY (${width}x${height}) with $recorder, leaving out $excluded ..." >&2
  started_at=""
  send "$(jq -cn --argjson display "$display_id" --arg output "$work/$name" --argjson excluded "$excluded" \
    '{id: 2, cmd: "start", displayId: $display, output: $output, excludeWindowIds: $excluded}')"
  await_reply 2 60 || die "the recorder did not answer start (see $work/$name.log)"
  start_error=$(reply_error "$reply")
  if [ -n "$start_error" ]; then
    if [[ $start_error == *"is not available in this build"* ]]; then
      recorder_note="this muvra-recorder cannot record yet: start answered \"$start_error\""
    else
      recorder_note="start failed: $start_error"
    fi
    echo "record-vs-x11grab: $recorder_note" >&2
  else
    [ -n "$started_at" ] || started_at=$EPOCHREALTIME
    local busy_start busy_stop stop_sent
    busy_start=$(busy_drawn)
    # In the background, so that a signal ends the script at once.
    sleep "$seconds" &
    nap_pid=$!
    wait "$nap_pid"
    busy_stop=$(busy_drawn)
    stop_sent=$EPOCHREALTIME
    send '{"id":3,"cmd":"stop"}'
    await_reply 3 300 || die "the recorder did not answer stop (see $work/$name.log)"
    stop_error=$(reply_error "$reply")
    [ -z "$stop_error" ] || die "stop failed: $stop_error"
    reported[$name]=$(jq -r '.frames' <<<"$reply")
    span[$name]=$(awk -v a="$started_at" -v b="$stop_sent" 'BEGIN { printf "%.3f", b - a }')
    client[$name]=$(busy_rate "$busy_start" "$busy_stop")
  fi
  send '{"id":4,"cmd":"quit"}'
  await_reply 4 30 || true
  exec 3>&- 4<&-
  wait "$time_pid" || true
  time_pid=""
  xticks[$name]=$(($(cpu_ticks "$xvfb_pid") - x_before))
}

# A short recording first, not counted: a fresh X server pays once for its first large shared-memory
# reads (at 3840x2160 the first recording lost some 50 frames in its first second, the next ones
# none), which the X server of a desktop in use has long paid; the measured runs all start warm.
measured_seconds=$seconds
seconds=3
record warm-up '[]'
seconds=$measured_seconds

record recorder '[]'

# The same with a window left out: a still picture of 640x360 over the middle of the busy client, in
# a window of its own (an SDL window of ffmpeg, named "left-out").
if [ -z "$recorder_note" ]; then
  ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i "color=red:size=640x360:rate=10" \
    -f sdl2 -window_x 640 -window_y 360 -window_borderless 1 left-out </dev/null >"$work/left-out.log" 2>&1 &
  left_pid=$!
  wait_until 30 xdotool search --onlyvisible --name '^left-out$' || die "the left-out window did not show (see $work/left-out.log)"
  left_id=$(xdotool search --onlyvisible --name '^left-out$' | head -n 1)
  sleep 1
  record excluding "[$left_id]"
  kill -TERM "$left_pid" 2>/dev/null || true
  wait "$left_pid" 2>/dev/null || true
  left_pid=""
fi

# --- ffmpeg x11grab ------------------------------------------------------------------------------------

echo "recording ${seconds}s of $DISPLAY with ffmpeg x11grab ..." >&2
x_before=$(cpu_ticks "$xvfb_pid")
busy_before=$(busy_drawn)
/usr/bin/time -v -o "$work/ffmpeg.time" "${pin[@]}" ffmpeg -nostdin -hide_banner -loglevel error -f x11grab \
  -framerate $fps -video_size ${width}x${height} -draw_mouse 0 -i "$DISPLAY" -t "$seconds" \
  "${x264_options[@]}" -fps_mode passthrough -an -f mp4 -y "$work/x11grab.mp4" 2>"$work/ffmpeg.log" &
grab_pid=$!
wait "$grab_pid" || die "ffmpeg failed (see $work/ffmpeg.log)"
grab_pid=""
busy_after=$(busy_drawn)
x_ffmpeg=$(($(cpu_ticks "$xvfb_pid") - x_before))

# --- the table -----------------------------------------------------------------------------------------

# One line of the table: name, video, recorded seconds, frames the process reported ("-" for none), X
# server CPU ticks, the busy client's frames a second, the /usr/bin/time report.
row() {
  local name=$1 video=$2 span=$3 reported=$4 xticks=$5 client=$6 report=$7 cpu rss
  read -r cpu rss < <(time_report "$report")
  awk -v n="$name" -v k="$(count_frames "$video")" -v s="$span" -v f=$fps -v r="$reported" -v c="$cpu" \
    -v m="$rss" -v x="$xticks" -v t="$ticks_per_second" -v b="$(mean_rate "$video")" -v d="$client" \
    -v u="$(count_new "$video")" \
    'BEGIN { o = int(s * f + 0.5); printf "%-16s %6d / %-6d %6.1f%% %9s %7.1f %10.3f %9.1f %10.3f %7.2f %7s\n",
      n, k, o, 100 * k / o, r, u / s, c / s, m / 1024, x / t / s, b, d }'
}

echo
cores="all cores"
[ -z "${BENCH_CORES:-}" ] || cores="cores $BENCH_CORES"
echo "${seconds}s of a busy ${width}x${height} display at $fps frames a second, libx264 veryfast, $(awk -v r="$bit_rate" 'BEGIN { printf "%g", r / 1e6 }') Mbit/s, on $cores"
printf '%-16s %15s %7s %9s %7s %10s %9s %10s %7s %7s\n' "" "kept / offered" "kept" "reported" "new/s" \
  "CPU s/s" "peak MiB" "X CPU s/s" "Mbit/s" "drawn/s"
ours=""
if [ -z "$recorder_note" ]; then
  for name in recorder excluding; do
    [ -s "$work/$name/screen.mp4" ] || die "the recorder wrote no screen.mp4 (see $work/$name.log)"
  done
  ours=$(row muvra-recorder "$work/recorder/screen.mp4" "${span[recorder]}" "${reported[recorder]}" \
    "${xticks[recorder]}" "${client[recorder]}" "$work/recorder.time")
  echo "$ours"
  row "  one left out" "$work/excluding/screen.mp4" "${span[excluding]}" "${reported[excluding]}" \
    "${xticks[excluding]}" "${client[excluding]}" "$work/excluding.time"
else
  printf '%-16s %s\n' muvra-recorder "n/a: $recorder_note"
fi
theirs=$(row "ffmpeg x11grab" "$work/x11grab.mp4" "$seconds" - "$x_ffmpeg" \
  "$(busy_rate "$busy_before" "$busy_after")" "$work/ffmpeg.time")
echo "$theirs"
# The two that the goal compares, side by side: new pictures a second and CPU per recorded second.
if [ -n "$ours" ]; then
  awk -v a="$ours" -v b="$theirs" 'BEGIN { n = split(a, x, " "); m = split(b, y, " ")
    printf "recorder against x11grab: %.1f / %.1f new/s (%.2fx), %.3f / %.3f CPU s/s (%.2fx)\n",
      x[n - 5], y[m - 5], x[n - 5] / y[m - 5], x[n - 4], y[m - 4], x[n - 4] / y[m - 4] }'
fi
cat <<EOF
kept: frames in the video (ffprobe -count_frames); offered: $fps a second over the span captured;
reported: the recorder's own "frames"; new/s: frames a second that differ from the one before, that is
the display's own pictures kept (a frame per tick repeats some and misses others); CPU s/s: user + sys
time of the process over its whole life per second recorded; peak MiB: its maximum resident set; X CPU
s/s: the X server's CPU time during the run per second recorded; drawn/s: the frames the busy client
drew a second during the run (below $fps the display itself changed less often than the capture could
look); the last line sets the recorder's new/s and CPU s/s against x11grab's.
EOF
[ -z "$recorder_note" ] || exit 2
