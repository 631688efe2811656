#!/usr/bin/env bash
# How the whole program ends when something is still going on:
#  1. a termination request while a page call waits on a slow `nmcli` (the network dialog):
#     the program ends at once with status 0, the call is cut off, nothing crashes;
#  2. the X display goes away: the loss is logged as the event loop's error, the stop sequence
#     runs (the AirPlay server is stopped) and the status is non-zero.
# Each case runs the program on an Xvfb of its own, started and ended here by its process id.
# Runs inside its own network namespace (run-in-netns).
#   exit_test.sh RECEIVER NETWORK_DOUBLE FAKE_UXPLAY
set -euo pipefail
built_receiver=$1
network_double=$2
fake_uxplay=$3
source "$(dirname "$0")/program_env.sh"
program="" xvfb="" leftovers=()
cleanup() {
  local pid
  for pid in "$program" "$xvfb" "${leftovers[@]}"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
crash_log=$data/native-crash.log
failure_files+=("$crash_log")

# The program laid out as shipped, with the idle AirPlay stand-in as its server.
lay_out_app "$built_receiver" "$fake_uxplay"

# A slow nmcli: each of the network status's four queries answers after 13 s (within the
# program's 15 s limit), so the network dialog's call takes close to a minute in all.
mkdir -p "$work/bin"
ln -s "$(realpath "$network_double")" "$work/bin/nmcli"
devices='GENERAL.DEVICE:wlan0\nGENERAL.TYPE:wifi\nGENERAL.STATE:100 (connected)\nGENERAL.CONNECTION:Office\nGENERAL.CON-UUID:u-1\nIP4.ADDRESS[1]:192.168.1.20/24\nIP4.GATEWAY:192.168.1.1\nWIFI-PROPERTIES.AP:yes\n\nGENERAL.DEVICE:wlan1\nGENERAL.TYPE:wifi\nGENERAL.STATE:30 (disconnected)\nGENERAL.CONNECTION:\nGENERAL.CON-UUID:\nIP4.GATEWAY:\nWIFI-PROPERTIES.AP:yes\n'
cat >"$work/nmcli-scenario.json" <<SCENARIO
{"rules": [
  {"tool": "nmcli", "equal": ["CONNECTIVITY"], "sleep_ms": 13000, "stdout": "full\n"},
  {"tool": "nmcli", "equal": ["device", "show"], "sleep_ms": 13000, "stdout": "$devices"},
  {"tool": "nmcli", "equal": ["uuid", "u-1"], "sleep_ms": 13000,
   "stdout": "802-11-wireless.ssid:Office\n802-11-wireless.mode:infrastructure\n"},
  {"tool": "nmcli", "equal": ["id", "Hotspot"], "sleep_ms": 13000, "exit": 10}
]}
SCENARIO
export NETWORK_DOUBLE_SCENARIO=$work/nmcli-scenario.json NETWORK_DOUBLE_LOG=$work/nmcli-runs.jsonl
export PATH=$work/bin:$PATH

start_display() {
  rm -f "$work/display"
  Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" & xvfb=$!
  poll "no X display" test -s "$work/display"
  export DISPLAY=:$(head -n 1 "$work/display")
}
stop_display() { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; xvfb=""; }
# A process that has ended but is not yet reaped (Z), or is being reaped (X), counts as gone.
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}
# Waits up to 30 s for the program to end; sets `status`.
wait_for_exit() {
  for _ in $(seq 1 300); do alive "$program" || break; sleep 0.1; done
  alive "$program" && fail "$1"
  set +e
  wait "$program"; status=$?
  set -e
  program=""
}
no_crash() {
  if [ -f "$crash_log" ] && grep -q "Fatal signal" "$crash_log"; then fail "crash report written"; fi
}

# ---- 1. Termination while a page call waits on nmcli ----------------------------------------
start_display
"$receiver" & program=$!
wait_for_log "Player event=websocket-open"
window=""
find_window() { window=$(xdotool search --onlyvisible --name '^Tavrin$' 2>/dev/null | head -n 1); [ -n "$window" ]; }
poll "no visible window" find_window
xdotool windowfocus --sync "$window"
sleep 2  # the page asks for the settings once the bridge is ready; let it paint
# Quality, name, save, self-check, then the network button: it opens the network dialog, which
# asks for the network status.
for _ in 1 2 3 4 5; do xdotool key --window "$window" Tab; sleep 0.3; done
xdotool key --window "$window" Return
poll "the network dialog did not ask nmcli" test -s "$NETWORK_DOUBLE_LOG"
leftovers+=("$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$NETWORK_DOUBLE_LOG" | head -n 1)")

kill -TERM "$program"
wait_for_exit "the program waits for the page call to end"
[ "$status" -eq 0 ] || fail "exit status $status after a termination request during a page call"
no_crash
log_has "Shutting down receiver" || fail "receiver not stopped"
log_has "A page call is still running" || fail "the running page call went unmentioned"
tail -n 1 "$log" | grep -q "Application main finished" || fail "stop sequence did not finish last"
stop_display

# ---- 2. The X display goes away -------------------------------------------------------------
rm -f "$log" "$FAKE_UXPLAY_RECORD"
start_display
"$receiver" & program=$!
wait_for_log "Player event=websocket-open"
poll "the AirPlay server did not start" test -s "$FAKE_UXPLAY_RECORD"
uxplay=$(sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$FAKE_UXPLAY_RECORD" | head -n 1)
[ -n "$uxplay" ] || fail "no AirPlay server process id"
leftovers+=("$uxplay")

stop_display
wait_for_exit "the program went on without its display"
[ "$status" -ne 0 ] || fail "status 0 after losing the display"
no_crash
log_has "WebView runtime exited with an error" || fail "the event loop's error was not logged"
log_has "Lost the connection to the X display" || fail "no cause logged for the lost display"
log_has "Shutting down receiver" || fail "receiver not stopped"
airplay_gone() { ! alive "$uxplay"; }
poll "the AirPlay server outlived the program" airplay_gone
# (The AirPlay supervisor may still log the server's end after this line.)
log_has "Application main finished" || fail "stop sequence did not finish"
echo "exit test passed"
