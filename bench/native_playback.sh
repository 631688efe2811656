#!/usr/bin/env bash
# Playback in the program's own WebKitGTK window, as shipped (the program picks its compositing
# mode itself; nothing is forced from here), on a virtual X server of its own: for each clip, with
# the statistics panel closed and then open, RUNS times over, a sender streams through the
# program, the approval prompt is clicked as a person would, and vistrel-bench-frame-counter reads
# the clip's frame counter off the screen every 5 ms. Prints the figures (playback.mjs figures:
# from the click to the first picture, frames of the first 3 s never shown, the steady part) with
# the machine's load at the start of each run, and the CPU of the web process and of the X server.
# After each clip's two runs, the peer: ffplay with its lowest-delay settings in the window's place
# and size, fed the same clip over loopback at the same pace by pace_h264.mjs (an access-unit
# delimiter after each frame), its counter read the same way, so each run holds both players.
# The program runs through all the runs: only the first run meets an engine that has never
# decoded. Then the AirPlay path, measured the same way in the same window. Runs inside a network
# namespace (playback.sh starts it there).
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
program="" xserver="" sending="" counting="" ffplayer=""
trap 'for p in $counting $sending $ffplayer $program $xserver; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT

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
child_of_program() { ps --ppid "$program" -o pid=,comm= | awk -v c="$1" '$2 == c { print $1; exit }'; }
visible_window() { found_window=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1); [ -n "$found_window" ]; }
# Centre "X Y" of the pixels of COLOUR in IMAGE.
centre_of() {
    convert "$1" -fuzz 3% -fill black +opaque "$2" -fill white -opaque "$2" -trim -format '%[fx:page.x+w/2] %[fx:page.y+h/2]\n' info:
}

# counter_place WINDOW WIDTHxHEIGHT: "LEFT ROW STEP" of the frame counter in the window, which shows
# the whole frame as large as it can, centred. Its own geometry variables: the native runs keep
# the program window's for their clicks.
counter_place() {
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$1")"
    counter_place_at "$X" "$Y" "$WIDTH" "$HEIGHT" "$2"
}
# counter_place_at X Y WIDTH HEIGHT WIDTHxHEIGHT: the same for a window of that geometry.
counter_place_at() {
    awk -v X="$1" -v Y="$2" -v W="$3" -v H="$4" -v w="${5%x*}" -v h="${5#*x}" \
        'BEGIN { s = (W / w < H / h) ? W / w : H / h; t = Y + (H - h * s) / 2
        printf "%d %d %.3f\n", X + (W - w * s) / 2, t + h * s * (1 - 24 / 1080), w * s * 0.4 / 16 }'
}

# begin_run KEY SENDER...: notes the load, starts SENDER with its lines stamped into the run's log
# and waits for the approval request it makes.
begin_run() {
    local approvals
    run_key=$1
    shift
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    sender_log=$work/sender-$run_key.txt sightings=$work/sightings-$run_key.txt
    approvals=$(log_count "Waiting for user approval")
    "$@" 2>&1 | node "$here/playback.mjs" stamp >"$sender_log" & sending=$!
    poll 20 "no approval request ($run_key)" more_in_log "Waiting for user approval" "$approvals"
}

# count_frames LEFT ROW STEP: reads the counter off the screen in the background; 8 s past the clip
# because a loaded machine shows its last frames that much later.
count_frames() {
    "$build/vistrel-bench-frame-counter" --x "$1" --y "$2" --step "$3" --seconds $((seconds + 8)) >"$sightings" & counting=$!
}

# click_allow: clicks the prompt's allow button once the page shows it (a busy machine may draw the
# prompt a while after the request). The time is taken just before the click: the first picture's
# delay reads a little long.
click_allow() {
    local ax="" ay=""
    xdotool mousemove 0 0  # off the button: the last click left it there, in its hover colour
    for _ in $(seq 1 40); do
        import -window root "$work/approval.png"
        read -r ax ay < <(centre_of "$work/approval.png" '#2563eb' 2>/dev/null) || true
        [[ $ax =~ ^[0-9] ]] && break
        sleep 0.25
    done
    [[ $ax =~ ^[0-9] ]] || fail "no approval prompt on the screen"
    clicked=$(date +%s%3N)
    xdotool mousemove "${ax%.*}" "${ay%.*}" click 1
}

# measure_cpu PID: the CPU of PID and of the X server is counted from here to the sender's end.
measure_cpu() {
    [ -n "$1" ] || fail "no process to measure ($run_key)"
    measured=$1 cpu_before=$(cpu_ticks "$1") x_before=$(cpu_ticks "$xserver") started=$(date +%s%N)
}

# cpu_share TICKS_BEFORE TICKS_AFTER: percent of a core from $started to $ended.
cpu_share() { awk -v a="$1" -v b="$2" -v s="$started" -v e="$ended" 'BEGIN { printf "%.0f", (b - a) / ((e - s) / 1e9) }'; }

# finish_run WHAT NAME LABEL: waits for the sender and the counter, then prints the run's figures
# with the CPU shares (the measured process shown as WHAT, its figure as NAME).
finish_run() {
    local what=$1 name=$2 label=$3 cpu_after x_after share
    wait "$sending" || true
    sending=""
    cpu_after=$(cpu_ticks "$measured") x_after=$(cpu_ticks "$xserver") ended=$(date +%s%N)
    wait "$counting" || true
    counting=""
    share=$(cpu_share "$cpu_before" "$cpu_after")
    node "$here/playback.mjs" figures --sightings "$sightings" --sender-log "$sender_log" \
        --fps "$fps" --frames $((fps * seconds)) --key "$run_key" --click-at "$clicked" \
        --label "run $run at load $load, $label; $what $share % CPU, Xvfb $(cpu_share "$x_before" "$x_after") %"
    echo "figure ${run_key}_${name}_cpu_percent=$share"
    sleep 3
}

