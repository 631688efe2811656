# Sourced by the shell tests that run the Windows program under Wine (caller has
# `set -euo pipefail` and may set `log`, printed on failure, and `pid`, the program's): failing,
# waiting, and answering the message box in which the program tells the user why it ends.
fail() {
  echo "FAIL: $*"
  [ -n "${log:-}" ] && [ -f "$log" ] && cat "$log"
  exit 1
}
poll() {  # poll WHAT COMMAND...: up to 120 s (Wine starts slowly on a busy machine)
  local what=$1
  shift
  for _ in $(seq 1 1200); do "$@" && return 0; sleep 0.1; done
  fail "$what"
}
log_has() { grep -q -- "$1" "$log" 2>/dev/null; }

# Presses OK in the message box titled Tavrin, the only window the failed program leaves; fails
# unless the program (`pid`, when set) then ends.
close_notice() {
  local box=
  find_box() { box=$(xdotool search --name '^Tavrin$' 2>/dev/null | head -n 1); [ -n "$box" ]; }
  poll "no message box titled Tavrin" find_box
  xdotool windowfocus "$box" 2>/dev/null || true
  xdotool key --window "$box" Return 2>/dev/null || true
  xdotool key Return
  [ -n "${pid:-}" ] || return 0
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then fail "the program did not end once the notice was closed"; fi
}
