#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix of its own. Usage: wine-run.sh PREFIX PROGRAM [ARG]...
# The first call creates the prefix (slow); later calls, also concurrent ones, wait for it.
set -euo pipefail

prefix=$1
shift
mkdir -p "$prefix"
export WINEPREFIX
WINEPREFIX=$(cd "$prefix" && pwd)
export WINEDEBUG=-all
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

exec "$WINE" "$@"