# ffplay_run CLIP SIZE KEY: the peer player in the same place and size as the program's window,
# fed the clip over loopback at the same pace (pace_h264.mjs), with its lowest-delay settings;
# the counter is read off the screen as for the program. The counter starts before the first
# frame is written, so every frame ffplay shows is seen.
ffplay_run() {
    local clip=$1 size=$2 key=$3 port left row step
    run_key=ffplay_${key}_run${run}
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    sender_log=$work/sender-$run_key.txt sightings=$work/sightings-$run_key.txt
    port=$((20000 + RANDOM % 20000))
    ffplay -hide_banner -loglevel error -nostats -flags low_delay -framedrop -probesize 32 -analyzeduration 0 \
        -sync ext -f h264 -framerate "$fps" -vf setpts=0 -an -autoexit -noborder -alwaysontop \
        -left "$X" -top "$Y" -x "$WIDTH" -y "$HEIGHT" -window_title ffplay-bench \
        "tcp://127.0.0.1:$port?listen=1" >"$work/ffplay-$run_key.txt" 2>&1 & ffplayer=$!
    read -r left row step < <(counter_place_at "$X" "$Y" "$WIDTH" "$HEIGHT" "$size")
    count_frames "$left" "$row" "$step"
    clicked=$(date +%s%3N)
    node "$here/pace_h264.mjs" --clip "$clip" --port "$port" --fps "$fps" --seconds "$seconds" 2>&1 \
        | node "$here/playback.mjs" stamp >"$sender_log" & sending=$!
    poll 20 "no ffplay window" visible_window '^ffplay-bench$'
    measure_cpu "$ffplayer"
    finish_run ffplay ffplay "ffplay in the window's place, $size (first picture from the first write)"
    kill "$ffplayer" 2>/dev/null || true
    wait "$ffplayer" 2>/dev/null || true
    ffplayer=""
}

display_number=$((50 + RANDOM % 200))
export DISPLAY=:$display_number
Xvfb "$DISPLAY" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 & xserver=$!
poll 10 "the X server did not start" xdpyinfo -display "$DISPLAY" >/dev/null 2>&1

# The AirPlay path needs the client's FairPlay step ($VISTREL_PLAYFAIR_LIBRARY) and the AirPlay
# server beside the program (the build folder's airplay-runtime); left out without them.
airplay=""
if [ -n "${VISTREL_PLAYFAIR_LIBRARY:-}" ] && [ -x "$build/airplay-runtime/bin/uxplay" ]; then
    airplay=yes
else
    echo "AirPlay path left out: no \$VISTREL_PLAYFAIR_LIBRARY or no $build/airplay-runtime"
fi

app=$home/app
mkdir -p "$app"
cp "$build/vistrel-receiver" "$app/"
cp -r "$build/assets" "$app/"
[ -z "$airplay" ] || ln -s "$build/airplay-runtime" "$app/airplay-runtime"
"$app/vistrel-receiver" >"$work/program.out" 2>&1 & program=$!
poll 30 "no page connection" log_has_connection
poll 20 "no visible window" visible_window '^Tavrin$'
window=$found_window
grep -m1 "compositing" "$work/program.out" || true
eval "$(xdotool getwindowgeometry --shell "$window")"  # X Y WIDTH HEIGHT
web=$(child_of_program WebKitWebProces)
[ -n "$web" ] || fail "no web process"
sleep 2

for run in $(seq 1 "$runs"); do
for clip_arg in "$@"; do
    IFS=: read -r clip size key <<<"$clip_arg"
    read -r left row step < <(counter_place "$window" "$size")
    for panel in closed open; do
        frames_drawn=$(log_count "Player event=first-frame-rendered")
        begin_run "native_${key}_${panel}_run${run}" \
            "$build/vistrel-sender" --host 192.168.1.20 --file "$clip" --fps "$fps" --duration "$seconds" --device-name bench
        count_frames "$left" "$row" "$step"
        click_allow
        poll 20 "no frame drawn" more_in_log "Player event=first-frame-rendered" "$frames_drawn"
        measure_cpu "$web"
        if [ "$panel" = open ]; then
            # Keyboard navigation from a click on the picture: the statistics button is the next control.
            xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
            sleep 0.3
            xdotool key Tab
            sleep 0.3
            xdotool key Return
            xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
        fi
        finish_run "web process" web "native window, $size, statistics panel $panel"
    done
    ffplay_run "$clip" "$size" "$key"
done
done

# The AirPlay path after all the page's runs, the order it was first measured in: page runs after
# an AirPlay session have never been tried. The server shows nothing itself: the iPad's picture is
# read off the program's window, as a sender's is.
[ -n "$airplay" ] || exit 0
for run in $(seq 1 "$runs"); do
for clip_arg in "$@"; do
    IFS=: read -r clip size key <<<"$clip_arg"
    read -r left row step < <(counter_place "$window" "$size")
    frames_drawn=$(log_count "Player event=first-frame-rendered")
    begin_run "airplay_${key}_run${run}" \
        python3 "$here/../tests/airplay/airplay_client.py" 192.168.1.20 47001 bench iPad13,18 AA:BB:CC:DD:EE:B0 50 \
        --playfair "$VISTREL_PLAYFAIR_LIBRARY" --stream "$clip" --fps "$fps" --seconds "$seconds"
    count_frames "$left" "$row" "$step"
    click_allow
    poll 20 "no AirPlay frame drawn" more_in_log "Player event=first-frame-rendered" "$frames_drawn"
    measure_cpu "$web"
    finish_run "web process" web "native window, AirPlay, $size"
done
done
