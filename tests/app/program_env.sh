# Sourced by the whole-program shell tests (caller has `set -euo pipefail`): a private home for the
# program under a fresh temporary folder `work`, the app data folder `data` with its `log`, and the
# helpers both tests use. The caller sets its own EXIT trap (which removes "$work") and may add
# files to show on failure: failure_files+=(FILE).
[ -n "${VISTREL_NETNS:-}" ] || { echo "runs inside run-in-netns only"; exit 77; }

work=$(mktemp -d)
# Without compositing mode WebKit draws video black on a virtual X server.
export LOCALAPPDATA=$work/local XDG_RUNTIME_DIR=$work/run TEMP=$work/temp WEBKIT_DISABLE_COMPOSITING_MODE=1
mkdir -p "$XDG_RUNTIME_DIR" "$TEMP"
chmod 700 "$XDG_RUNTIME_DIR"
data=$LOCALAPPDATA/Vistrel
log=$data/receiver.log
failure_files=("$log")

fail() {
  echo "FAIL: $*"
  local file
  for file in "${failure_files[@]}"; do
    if [ -f "$file" ]; then cat "$file"; fi
  done
  exit 1
}
poll() {  # poll WHAT COMMAND...: up to 20 s
  local what=$1
  shift
  for _ in $(seq 1 200); do "$@" && return 0; sleep 0.1; done
  fail "$what"
}
log_has() { grep -q -- "$1" "$log" 2>/dev/null; }
wait_for_log() { poll "no log line: $1" log_has "$1"; }

# lay_out_app RECEIVER FAKE_UXPLAY: the program laid out as shipped under "$work/app", with the idle
# AirPlay stand-in as its server; sets `receiver` to the copy to run.
lay_out_app() {
  local built=$1 fake=$2 app=$work/app
  receiver=$app/$(basename "$built")
  mkdir -p "$app/airplay-runtime/bin"
  cp "$built" "$receiver"
  cp -r "$(dirname "$built")/assets" "$app/"
  cp "$fake" "$app/airplay-runtime/bin/uxplay"
  printf 'hold\n' >"$work/uxplay-script"
  export FAKE_UXPLAY_SCRIPT=$work/uxplay-script FAKE_UXPLAY_RECORD=$work/uxplay-record
}
