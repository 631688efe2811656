#!/usr/bin/env bash
# Playback in the program's own WebKitGTK window, as shipped (the program picks its compositing
# mode itself; nothing is forced from here), on a virtual X server of its own: for each clip, with
# the statistics panel closed and then open, RUNS times over, a sender streams through the
# program, the approval prompt is clicked as a person would, and vistrel-bench-frame-counter reads
# the clip's frame counter off the screen every 5 ms. Prints the figures (playback.mjs figures:
# from the click to the first picture, frames of the first 3 s never shown, the steady part) with
# the machine's load at the start of each run, and the CPU of the web process and of the X server.
# The program runs through all the runs: only the first run meets an engine that has never
# decoded. Runs inside a network namespace (playback.sh starts it there).
#
#   native_playback.sh BUILD WORK SECONDS RUNS CLIP...   (each CLIP as FILE:WIDTHxHEIGHT:KEY)
#
# Bounded: every wait polls with a deadline; the program and the X server end with the script.
set -euo pipefail
build=$1 work=$2 seconds=$3 runs=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
fps=30
[ -n "${VISTREL_NETNS:-}" ] || { echo "native_playback.sh runs inside run-in-netns only" >&2; exit 2; }

home=$work/native
export LOCALAPPDATA=$home/local XDG_RUNTIME_DIR=$home/run TEMP=$home/temp
mkdir -p "$XDG_RUNTIME_DIR" "$TEMP"
chmod 700 "$XDG_RUNTIME_DIR"
log=$LOCALAPPDATA/Vistrel/receiver.log
program="" xserver="" sending="" counting=""
trap 'for p in $counting $sending $program $xserver; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT

fail() { echo "native_playback: $*" >&2; [ -f "$log" ] && tail -n 30 "$log" >&2; exit 1; }
poll() {  # poll SECONDS WHAT COMMAND...
    local tenths=$(($1 * 10)) what=$2
    shift 2
    for _ in $(seq 1 "$tenths"); do "$@" && return 0; sleep 0.1; done
    fail "$what"
}
log_has_connection() { grep -q "Player event=websocket-open" "$log" 2>/dev/null; }
log_count() { grep -c -- "$1" "$log" 2>/dev/null || true; }
more_in_log() { [ "$(log_count "$1")" -gt "$2" ]; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Centre "X Y" of the pixels of COLOUR in IMAGE.
centre_of() {
    convert "$1" -fuzz 3% -fill black +opaque "$2" -fill white -opaque "$2" -trim -format '%[fx:page.x+w/2] %[fx:page.y+h/2]\n' info:
}

display_number=$((50 + RANDOM % 200))
export DISPLAY=:$display_number
Xvfb "$DISPLAY" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 & xserver=$!
poll 10 "the X server did not start" xdpyinfo -display "$DISPLAY" >/dev/null 2>&1

app=$home/app
mkdir -p "$app"
cp "$build/vistrel-receiver" "$app/"
cp -r "$build/assets" "$app/"
"$app/vistrel-receiver" >"$work/program.out" 2>&1 & program=$!
poll 30 "no page connection" log_has_connection
window=""
find_window() { window=$(xdotool search --onlyvisible --name '^Tavrin$' 2>/dev/null | head -n 1); [ -n "$window" ]; }
poll 20 "no visible window" find_window
grep -m1 "compositing" "$work/program.out" || true
eval "$(xdotool getwindowgeometry --shell "$window")"  # X Y WIDTH HEIGHT
web=$(ps --ppid "$program" -o pid=,comm= | awk '/WebKitWebProces/ { print $1; exit }')
[ -n "$web" ] || fail "no web process"
sleep 2

for run in $(seq 1 "$runs"); do
for clip_spec in "$@"; do
    IFS=: read -r clip size key <<<"$clip_spec"
    video_width=${size%x*} video_height=${size#*x}
    # Where the page shows the canvas: the whole frame, as large as the window allows, centred.
    read -r left top shown_width shown_height < <(awk -v W="$WIDTH" -v H="$HEIGHT" -v w="$video_width" -v h="$video_height" \
        -v X="$X" -v Y="$Y" 'BEGIN { if (W / H > w / h) { sh = H; sw = H * w / h } else { sw = W; sh = W * h / w }
        printf "%.1f %.1f %.1f %.1f\n", X + (W - sw) / 2, Y + (H - sh) / 2, sw, sh }')
    row=$(awk -v t="$top" -v h="$shown_height" 'BEGIN { printf "%d", t + h * (1 - 24 / 1080) }')
    step=$(awk -v w="$shown_width" 'BEGIN { printf "%.3f", w * 0.4 / 16 }')
    for panel in closed open; do
        load=$(cut -d' ' -f1-3 /proc/loadavg)
        approvals=$(log_count "Waiting for user approval")
        frames_drawn=$(log_count "Player event=first-frame-rendered")
        sender_log=$work/sender-$key-$panel.txt
        "$build/vistrel-sender" --host 192.168.1.20 --file "$clip" --fps "$fps" --duration "$seconds" --device-name bench 2>&1 |
            node "$here/playback.mjs" stamp >"$sender_log" & sending=$!
        poll 20 "no approval request" more_in_log "Waiting for user approval" "$approvals"
        sleep 1
        import -window root "$work/approval.png"
        read -r ax ay < <(centre_of "$work/approval.png" '#2563eb')
        "$build/vistrel-bench-frame-counter" --x "${left%.*}" --y "$row" --step "$step" --seconds $((seconds + 8)) \
            >"$work/sightings-$key-$panel.txt" & counting=$!
        clicked=$(date +%s%3N)  # just before the click: the first picture's delay reads a little long
        xdotool mousemove "${ax%.*}" "${ay%.*}" click 1
        poll 20 "no frame drawn" more_in_log "Player event=first-frame-rendered" "$frames_drawn"
        web_before=$(cpu_ticks "$web") x_before=$(cpu_ticks "$xserver") started=$(date +%s%N)
        if [ "$panel" = open ]; then
            # Keyboard navigation from a click on the picture: the statistics button is the next control.
            xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
            sleep 0.3
            xdotool key Tab
            sleep 0.3
            xdotool key Return
            xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
        fi
        wait "$sending" || true
        sending=""
        web_after=$(cpu_ticks "$web") x_after=$(cpu_ticks "$xserver") ended=$(date +%s%N)
        wait "$counting" || true
        counting=""
        cpu="$(awk -v a="$web_before" -v b="$web_after" -v c="$x_before" -v d="$x_after" -v s="$started" -v e="$ended" \
            'BEGIN { t = (e - s) / 1e9; printf "web process %.0f %% CPU, Xvfb %.0f %%", (b - a) / t, (d - c) / t }')"
        node "$here/playback.mjs" figures --sightings "$work/sightings-$key-$panel.txt" --sender-log "$sender_log" \
            --fps "$fps" --frames $((fps * seconds)) --key "native_${key}_${panel}_run${run}" --click-at "$clicked" \
            --label "run $run at load $load, native window, $size, statistics panel $panel; $cpu"
        echo "figure native_${key}_${panel}_run${run}_web_cpu_percent=$(awk -v a="$web_before" -v b="$web_after" -v s="$started" -v e="$ended" 'BEGIN { printf "%.0f", (b - a) / ((e - s) / 1e9) }')"
        sleep 3
    done
done
done
