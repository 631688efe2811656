#!/usr/bin/env bash
# Runs the Windows tray tests under Wine on an X server of their own (Xvfb picks a free display
# number), in Wine's virtual desktop, whose taskbar has a notification area with balloons; saves
# the screen each time a test holds something there (PREFIX-NAME.png).
# Usage: tray_on_desktop.sh WINE_PREFIX TEST_PROGRAM SCREENSHOT_PREFIX
set -euo pipefail
prefix=$1
program=$2
shots=$3
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-tray-XXXXXX")

xvfb_pid=
test_pid=
cleanup() {
  if [ -n "$test_pid" ]; then kill "$test_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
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

# Every program of the prefix opens in the virtual desktop "Default".
"$root/scripts/wine-run.sh" "$prefix" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
"$root/scripts/wine-run.sh" "$prefix" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null

export VISTREL_TRAY_SHOT_READY="$work/ready" VISTREL_TRAY_SHOT_DONE="$work/done"
"$root/scripts/wine-run.sh" "$prefix" "$program" &
test_pid=$!

while kill -0 "$test_pid" 2>/dev/null; do
  if [ -e "$work/ready" ]; then
    name=$(head -n1 "$work/ready" | tr -cd 'a-z0-9-')
    rm -f "$work/ready"
    sleep 3  # Wine's shell draws a balloon 2 s after it has accepted it
    import -display "$DISPLAY" -window root "$shots-$name.png"
    echo "screenshot: $shots-$name.png"
    touch "$work/done"
  fi
  sleep 0.1
done
status=0
wait "$test_pid" || status=$?
test_pid=
exit "$status"
