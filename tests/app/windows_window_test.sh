#!/usr/bin/env bash
# vistrel-receiver.exe under Wine beside the stand-in WebView2 loader (tests/fakes/webview2/), whose
# web view records what the window host asked of it and whose browser the test ends on cue:
# - started with --background, the window loads its page without ever showing;
# - a second start by the same user leaves with status 0 and brings that window forward;
# - the browser process exits: a new web view loads the page on the same window, which stays open;
# - once no web view can be made any more, the program says so and ends with a non-zero status;
# - a start while another session's Tavrin holds the machine (the test child holds the global mutex
#   alone, as such an instance shows from here) tells the user so and ends with status 0.
# Runs inside run-in-netns (the program binds the receiver's ports) on a virtual X display, in a
# Wine prefix of its own.
# Usage: windows_window_test.sh RECEIVER_EXE FAKE_LOADER_DLL TEST_CHILD_EXE WINE_RUN PREFIX
set -euo pipefail
[ -n "${VISTREL_NETNS:-}" ] || { echo "runs inside run-in-netns only"; exit 77; }
built=$1 fake_loader=$2 test_child=$3 wine_run=$4 prefix=$5
source "$(dirname "$0")/wine_program.sh"
windows() { printf 'Z:%s' "${1//\//\\}"; }  # Wine's drive Z: is the host's root

app=$work/app
mkdir -p "$app"
cp "$built" "$fake_loader" "$app/"
cp -r "$(dirname "$built")/assets" "$app/"
receiver=$app/$(basename "$built")
record=$work/webview-record
cue=$work/webview-cue
# One browser exit is survived; the web view after the next cannot be made.
export VISTREL_FAKE_WEBVIEW2=running VISTREL_FAKE_WEBVIEW2_ENVIRONMENTS=2
VISTREL_FAKE_WEBVIEW2_RECORD=$(windows "$record") VISTREL_FAKE_WEBVIEW2_CUE=$(windows "$cue")
export VISTREL_FAKE_WEBVIEW2_RECORD VISTREL_FAKE_WEBVIEW2_CUE

"$wine_run" "$prefix" cmd /c exit 0 >/dev/null 2>&1
data=$(find "$prefix/drive_c/users" -maxdepth 3 -path '*/AppData/Local' -type d | grep -v /Public/ | head -n 1)
[ -n "$data" ] || fail "no LOCALAPPDATA in the Wine prefix"
rm -rf "$data/Vistrel"
log=$data/Vistrel/receiver.log

recorded() { grep -q -- "$1" "$record" 2>/dev/null; }
window_shown() { [ -n "$(xdotool search --onlyvisible --name '^Tavrin$' 2>/dev/null || true)" ]; }

"$wine_run" "$prefix" "$receiver" --background >"$work/output" 2>&1 &
pid=$!
poll "the page was not loaded" recorded "navigate view=1 loaded http://127.0.0.1:45881/"
poll "the receiver did not start" log_has "Video server listening"
sleep 2
if window_shown; then fail "the window showed with --background"; fi
for setting in AreBrowserAcceleratorKeysEnabled=0 IsZoomControlEnabled=0 AllowExternalDrop=0; do
  recorded "setting $setting" || fail "the web view was not given $setting"
done

status=0
"$wine_run" "$prefix" "$receiver" >"$work/second-output" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the second start ended with status $status"
log_has "its window was asked to come forward" || fail "the second start did not ask for the window"
poll "the window did not come forward for the second start" window_shown

echo end-browser >"$cue"
poll "no new web view after the browser exited" recorded "navigate view=2 loaded http://127.0.0.1:45881/"
sleep 2
window_shown || fail "the window closed or hid when its browser exited"
kill -0 "$pid" 2>/dev/null || fail "the program ended when its browser exited"
if log_has "WebView runtime exited with an error"; then fail "a survived browser exit was reported as fatal"; fi

echo end-browser >"$cue"
poll "the web view that cannot be made again was not reported" log_has "WebView runtime exited with an error"
log_has "The WebView2 runtime cannot start" || fail "the cause was not logged"
expect_failed_exit "the web view could not be made again"

"$wine_run" "$prefix" "$test_child" foreign-holder >"$work/holder-output" 2>&1 &
holder=$!
# The holder never ends by itself, and the prefix's server is waited for at the end.
trap 'kill "$holder" 2>/dev/null || true; cleanup' EXIT
holding() { grep -q holding "$work/holder-output"; }
poll "the stand-in of another session's instance did not start" holding
"$wine_run" "$prefix" "$receiver" >"$work/other-output" 2>&1 &
pid=$!
poll "the start in this session did not see the other session's instance" log_has "already running in another user's session"
close_notice
status=0
wait "$pid" || status=$?
pid=
kill "$holder" 2>/dev/null || true
[ "$status" -eq 0 ] || fail "exit status $status when Tavrin runs in another session"
echo "a start beside another session's Tavrin: told so, status 0"
