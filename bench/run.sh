#!/usr/bin/env bash
# Runs every benchmark and appends its figures, with the date, the machine, the load and the
# commit, to bench/README.md. Benchmarks are not tests: nothing here passes or fails on a timing.
#
#   bench/run.sh [BUILD_DIR]        (default: build-bench beside this folder; needs root)
#
# Build first, in a tree configured with -DVISTREL_BUILD_BENCH=ON:
#   cmake --build BUILD_DIR -j2 --target vistrel-bench
# Everything that binds the receiver's ports runs inside network namespaces of its own
# (tests/netns/run-in-netns); test media is made here by ffmpeg/x264 and removed afterwards.
# The whole run takes about five minutes; every step is bounded.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
netns=$repo/tests/netns/run-in-netns
link=(--link wlan0=192.168.1.20/24)
sender_address=192.168.1.20

# ---- steps run inside the relay namespace ----
# run.sh --inside-relay BUILD WORK: the receiver host, then the relay, CPU, memory and page
# decode benchmarks against it.
inside_relay() {
    local build=$1 work=$2
    "$build/vistrel-bench-receiver" --data "$work/host" --seconds 900 >"$work/host.out" 2>&1 &
    local host=$!
    trap "kill -TERM $host 2>/dev/null || true; wait $host 2>/dev/null || true" EXIT
    for _ in $(seq 1 200); do grep -q '^ready' "$work/host.out" && break; sleep 0.1; done
    grep -q '^ready' "$work/host.out" || { cat "$work/host.out" >&2; echo "the receiver host did not start" >&2; return 1; }
    local key
    key=$(sed -n 's/^ready .*key=\([0-9a-f]*\).*/\1/p' "$work/host.out")
    sleep 2
    echo "figure rss_host_idle_mib=$(awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$host/status")"

    local relay=("$build/vistrel-bench-relay")
    "${relay[@]}" latency --clip "$work/relay.h264" --fps 60 --seconds 20 --bare
    "${relay[@]}" latency --clip "$work/relay.h264" --fps 60 --seconds 20 --pages 1 --page-key "$key" --host "$sender_address" --receiver-pid "$host"
    "${relay[@]}" latency --clip "$work/relay.h264" --fps 60 --seconds 20 --pages 2 --page-key "$key" --host "$sender_address" --receiver-pid "$host"
    "${relay[@]}" throughput --clip "$work/relay.h264" --seconds 3 --host "$sender_address"
    node "$here/page_decode.mjs" --sender "$build/vistrel-sender" --clip "$work/decode.h264" --host "$sender_address" \
        --seconds 20 --fps 30 --page-key "$key"
}

if [[ ${1:-} == --inside-relay ]]; then
    inside_relay "$2" "$3"
    exit
fi

# ---- the run ----
build=$(cd "${1:-$repo/build-bench}" && pwd)
for program in vistrel-bench-receiver vistrel-bench-relay vistrel-bench-startup vistrel-receiver vistrel-sender; do
    [[ -x $build/$program ]] || { echo "run.sh: $build/$program is missing; build the vistrel-bench target" >&2; exit 2; }
done
[[ $EUID -eq 0 ]] || { echo "run.sh: needs root for its network namespaces" >&2; exit 2; }

work=$(mktemp -d /tmp/vistrel-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
figures=$work/figures.txt
log=$work/output.txt
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date '+%Y-%m-%d %H:%M %Z')

echo "== making test media (ffmpeg/x264)"
encode() {  # SIZE RATE SECONDS OUT: the sender simulator's live-encoder settings at 24 Mbit/s
    ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "testsrc2=size=$1:rate=$2" -t "$3" \
        -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -b:v 24M -maxrate 24M -bufsize 24M \
        -g $(($2 * 2)) -bsf:v h264_mp4toannexb -f h264 "$4"
}
encode 1920x1080 60 10 "$work/relay.h264"
encode 1920x1080 30 20 "$work/decode.h264"

run_step() {  # what to show, then the command: its output goes to the log and the figures file
    echo "== $1"
    shift
    "$@" 2>&1 | tee -a "$log" | grep -v '^figure ' || true
    grep '^figure ' "$log" | sed 's/^figure //' >"$figures"
}
: >"$log"
run_step "relay, CPU, memory and page decode" "$netns" "${link[@]}" -- "$here/run.sh" --inside-relay "$build" "$work"
run_step "start-up and idle memory of the whole program (Xvfb)" "$netns" "${link[@]}" -- \
    xvfb-run -a -s "-screen 0 1400x900x24" "$build/vistrel-bench-startup" --program "$build/vistrel-receiver" \
    --data "$work/startup" --runs 5
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- the figures against DESIGN.md §8 ----
declare -A f=()
while IFS='=' read -r key value; do f[$key]=$value; done <"$figures"
value() { echo "${f[$1]:-n/a}"; }
# met VALUE OP LIMIT: "yes" or "no" (or "n/a" without a figure)
met() {
    [[ $1 == n/a ]] && { echo "n/a"; return; }
    awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN { ok = (op == "<=") ? (v <= l) : (v >= l); print ok ? "yes" : "no" }'
}
commit=$(git -C "$repo" rev-parse --short HEAD)
git -C "$repo" diff --quiet HEAD -- src tools bench || commit="$commit (with uncommitted changes)"
cpu_model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')

