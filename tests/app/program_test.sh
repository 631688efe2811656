#!/usr/bin/env bash
# The whole program as a user starts it: first start writes settings.json, a second start while
# the first runs exits at once (and brings a window started into the tray forward), the page
# reaches the window and no other program, and a termination request runs the stop sequence and
# ends with status 0. Runs inside its own network namespace (run-in-netns) and on a virtual X
# server (xvfb-run).
#   program_test.sh RECEIVER ARTIFACT_DIR CLOSE_WINDOW_TOOL
set -euo pipefail
receiver=$1
artifacts=$2
close_window=$3
source "$(dirname "$0")/program_env.sh"
trap 'kill "${first:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$artifacts"

"$receiver" & first=$!
wait_for_log "Video server listening on 45880"
wait_for_log "Player event=websocket-open"

# settings.json on a first start: six members in order, CR LF, no final line break.
settings=$(cat "$data/settings.json")
[[ "$settings" =~ ^\{$'\r\n'\ \ \"quality\":\ \"auto\",$'\r\n'\ \ \"machineId\":\ \"[0-9a-f-]{36}\",$'\r\n'\ \ \"receiverName\":\ \"Tavrin\ -\ [^\"]+\",$'\r\n'\ \ \"minimizeToTray\":\ true,$'\r\n'\ \ \"startWithWindows\":\ false,$'\r\n'\ \ \"notificationSound\":\ true$'\r\n'\}$ ]] \
  || fail "settings.json: $settings"
[ -f "$data/native-crash.log" ] || fail "no crash log"
# ps, top and pgrep show the executable's name (cut to 15 bytes), not a thread's.
shown=$(cat "/proc/$first/comm")
[ "$shown" = "$(basename "$receiver" | cut -c 1-15)" ] || fail "the process shows as $shown"

# A second start leaves at once with status 0.
set +e
"$receiver"; second=$?
set -e
[ "$second" -eq 0 ] || fail "second instance exited $second"
grep -q "Another Vistrel receiver instance is already running" "$log" || fail "no second-instance line"

# The page came to the window (it connected to the hub above) with the secret in its address;
# another program, without it, gets neither the page nor the logo.
for target in / /index.html /brand-logo.png; do
  code=$(curl -s -o "$work/refused" -w '%{http_code}' "http://127.0.0.1:45881$target")
  [ "$code" = 403 ] || fail "$target without the window's secret: HTTP $code"
  if grep -q 'Tavrin' "$work/refused"; then fail "$target without the window's secret: the page"; fi
done

sleep 1
import -window root "$artifacts/welcome.png" 2>/dev/null && echo "screenshot: $artifacts/welcome.png"

# The close button with "minimizeToTray" on (the default) only hides the window.
"$close_window" "$(xdotool search --onlyvisible --name '^Tavrin$' | head -n 1)"
sleep 1
[ -z "$(xdotool search --onlyvisible --name '^Tavrin$' 2>/dev/null || true)" ] || fail "window still visible after close"
kill -0 "$first" 2>/dev/null || fail "program ended on the close button with minimizeToTray on"

kill -TERM "$first"
set +e
wait "$first"; status=$?
set -e
first=""
[ "$status" -eq 0 ] || fail "exit status $status after a termination request"
grep -q "Window closed event" "$log" || fail "no closed event"
grep -q "Shutting down receiver" "$log" || fail "receiver not stopped"
tail -n 1 "$log" | grep -q "Application main finished" || fail "stop sequence did not finish last"
[ "$(grep -c "Shutting down receiver" "$log")" -eq 1 ] || fail "receiver stopped twice"
# --background: the window is made hidden and stays so once the page has loaded. Each run starts a
# new log.
rm -f "$log"
"$receiver" --background & first=$!
wait_for_log "Player event=websocket-open"
window_shown() { [ -n "$(xdotool search --onlyvisible --name '^Tavrin$' 2>/dev/null || true)" ]; }
if window_shown; then fail "window visible with --background"; fi
[ -n "$(xdotool search --name '^Tavrin$' 2>/dev/null || true)" ] || fail "no window at all with --background"
# A second start brings the running window forward and leaves with status 0.
set +e
"$receiver"; second=$?
set -e
[ "$second" -eq 0 ] || fail "second start exited $second"
log_has "its window was asked to come forward" || fail "the second start did not ask for the window"
poll "the window did not come forward for a second start" window_shown
log_has "A second start asked for the window" || fail "the first instance did not log the request"
# A later page load (the page's process dies and the page is loaded again) leaves it open.
web_process=""
for child in $(cat /proc/"$first"/task/*/children 2>/dev/null); do
  case "$(cat /proc/"$child"/comm 2>/dev/null)" in WebKitWebProces*) web_process=$child ;; esac
done
[ -n "$web_process" ] || fail "no page process under the program"
kill -KILL "$web_process"
page_loads() { [ "$(grep -c "Player event=websocket-open" "$log")" -ge 2 ]; }
poll "the page was not loaded again" page_loads
sleep 1
window_shown || fail "a later page load hid the window"
kill -TERM "$first"; wait "$first" || fail "exit status after --background run"
first=""

# The close button with "minimizeToTray" off ends the program with status 0.
sed -i 's/"minimizeToTray": true/"minimizeToTray": false/' "$data/settings.json"
rm -f "$log"
"$receiver" & first=$!
wait_for_log "Player event=websocket-open"
window=""
for _ in $(seq 1 50); do
  window=$(xdotool search --onlyvisible --name '^Tavrin$' 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "no visible window"
"$close_window" "$window"
set +e
wait "$first"; status=$?
set -e
first=""
[ "$status" -eq 0 ] || fail "exit status $status after the close button"
tail -n 1 "$log" | grep -q "Application main finished" || fail "no stop sequence after the close button"

# Without the tray icon file the start fails, after the receiver has started, with a non-zero status.
mkdir -p "$work/bare/assets"
cp "$receiver" "$work/bare/"
cp "$(dirname "$receiver")/assets/brand-logo.png" "$work/bare/assets/"
rm -f "$log"
set +e
"$work/bare/$(basename "$receiver")" 2>"$work/bare/stderr"; status=$?
set -e
[ "$status" -ne 0 ] || fail "started without a tray icon file"
grep -q "Video server listening" "$log" || fail "receiver did not start before the tray"
echo "program test passed"
