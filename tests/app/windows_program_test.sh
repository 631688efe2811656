#!/usr/bin/env bash
# vistrel-receiver.exe under Wine, laid out as it ships (the SDK's WebView2Loader.dll beside it):
# Wine has no WebView2 Runtime, so the program finds that its window cannot run before it binds a
# port, announces itself or starts the AirPlay server. It logs that cause, tells the user in a
# message box and, once the box is closed, exits with a non-zero status. Runs inside run-in-netns (the program binds the
# receiver's ports) on a virtual X display (Wine opens windows only there), in a Wine prefix of
# its own. It also reads the executable's version resource and manifest as Windows would.
# Usage: windows_program_test.sh RECEIVER_EXE WINE_RUN PREFIX VERSION
set -euo pipefail
[ -n "${VISTREL_NETNS:-}" ] || { echo "runs inside run-in-netns only"; exit 77; }
built=$1 wine_run=$2 prefix=$3 version=$4
source "$(dirname "$0")/wine_program.sh"

# A GUI program: Windows opens no console window with it.
objdump=$(command -v x86_64-w64-mingw32-objdump || echo objdump)
headers=$("$objdump" -p "$built")
grep -q "^Subsystem.*(Windows GUI)" <<<"$headers" || fail "not a GUI-subsystem executable"
# Explorer's properties and the Task Manager read the version resource; the manifest keeps the
# program unelevated, with the current controls and sharp on every screen.
resources=$("$(command -v x86_64-w64-mingw32-windres || echo windres)" -i "$built" -O rc)
IFS=. read -r major minor patch <<<"$version"
for expected in "FILEVERSION $major, $minor, $patch, 0" "PRODUCTVERSION $major, $minor, $patch, 0" \
    "\"FileVersion\", \"$version\"" "\"ProductVersion\", \"$version\"" '"ProductName", "Tavrin"' \
    '"CompanyName", "Vistrel"' '"FileDescription", L"Tavrin \x65e0\x7ebf\x6295\x5c4f\x63a5\x6536\x7aef"' \
    'requestedExecutionLevel level=""asInvoker""' 'name=""Microsoft.Windows.Common-Controls"" version=""6.0.0.0""' \
    '>PerMonitorV2</dpiAwareness>'; do
  grep -qF -- "$expected" <<<"$resources" || fail "the executable's resources lack: $expected"
done

# The program as shipped: the loader of the WebView2 SDK beside it.
app=$work/app
mkdir -p "$app"
cp "$built" "$(dirname "$built")/WebView2Loader.dll" "$app/"
cp -r "$(dirname "$built")/assets" "$app/"
receiver=$app/$(basename "$built")

# A first call creates the prefix; the program's data folder starts empty at every run.
"$wine_run" "$prefix" cmd /c exit 0 >/dev/null 2>&1
data=$(find "$prefix/drive_c/users" -maxdepth 3 -path '*/AppData/Local' -type d | grep -v /Public/ | head -n 1)
[ -n "$data" ] || fail "no LOCALAPPDATA in the Wine prefix"
rm -rf "$data/Vistrel"
log=$data/Vistrel/receiver.log

"$wine_run" "$prefix" "$receiver" >"$work/output" 2>&1 &
pid=$!

poll "the window's failure was not logged" log_has "WebView runtime cannot run"
poll "the program did not finish" log_has "Application main finished"
for started in "listening on" "Starting receiver" "Starting AirPlay" "mDNS"; do
  if log_has "$started"; then fail "a receiver that cannot show its window started ($started)"; fi
done
log_has "starting runtime=WebView2 unavailable (0x80070002)" || fail "the start line does not say the runtime is missing"
log_has "The Microsoft Edge WebView2 Runtime is not installed (0x80070002)" ||
  fail "the cause (the missing runtime) was not logged"
if log_has "WebView2Loader.dll"; then fail "the shipped loader was reported missing"; fi
if log_has "Window closed event"; then fail "a failed window was reported as closed by the user"; fi
kill -0 "$pid" 2>/dev/null || fail "the program ended without waiting for the user to read the notice"

expect_failed_exit "the window failed"