report=$work/report.md
{
    echo
    echo "### $started, commit $commit"
    echo
    echo "Machine: $(nproc) cores, $cpu_model; load average (1, 5, 15 min) $load_before at the start, $load_after at the end."
    echo "Clips: 1080p60 at $(value clip_mbps_60) Mbit/s (relay), 1080p30 (page decode), x264 ultrafast/zerolatency."
    echo
    echo "| figure | measured | DESIGN §8 target | met |"
    echo "|---|---|---|---|"
    echo "| relay latency, 2 pages: p50 / p99 / max (ms); frames over 1 ms | $(value latency_vistrel_2page_p50_ms) / $(value latency_vistrel_2page_p99_ms) / $(value latency_vistrel_2page_max_ms); $(value latency_vistrel_2page_over_1ms_percent) % | p99 ≤ 1 ms | $(met "$(value latency_vistrel_2page_p99_ms)" '<=' 1) |"
    echo "| relay latency, 1 page: p50 / p99 / max (ms); frames over 1 ms | $(value latency_vistrel_1page_p50_ms) / $(value latency_vistrel_1page_p99_ms) / $(value latency_vistrel_1page_max_ms); $(value latency_vistrel_1page_over_1ms_percent) % | (p99 ≤ 1 ms) | $(met "$(value latency_vistrel_1page_p99_ms)" '<=' 1) |"
    echo "| bare TCP→TCP copy relay, same path: p50 / p99 / max (ms); frames over 1 ms | $(value latency_bare_p50_ms) / $(value latency_bare_p99_ms) / $(value latency_bare_max_ms); $(value latency_bare_over_1ms_percent) % | reference | |"
    echo "| relay throughput: Vistrel / bare copy relay (Mbit/s) | $(value throughput_vistrel_mbps) / $(value throughput_bare_mbps) = $(value throughput_ratio_percent) % | ≥ 70 % | $(met "$(value throughput_ratio_percent)" '>=' 70) |"
    echo "| receiver CPU, 24 Mbit/s stream, 1 page (s per minute; % of one core) | $(value cpu_vistrel_1page_seconds_per_minute) s; $(value cpu_vistrel_1page_percent_core) % | ≤ 2 % | $(met "$(value cpu_vistrel_1page_percent_core)" '<=' 2) |"
    echo "| receiver CPU, same stream, 2 pages (s per minute; % of one core) | $(value cpu_vistrel_2page_seconds_per_minute) s; $(value cpu_vistrel_2page_percent_core) % | | |"
    echo "| idle RSS, whole program's process (MiB) | $(value rss_program_idle_mib) | ≤ 30 MB (28.6 MiB) | $(met "$(value rss_program_idle_mib)" '<=' 28.6) |"
    echo "| idle RSS, whole program with its web view processes (MiB) | $(value rss_program_idle_with_webview_mib) | | |"
    echo "| idle RSS, receiver host without window and tray (MiB) | $(value rss_host_idle_mib) | (≤ 28.6 MiB) | $(met "$(value rss_host_idle_mib)" '<=' 28.6) |"
    echo "| streaming RSS, receiver host, 1 page: at the end / peak (MiB) | $(value rss_vistrel_1page_mib) / $(value rss_vistrel_1page_peak_mib) | | |"
    echo "| streaming RSS, receiver host, 2 pages: at the end / peak (MiB) | $(value rss_vistrel_2page_mib) / $(value rss_vistrel_2page_peak_mib) | | |"
    echo "| start-up to all ports listening: median / max of $(value startup_runs) (ms) | $(value startup_median_ms) / $(value startup_max_ms) | ≤ 200 ms | $(met "$(value startup_median_ms)" '<=' 200) |"
    echo "| CPU time the program had used when all ports listened, median (ms) | $(value startup_cpu_median_ms) | | |"
    echo "| start-up, first start with an empty data folder (ms) | $(value startup_first_ms) | | |"
    for variant in as_is strip zero; do
        case $variant in
            as_is) label="SPS as x264 writes it (restriction, 0 reorder frames)" ;;
            strip) label="SPS without bitstream restriction (--sps-reorder strip)" ;;
            zero) label="restriction set by the sender (--sps-reorder zero)" ;;
        esac
        v=decode_$variant
        drops=$(value "${v}_dropped")
        if [[ $variant == as_is ]]; then target="no decoder-queue drops"; verdict=$(met "$drops" '<=' 0); else target=""; verdict=""; fi
        echo "| player page, 1080p30, $label: frames/s; decode→output p50 / p99 (ms); dropped of received; drawImage p50 (ms) | $(value "${v}_fps"); $(value "${v}_latency_p50_ms") / $(value "${v}_latency_p99_ms"); $drops of $(value "${v}_received"); $(value "${v}_draw_p50_ms") | $target | $verdict |"
    done
    for variant in as_is strip zero; do
        v=decode_$variant
        echo "| decoder alone (same frames, paced 30/s, nothing drawn), ${variant/_/ }: frames/s; decode→output p50 / p99 (ms); decoded of handed | $(value "${v}_alone_fps"); $(value "${v}_alone_latency_p50_ms") / $(value "${v}_alone_latency_p99_ms"); $(value "${v}_alone_frames") of $(value "${v}_alone_handed") | | |"
    done
    echo "| page decoder capacity, whole clip at once (frames/s) | $(value decode_capacity_fps) | | |"
    echo
    echo "<details><summary>output</summary>"
    echo
    echo '```'
    grep -v '^figure ' "$log"
    echo '```'
    echo "</details>"
} >"$report"
cat "$report" >>"$here/README.md"
cat "$report"
