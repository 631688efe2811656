#!/usr/bin/env bash
# The installed program, started by its command inside run-in-netns on a virtual X server: it serves
# its page and the installed logo, answers a discovery question on the namespace's subnet, copies
# the installed AirPlay runtime into its data folder and starts that server, and ends with status 0
# on a termination request. Part of deb_test.sh.
#   deb_run.sh COMMAND SENDER
set -euo pipefail
command=$1
sender=$2
source "$(dirname "$0")/../app/program_env.sh"
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
readonly PROGRAM_DIR=/usr/lib/tavrin

"$command" & pid=$!
wait_for_log "Video server listening on 45880"
wait_for_log "Player event=websocket-open"

code=$(curl -s -o "$work/page.html" -w '%{http_code}' http://127.0.0.1:45881/)
[ "$code" = 200 ] || fail "page: HTTP $code"
grep -q '<title>Tavrin</title>' "$work/page.html" || fail "page title"
cmp -s <(curl -s http://127.0.0.1:45881/brand-logo.png) "$PROGRAM_DIR/assets/brand-logo.png" || fail "logo bytes"

"$sender" --discover-udp 192.168.1.255 --discover-only >"$work/discovery" 2>&1 || { cat "$work/discovery"; fail "discovery"; }
grep -q '192.168.1.20' "$work/discovery" || { cat "$work/discovery"; fail "no answer naming the receiver's address"; }

# Without ProgramData the shared data folder is the app data folder.
runtime=$data/runtime/uxplay-1.74-vistrel-9
wait_for_log "Starting AirPlay service port=47000"
cmp -s "$runtime/bin/uxplay" "$PROGRAM_DIR/airplay-runtime/bin/uxplay" || fail "the AirPlay server was not copied from the package"
[ -f "$runtime/.vistrel-runtime" ] || fail "no runtime marker"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "exit status $status after a termination request"
log_has "Application main finished" || fail "the stop sequence did not finish"
echo "the installed program served its page and answered discovery"
