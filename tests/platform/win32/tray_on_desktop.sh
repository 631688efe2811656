#!/usr/bin/env bash
# Runs the Windows tray tests under Wine on an X server of their own (Xvfb picks a free display
# number), and saves the screen while the balloon case holds its icon and balloon there.
# Usage: tray_on_desktop.sh WINE_PREFIX TEST_PROGRAM SCREENSHOT_PNG
set -euo pipefail
prefix=$1
program=$2
screenshot=$3
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-tray-XXXXXX")

xvfb_pid=
test_pid=
cleanup() {
  [ -n "$test_pid" ] && kill "$test_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 300); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log"; exit 1; }
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb gave no display"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

export VISTREL_TRAY_SHOT_READY="$work/ready" VISTREL_TRAY_SHOT_DONE="$work/done"
"$root/scripts/wine-run.sh" "$prefix" "$program" &
test_pid=$!

# The balloon case says when its icon and balloon are up; the others run before and after it.
while kill -0 "$test_pid" 2>/dev/null && [ ! -e "$work/ready" ]; do sleep 0.1; done
if [ -e "$work/ready" ]; then
  sleep 1  # the shell draws the balloon after it has accepted it
  import -display "$DISPLAY" -window root "$screenshot"
  echo "screenshot: $screenshot"
  touch "$work/done"
fi
status=0
wait "$test_pid" || status=$?
test_pid=
exit "$status"
