#!/usr/bin/env bash
# The installed program, started by its command inside run-in-netns on a virtual X server: its
# window gets its page (and no other program does), it answers a discovery question on the
# namespace's subnet, starts the installed AirPlay server where the package put it (no copy
# anywhere), and ends with status 0 on a termination request. Part of deb_test.sh.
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

# The page reached the window (its hub connection above); without the window's secret nothing is served.
for target in / /brand-logo.png; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:45881$target")
  [ "$code" = 403 ] || fail "$target without the window's secret: HTTP $code"
done

"$sender" --discover-udp 192.168.1.255 --discover-only >"$work/discovery" 2>&1 || { cat "$work/discovery"; fail "discovery"; }
grep -q '192.168.1.20' "$work/discovery" || { cat "$work/discovery"; fail "no answer naming the receiver's address"; }

wait_for_log "Starting AirPlay service port=47000"
server=""
for _ in $(seq 50); do
  server=$(ps -o pid= --ppid "$pid" | head -n 1 | tr -d ' ')
  [ -n "$server" ] && break
  sleep 0.1
done
[ -n "$server" ] || fail "no AirPlay server among the program's children"
[ "$(readlink "/proc/$server/exe")" = "$PROGRAM_DIR/airplay-runtime/bin/uxplay" ] ||
  fail "the AirPlay server ran from $(readlink "/proc/$server/exe"), not from the package"
[ ! -e "$data/runtime" ] || fail "a copy of the AirPlay runtime was made in the data folder"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "exit status $status after a termination request"
log_has "Application main finished" || fail "the stop sequence did not finish"
echo "the installed program gave its page to its window alone and answered discovery"
