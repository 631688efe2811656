#!/usr/bin/env bash
# Playback in the program's own WebKitGTK window, as shipped (the program picks its compositing
# mode itself; nothing is forced from here), on a virtual X server of its own: for each clip, with
# the statistics panel closed and then open, a sender streams through the program, the approval
# prompt is clicked as a person would, and vistrel-bench-frame-counter reads the clip's frame
# counter off the screen every 5 ms. Prints the figures (playback.mjs figures) and the CPU of the
# web process and of the X server. Runs inside a network namespace (run.sh starts it there).
#
#   native_playback.sh BUILD WORK SECONDS CLIP...        (each CLIP as FILE:WIDTHxHEIGHT:KEY)
#
# Bounded: every wait polls with a deadline; the program and the X server end with the script.
set -euo pipefail
build=$1 work=$2 seconds=$3
shift 3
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

# finish_run PID WHAT SIGHTINGS SENDER_LOG KEY LABEL: waits for the sender and the counter, then
# prints the run's figures with the CPU of PID (shown as WHAT) and of Xvfb since $started
# ($cpu_before, $x_before); leaves PID's share in run_cpu_percent.
finish_run() {
    local pid=$1 what=$2 sightings=$3 sender_log=$4 key=$5 label=$6 cpu_after x_after ended cpu
    wait "$sending" || true
    sending=""
    cpu_after=$(cpu_ticks "$pid") x_after=$(cpu_ticks "$xserver") ended=$(date +%s%N)
    wait "$counting" || true
    counting=""
    cpu="$(awk -v w="$what" -v a="$cpu_before" -v b="$cpu_after" -v c="$x_before" -v d="$x_after" -v s="$started" -v e="$ended" \
        'BEGIN { t = (e - s) / 1e9; printf "%s %.0f %% CPU, Xvfb %.0f %%", w, (b - a) / t, (d - c) / t }')"
    node "$here/playback.mjs" figures --sightings "$sightings" --sender-log "$sender_log" \
        --fps "$fps" --frames $((fps * seconds)) --key "$key" --label "$label; $cpu"
    run_cpu_percent=$(awk -v a="$cpu_before" -v b="$cpu_after" -v s="$started" -v e="$ended" 'BEGIN { printf "%.0f", (b - a) / ((e - s) / 1e9) }')
}

# click_allow: clicks the approval prompt's allow button once the page shows it (a busy machine
# may draw the prompt a while after the request).
click_allow() {
    local ax="" ay=""
    for _ in $(seq 1 40); do
        import -window root "$work/approval.png"
        read -r ax ay < <(centre_of "$work/approval.png" '#2563eb' 2>/dev/null) || true
        [[ $ax =~ ^[0-9] ]] && break
        sleep 0.25
    done
    [[ $ax =~ ^[0-9] ]] || fail "no approval prompt on the screen"
    xdotool mousemove "${ax%.*}" "${ay%.*}" click 1
}

display_number=$((50 + RANDOM % 200))
export DISPLAY=:$display_number
Xvfb "$DISPLAY" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 & xserver=$!
poll 10 "the X server did not start" xdpyinfo -display "$DISPLAY" >/dev/null 2>&1

app=$home/app
mkdir -p "$app"
cp "$build/vistrel-receiver" "$app/"
cp -r "$build/assets" "$app/"
# The AirPlay server beside the program, for the AirPlay half below.
if [ -n "${VISTREL_PLAYFAIR_LIBRARY:-}" ] && [ -x "$build/airplay-runtime/bin/uxplay" ]; then
    ln -s "$build/airplay-runtime" "$app/airplay-runtime"
