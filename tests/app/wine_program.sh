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
