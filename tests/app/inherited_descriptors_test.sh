#!/usr/bin/env bash
# The whole program keeps its descriptors to itself: connections made while it starts (before and
# while the web view's helper processes are spawned) and left silent are closed after about 3 s,
# and once the window is up no other process holds a socket on the program's ports or its log
# files. Runs inside its own network namespace (run-in-netns) and on a virtual X server (xvfb-run).
#   inherited_descriptors_test.sh RECEIVER
set -euo pipefail
receiver=$1
source "$(dirname "$0")/program_env.sh"
watchers=()
trap 'kill "${first:-}" "${watchers[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

"$receiver" & first=$!
poll "session port never listened" bash -c 'ss -Htln "sport = :45880" | grep -q .'

# A silent connection every 0.1 s until the page has connected to the hub: some of them exist
# while the helpers start. Each records when the receiver closed it (or "open" after 12 s).
index=0
while ! log_has "Player event=websocket-open" && [ "$index" -lt 200 ]; do
  (
    exec 3<>/dev/tcp/127.0.0.1/45880
    if timeout 12 cat <&3 >/dev/null; then
      echo closed >"$work/silent-$index"
    else
      echo open >"$work/silent-$index"
    fi
  ) & watchers+=($!)
  index=$((index + 1))
  sleep 0.1
done
log_has "Player event=websocket-open" || fail "the page never connected"
for watcher in "${watchers[@]}"; do wait "$watcher" || true; done
watchers=()
for result in "$work"/silent-*; do
  held=$(cat "$result")
  [ "$held" != open ] || fail "silent connection $(basename "$result") still open after 12 s ($index made)"
done
echo "$index silent connections, each closed by the receiver"

# No socket and no log file of the program in any other process: the web view's helpers and the
# AirPlay server have sockets of their own (the server its own mDNS port), but none of the
# program's may be among them.
program_sockets=$(ls -l "/proc/$first/fd" 2>/dev/null | grep -oE 'socket:\[[0-9]+\]' | sort -u)
[ -n "$program_sockets" ] || fail "no socket of the program found"
for fd_dir in /proc/[0-9]*/fd; do
  pid=${fd_dir#/proc/}
  pid=${pid%/fd}
  [ "$pid" != "$first" ] || continue
  listing=$(ls -l "$fd_dir" 2>/dev/null || true)
  shared=$(grep -oE 'socket:\[[0-9]+\]' <<<"$listing" | sort -u | comm -12 - <(echo "$program_sockets") || true)
  [ -z "$shared" ] || fail "process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)) holds sockets of the program: $shared $(ss -Htuanp)"
  if grep -qF -e "$data/receiver.log" -e "$data/native-crash.log" <<<"$listing"; then
    fail "process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)) holds a log file of the program"
  fi
done

kill -TERM "$first"
set +e
wait "$first"; status=$?
set -e
first=""
[ "$status" -eq 0 ] || fail "exit status $status"
echo "inherited descriptors test passed"
