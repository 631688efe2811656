#!/usr/bin/env bash
# The whole-program browser test (whole_program.mjs) with the receiver's Windows test build under
# Wine, in a Wine prefix of its own; Chromium, node and vistrel-sender run on Linux. Runs inside
# run-in-netns on a virtual X display (Wine opens its windows and tray only there).
#   wine_program.sh NODE WHOLE_PROGRAM_MJS WINE_RUN PREFIX [SCRIPT ARGUMENTS...]
# The receiver is started through wine-run.sh and asked to end as Windows asks at logout (wineboot
# --end-session: the session's end reaches its window as WM_ENDSESSION). Wine sets LOCALAPPDATA
# and TEMP from the prefix's profile whatever the test passes, so the receiver's data folder is
# the prefix's, emptied before the test.
set -euo pipefail
[ -n "${VISTREL_NETNS:-}" ] || { echo "runs inside run-in-netns only"; exit 77; }
node=$1 test_file=$2 wine_run=$3 prefix=$4

cleanup() {
  # The prefix's server ends with its last process; the namespace must outlive it.
  WINEPREFIX=$prefix timeout 60 "$(command -v wineserver || echo /usr/lib/wine/wineserver64)" -w 2>/dev/null || true
}
trap cleanup EXIT

# The first call creates the prefix (slow), outside the test's own time limits.
"$wine_run" "$prefix" cmd /c exit 0 >/dev/null 2>&1

json_strings() {  # a JSON array of the arguments (paths without quotes or backslashes)
  local IFS=,
  local quoted=()
  for argument in "$@"; do quoted+=("\"$argument\""); done
  echo "[${quoted[*]}]"
}
export VISTREL_RECEIVER_RUNNER
VISTREL_RECEIVER_RUNNER=$(json_strings "$wine_run" "$prefix")
export VISTREL_RECEIVER_END
VISTREL_RECEIVER_END=$(json_strings "$wine_run" "$prefix" wineboot --end-session)
data=$(find "$prefix/drive_c/users" -maxdepth 3 -path '*/AppData/Local' -type d | grep -v /Public/ | head -n 1)
[ -n "$data" ] || { echo "no LOCALAPPDATA in the Wine prefix $prefix"; exit 1; }
# $VISTREL_WINE_PROGRAM_DATA: the machine-wide data folder under another name (a Chinese one, outside
# the ANSI code page), set where Windows keeps it; Wine reads the name in the host's locale.
program_data=$prefix/drive_c/ProgramData
if [ -n "${VISTREL_WINE_PROGRAM_DATA:-}" ]; then
  LC_ALL=C.UTF-8 "$wine_run" "$prefix" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList' \
    /v ProgramData /t REG_EXPAND_SZ /d "C:\\$VISTREL_WINE_PROGRAM_DATA" /f >/dev/null 2>&1
  program_data=$prefix/drive_c/$VISTREL_WINE_PROGRAM_DATA
fi
rm -rf "$data/Vistrel" "$program_data/Vistrel"
mkdir -p "$program_data"
export VISTREL_RECEIVER_DATA=$data/Vistrel
export VISTREL_RECEIVER_SHARED_DATA=$program_data/Vistrel
# System libraries Wine lacks, for this test's prefix only ($VISTREL_WINE_SYSTEM_DLLS, separated by ":").
IFS=: read -r -a system_dlls <<<"${VISTREL_WINE_SYSTEM_DLLS:-}"
for dll in "${system_dlls[@]}"; do cp "$dll" "$prefix/drive_c/windows/system32/"; done
# Wine, as Windows, ends the program once it has answered WM_ENDSESSION: after its window has
# closed and the components have stopped (the receiver last), before main returns.
export VISTREL_RECEIVER_LAST_LOG="Shutting down receiver"
# A benchmark (VISTREL_WINE_PROGRAM_SCRIPT=1) runs as a plain script, with the arguments after PREFIX.
if [ -n "${VISTREL_WINE_PROGRAM_SCRIPT:-}" ]; then "$node" "$test_file" "${@:5}"; else "$node" --test "$test_file"; fi
