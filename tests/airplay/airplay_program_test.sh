#!/usr/bin/env bash
# The whole program with the real AirPlay server beside it (airplay-runtime in the build folder,
# made by scripts/build-airplay.sh): the receiver starts the server from there, a
# scripted AirPlay client's session set-up reaches the approval prompt, nobody answers and the
# device is refused when the approval time-out ends; a termination request stops the server with
# the receiver. Runs inside its own network namespace (run-in-netns) on a virtual X server.
#   airplay_program_test.sh RECEIVER AIRPLAY_CLIENT
set -euo pipefail
receiver=$1
client=$2
source "$(dirname "$0")/../app/program_env.sh"
trap 'kill "${program:-}" "${asking:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
client_out=$work/client.txt
failure_files+=("$client_out")
[ -x "$(dirname "$receiver")/airplay-runtime/bin/uxplay" ] || fail "no airplay-runtime beside $receiver (scripts/build-airplay.sh)"

"$receiver" & program=$!
wait_for_log "Starting AirPlay service port=47000"
wait_for_log "AirPlay: Initialized server socket"
! log_has "AirPlay runtime missing" || fail "runtime reported missing"
server=$(ps -o pid=,comm= --ppid "$program" | awk '$2 == "uxplay" { print $1 }')
[ -n "$server" ] || fail "no AirPlay server among the receiver's children"
[ "$(readlink "/proc/$server/exe")" = "$(cd "$(dirname "$receiver")" && pwd -P)/airplay-runtime/bin/uxplay" ] ||
  fail "the server ran from $(readlink "/proc/$server/exe")"
[ ! -e "$data/runtime" ] || fail "a copy of the runtime was made in the data folder"

# The server answers on the second port of its range (RTSP); the prompt waits 30 s for nobody.
python3 "$client" 192.168.1.20 47001 "Lab iPad" iPad8,1 AA:BB:CC:DD:EE:10 50 >"$client_out" 2>&1 & asking=$!
wait_for_log "Waiting for user approval protocol=AirPlay device=Lab iPad model=iPad8,1"
wait "$asking" || fail "client failed"
asking=""
grep -q "setup 403" "$client_out" || fail "device not refused"
grep -q "connection closed" "$client_out" || fail "connection of the refused device left open"
log_has "Approval completed protocol=AirPlay device=Lab iPad allowed=False timeout=True" || fail "no time-out"

kill -TERM "$program"
wait "$program" || fail "receiver exit status"
program=""
if kill -0 "$server" 2>/dev/null; then fail "AirPlay server outlived the receiver"; fi
echo "AirPlay program test passed"
