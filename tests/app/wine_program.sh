# Sourced by the tests that run vistrel-receiver.exe under Wine until its window fails: a work
# folder removed at the end with the prefix's Wine server waited for, polling, and closing the
# failure notice. Expects `prefix`; sets `work` and uses `pid` (the program's) and `log`.
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  # The prefix's server ends with its last process; the namespace must outlive it.
  WINEPREFIX=$prefix "$(command -v wineserver || echo /usr/lib/wine/wineserver64)" -w 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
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
# The notice is the only window left; Enter presses its OK button. Fails unless the program then ends.
close_notice() {
  local box=
  find_box() { box=$(xdotool search --name '^Tavrin$' 2>/dev/null | head -n 1); [ -n "$box" ]; }
  poll "no message box titled Tavrin" find_box
  xdotool windowfocus "$box" 2>/dev/null || true
  xdotool key --window "$box" Return 2>/dev/null || true
  xdotool key Return
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then fail "the program did not end once the notice was closed"; fi
}
