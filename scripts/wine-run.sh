#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix of its own. Usage: wine-run.sh PREFIX PROGRAM [ARG]...
# The first call creates the prefix (slow); later calls, also concurrent ones, wait for it.
set -euo pipefail

prefix=$1
shift
mkdir -p "$prefix"
export WINEPREFIX
WINEPREFIX=$(cd "$prefix" && pwd)
# Heap checking (warn+heap) is turned on by the tests; quiet otherwise.
export WINEDEBUG=${VISTREL_WINEDEBUG:--all}
# No Mono or Gecko installer prompts; no window needed for console programs.
export WINEDLLOVERRIDES="mscoree,mshtml="
WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)

(
  flock 9
  if [ ! -f "$WINEPREFIX/.vistrel-ready" ]; then
    "$WINE" wineboot --init >/dev/null 2>&1
    WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
    "$WINESERVER" -w
    touch "$WINEPREFIX/.vistrel-ready"
  fi
) 9>"$WINEPREFIX/.vistrel-lock"

# A program started just as the prefix's Wine server ends (it lingers a moment after its last
# program) loses its connection before it runs: "wine client error". Now and then Wine also finds
# the address it needs for the shared user data taken as it loads ("failed to map the shared user
# data"), again before the program runs. Only these are tried again.
# The program runs as this script's child; a signal to the script is passed on to it.
errors=$(mktemp)
child=
trap 'rm -f "$errors"' EXIT
trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null' TERM INT
for attempt in 1 2 3; do
  "$WINE" "$@" 2> >(tee "$errors" >&2) &
  child=$!
  status=0
  wait "$child" || status=$?
  # A signal ends the wait early: wait for the program itself before reading its status.
  while kill -0 "$child" 2>/dev/null; do wait "$child" || status=$?; done
  grep -q -e '^wine client error' -e 'wine: failed to map the shared user data' "$errors" || exit "$status"
  echo "wine-run.sh: Wine failed before the program started; again ($attempt)" >&2
done
exit "$status"
