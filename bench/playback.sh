#!/usr/bin/env bash
# The playback benchmark alone: 720p30, 1080p30 and 2560x1600 30 clips with a frame counter, streamed by the
# sender simulator through the real relay, (1) to the shipped page in headless Chromium served by
# the receiver host, (2) to the whole program's own window under Xvfb, as shipped, then through the
# AirPlay server beside it (the scripted AirPlay client; only with the build's FairPlay library and
# AirPlay runtime: VISTREL_BUILD_DIR=BUILD_DIR scripts/build-airplay.sh). Prints every figure with
# the machine's load before and after each engine's run; nothing passes or fails.
#
#   bench/playback.sh [BUILD_DIR] [SECONDS] [RUNS] [ENGINES]
#       defaults: build-bench, 20 s per run, 5 runs of each case, "chromium native"; needs root
#
# Ends with a summary: each figure's median and spread over the runs.
#
# Build first: cmake --build BUILD_DIR -j2 --target vistrel-bench
# Each run is bounded; everything that binds the receiver's ports runs in a network namespace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
netns=$repo/tests/netns/run-in-netns
link=(--link wlan0=192.168.1.20/24)

# playback.sh --inside-chromium BUILD WORK SECONDS: the receiver host, then the page in Chromium.
if [[ ${1:-} == --inside-chromium ]]; then
    build=$2 work=$3 seconds=$4 runs=$5 clips_chromium=$6
    # Lives through every run: up to three clips, four variants each, a run's seconds plus its set-up.
    "$build/vistrel-bench-receiver" --data "$work/host" --seconds $((12 * runs * (seconds + 40))) >"$work/host.out" 2>&1 &
    host=$!
    trap "kill -TERM $host 2>/dev/null || true; wait $host 2>/dev/null || true" EXIT
    for _ in $(seq 1 200); do grep -q '^ready' "$work/host.out" && break; sleep 0.1; done
    grep -q '^ready' "$work/host.out" || { cat "$work/host.out" >&2; exit 1; }
    key=$(sed -n 's/^ready .*key=\([0-9a-f]*\).*/\1/p' "$work/host.out")
    for clip in $clips_chromium; do
        node "$here/playback.mjs" chromium --sender "$build/vistrel-sender" --clip "$work/play${clip%%:*}.h264" \
            --size "${clip#*:}" --host 192.168.1.20 --seconds "$seconds" --fps 30 --runs "$runs" --page-key "$key"
    done
    exit
fi

build=$(cd "${1:-$repo/build-bench}" && pwd)
seconds=${2:-20}
runs=${3:-5}
engines=${4:-chromium native}
for program in vistrel-bench-receiver vistrel-bench-frame-counter vistrel-receiver vistrel-sender; do
    [[ -x $build/$program ]] || { echo "playback.sh: $build/$program is missing; build the vistrel-bench target" >&2; exit 2; }
done
[[ $EUID -eq 0 ]] || { echo "playback.sh: needs root for its network namespaces" >&2; exit 2; }
work=$(mktemp -d /tmp/vistrel-playback.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Which clips: VISTREL_PLAYBACK_CLIPS, some of "720 1080 1600" (all three by default).
declare -A clip_size=([720]=1280x720 [1080]=1920x1080 [1600]=2560x1600) clip_rate=([720]=6M [1080]=12M [1600]=24M)
clips_native=() clips_chromium=""
echo "== clips: 720p30 at 6 Mbit/s, 1080p30 at 12 Mbit/s, 2560x1600 30 at 24 Mbit/s, ${seconds} s, x264 ultrafast/zerolatency, key frame every 2 s"
for clip in ${VISTREL_PLAYBACK_CLIPS:-720 1080 1600}; do
    node "$here/playback.mjs" clip --size "${clip_size[$clip]}" --fps 30 --seconds "$seconds" --bitrate "${clip_rate[$clip]}" \
        --out "$work/play$clip.h264"
    clips_native+=("$work/play$clip.h264:${clip_size[$clip]}:${clip}p")
    clips_chromium+="$clip:${clip_size[$clip]} "
done
echo "commit $(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet HEAD -- src bench || echo ' (with uncommitted changes)')"

{
if [[ " $engines " == *" chromium "* ]]; then
    echo "== headless Chromium; load (1, 5, 15 min) before: $(cut -d' ' -f1-3 /proc/loadavg)"
    "$netns" "${link[@]}" -- "$0" --inside-chromium "$build" "$work" "$seconds" "$runs" "$clips_chromium"
    echo "   load after: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
if [[ " $engines " == *" native "* ]]; then
    if [[ -f $build/libvistrel_test_playfair.so ]]; then export VISTREL_PLAYFAIR_LIBRARY=$build/libvistrel_test_playfair.so; fi
    echo "== native window under Xvfb, as shipped, then the AirPlay server's window; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
    "$netns" "${link[@]}" -- "$here/native_playback.sh" "$build" "$work" "$seconds" "$runs" "${clips_native[@]}"
    echo "   load after: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
} | tee "$work/output.txt"
echo "== over the runs"
node "$here/playback.mjs" summary "$work/output.txt"
node "$here/playback.mjs" ratios "$work/output.txt"
