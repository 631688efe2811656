# Sourced by the tests that run vistrel-receiver.exe under Wine until its window fails: a work
# folder removed at the end with the prefix's Wine server waited for, and the helpers of
# wine_program_env.sh. Expects `prefix`; sets `work` and uses `pid` (the program's) and `log`.
source "$(dirname "${BASH_SOURCE[0]}")/wine_program_env.sh"
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  # The prefix's server ends with its last process; the namespace must outlive it.
  WINEPREFIX=$prefix "$(command -v wineserver || echo /usr/lib/wine/wineserver64)" -w 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Closes the notice of a program that failed and checks that it then ends with a non-zero status.
expect_failed_exit() {
  close_notice
  local status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -ne 0 ] || fail "exit status 0 after $1"
  echo "exit status $status; log:"
  cat "$log"
}
