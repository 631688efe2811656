#!/usr/bin/env bash
# AirPlay shown by the page (bench/airplay_relay.mjs) for the Linux program and for the Windows
# program under Wine, each in a network namespace of its own on a virtual X display.
#   sudo bench/airplay_relay.sh LINUX_BUILD WINDOWS_BUILD [SECONDS] [RUNS] ["native wine"] [SIZES]
# SIZES: clip sizes, comma-separated (default 1280x720,1920x1080).
# LINUX_BUILD: the test build with airplay-runtime (scripts/build-airplay.sh) and the scripted
# client's FairPlay library; WINDOWS_BUILD: the Windows test build with airplay-runtime
# (scripts/build-airplay-windows.sh) and the Wine stand-in library (tests/fakes).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
linux=$(realpath "$1") windows=$(realpath "$2")
seconds=${3:-20} runs=${4:-3} engines=${5:-native wine} sizes=${6:-1280x720,1920x1080}
export VISTREL_AIRPLAY_CLIENT=$root/tests/airplay/airplay_client.py
export VISTREL_PLAYFAIR_LIBRARY=$linux/libvistrel_test_playfair.so
node=$(command -v node)
netns=("$root/tests/netns/run-in-netns" --link wlan0=192.168.1.20/24 --)
display=(xvfb-run -a -s "-screen 0 1400x900x24")
for engine in $engines; do
  case $engine in
    native)
      VISTREL_RECEIVER=$linux/vistrel-receiver-test-bridge "${netns[@]}" "${display[@]}" \
        "$node" "$here/airplay_relay.mjs" --label "Linux program" --seconds "$seconds" --runs "$runs" --sizes "$sizes" ;;
    wine)
      VISTREL_RECEIVER=$windows/vistrel-receiver-test-bridge.exe VISTREL_WINE_PROGRAM_SCRIPT=1 \
        VISTREL_WINE_SYSTEM_DLLS=$windows/tests/fakes/bcryptprimitives.dll "${netns[@]}" "${display[@]}" \
        "$root/tests/e2e/program/wine_program.sh" "$node" "$here/airplay_relay.mjs" "$root/scripts/wine-run.sh" \
        "$windows/wineprefix-airplay-bench" --label "Windows program under Wine" --seconds "$seconds" --runs "$runs" --sizes "$sizes" ;;
    *) echo "airplay_relay: unknown engine $engine" >&2; exit 2 ;;
  esac
done