fi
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
        approvals=$(log_count "Waiting for user approval")
        frames_drawn=$(log_count "Player event=first-frame-rendered")
        sender_log=$work/sender-$key-$panel.txt
        "$build/vistrel-sender" --host 192.168.1.20 --file "$clip" --fps "$fps" --duration "$seconds" --device-name bench 2>&1 |
            node "$here/playback.mjs" stamp >"$sender_log" & sending=$!
        poll 20 "no approval request" more_in_log "Waiting for user approval" "$approvals"
        "$build/vistrel-bench-frame-counter" --x "${left%.*}" --y "$row" --step "$step" --seconds $((seconds + 8)) \
            >"$work/sightings-$key-$panel.txt" & counting=$!
        click_allow
        poll 20 "no frame drawn" more_in_log "Player event=first-frame-rendered" "$frames_drawn"
        cpu_before=$(cpu_ticks "$web") x_before=$(cpu_ticks "$xserver") started=$(date +%s%N)
        if [ "$panel" = open ]; then
            # Keyboard navigation from a click on the picture: the statistics button is the next control.
            xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
            sleep 0.3
            xdotool key Tab
            sleep 0.3
            xdotool key Return
            xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
        fi
        finish_run "$web" "web process" "$work/sightings-$key-$panel.txt" "$sender_log" "native_${key}_${panel}" \
            "native window, $size, statistics panel $panel"
        echo "figure native_${key}_${panel}_web_cpu_percent=$run_cpu_percent"
        sleep 3
    done
done

# The AirPlay path in the same run, measured the same way: the scripted AirPlay client
# (tests/airplay/airplay_client.py) streams the same clips at the same rate through the real AirPlay
# server beside the program (the build folder's airplay-runtime), which shows them in a window of
# its own; the approval is clicked on the page and the counter read off the server's window. Left
# out without $VISTREL_PLAYFAIR_LIBRARY (the client's FairPlay step) or without the runtime.
if [ -n "${VISTREL_PLAYFAIR_LIBRARY:-}" ] && [ -x "$build/airplay-runtime/bin/uxplay" ]; then
    name=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["receiverName"])' "$LOCALAPPDATA/Vistrel/settings.json")
    server_window=""
    find_server_window() { server_window=$(xdotool search --onlyvisible --name "^$name\$" 2>/dev/null | head -n 1); [ -n "$server_window" ]; }
    for clip_spec in "$@"; do
        IFS=: read -r clip size key <<<"$clip_spec"
        video_width=${size%x*} video_height=${size#*x}
        approvals=$(log_count "Waiting for user approval")
        sender_log=$work/airplay-$key.txt
        python3 "$here/../tests/airplay/airplay_client.py" 192.168.1.20 47001 bench iPad13,18 AA:BB:CC:DD:EE:B0 50 \
            --playfair "$VISTREL_PLAYFAIR_LIBRARY" --stream "$clip" --fps "$fps" --seconds "$seconds" 2>&1 |
            node "$here/playback.mjs" stamp >"$sender_log" & sending=$!
        poll 20 "no AirPlay approval request" more_in_log "Waiting for user approval" "$approvals"
        click_allow
        # The server opens its window with the first decoded frame: the first 2 s are not counted anyway.
        poll 20 "no AirPlay video window" find_server_window
        eval "$(xdotool getwindowgeometry --shell "$server_window")"  # X Y WIDTH HEIGHT
        read -r left row step < <(awk -v W="$WIDTH" -v H="$HEIGHT" -v w="$video_width" -v h="$video_height" -v X="$X" -v Y="$Y" \
            'BEGIN { s = (W / w < H / h) ? W / w : H / h; l = X + (W - w * s) / 2; t = Y + (H - h * s) / 2
            printf "%d %d %.3f\n", l, t + h * s * (1 - 24 / 1080), w * s * 0.4 / 16 }')
        "$build/vistrel-bench-frame-counter" --x "$left" --y "$row" --step "$step" --seconds "$seconds" \
            >"$work/sightings-airplay-$key.txt" & counting=$!
        server=$(ps --ppid "$program" -o pid=,comm= | awk '$2 == "uxplay" { print $1; exit }')
        cpu_before=$(cpu_ticks "$server") x_before=$(cpu_ticks "$xserver") started=$(date +%s%N)
        finish_run "$server" "AirPlay server" "$work/sightings-airplay-$key.txt" "$sender_log" "airplay_${key}" \
            "AirPlay server's window, $size"
        sleep 3
    done
fi
