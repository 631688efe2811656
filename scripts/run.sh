#!/usr/bin/env bash
# Installs what is missing, builds, and runs the receiver. Without a display the window opens on
# a virtual X server (Xvfb), so the receiver also runs on a headless machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build run
bash scripts/build.sh -DVISTREL_BUILD_TESTS=OFF
# The AirPlay server beside the receiver (build/airplay-runtime); seconds when up to date.
bash scripts/build-airplay.sh
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec ./build/vistrel-receiver "$@"
fi
echo "No display found: running the receiver on a virtual X server." >&2
# Video layers are composited in software so that screenshots of the virtual screen show them.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
exec xvfb-run -a -s "-screen 0 1400x900x24" ./build/vistrel-receiver "$@"
