#!/usr/bin/env bash
# Tavrin-Setup.exe under Wine, in a fresh copy of a prefix of its own: a silent install (files,
# shortcuts, Add/Remove Programs values, shared data folder, the firewall rules through netsh); the
# installed program started from Program Files (it fails on the missing WebView2 Runtime, which
# Wine cannot provide, and says so); an install over it that keeps the user's settings and log
# and drops the copied AirPlay runtime; a silent uninstall that removes the firewall rules, the
# logon task and the Run value and leaves nothing but the user's data; and one that removes the
# user's data too when asked. netsh.exe and schtasks.exe are stand-ins (tests/fakes/fake_tool.cpp)
# that record their arguments. Runs inside run-in-netns (the program binds
# the receiver's ports) on a virtual X display.
#   windows_setup_test.sh SETUP_EXE FAKE_TOOL_EXE WINE_RUN BASE_PREFIX
set -euo pipefail
[ -n "${VISTREL_NETNS:-}" ] || { echo "runs inside run-in-netns only"; exit 77; }
setup=$1 fake_tool=$2 wine_run=$3 base=$4
here=$(cd "$(dirname "$0")" && pwd)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

work=$(mktemp -d)
prefix=$work/prefix
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  # Only this copy's Wine server and programs: the prefix is ours alone.
  [ -d "$prefix" ] && WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$here/../app/wine_program_env.sh"
wine_run() { "$wine_run" "$prefix" "$@"; }
settle() { WINEPREFIX=$prefix "$wineserver" -w; }  # every program of the prefix has ended, its registry is on disk

# A prefix made once (slow), copied for every run so that each starts from a clean machine.
"$wine_run" "$base" cmd /c exit 0 >/dev/null 2>&1
WINEPREFIX=$base "$wineserver" -w
cp -a "$base" "$prefix"

# The stand-in tools in the prefix's System32, where the program and the helper find the real
# ones (<SystemRoot>\System32; Wine sets SystemRoot itself), loaded instead of Wine's own.
for tool in netsh schtasks; do
  cp "$fake_tool" "$prefix/drive_c/windows/system32/$tool.exe"
  "$wine_run" "$prefix" reg add 'HKCU\Software\Wine\DllOverrides' /v "$tool.exe" /d native /f >/dev/null
done
export FAKE_TOOL_LOG="Z:$work/tools.jsonl"
tools=$work/tools.jsonl

program_files="$prefix/drive_c/Program Files/Tavrin"
program_data="$prefix/drive_c/ProgramData/Vistrel"
start_menu="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tavrin.lnk"
desktop="$prefix/drive_c/users/Public/Desktop/Tavrin.lnk"
local_data=$(find "$prefix/drive_c/users" -maxdepth 3 -path '*/AppData/Local' -type d | grep -v /Public/ | head -n 1)
[ -n "$local_data" ] || fail "no LOCALAPPDATA in the Wine prefix"
log=$local_data/Vistrel/receiver.log
checks="python3 $here/windows_setup_checks.py"

# ---- silent install ----
wine_run "$setup" /S || fail "the silent install ended with status $?"
settle
for file in vistrel-receiver.exe WebView2Loader.dll uninstall.exe assets/brand-logo.png assets/vistrel.ico licenses/Tavrin.txt; do
  [ -f "$program_files/$file" ] || fail "Program Files\\Tavrin\\$file is missing"
done
[ -d "$program_data" ] || fail "no shared data folder"
$checks shortcut "$start_menu" || fail "Start menu shortcut"
$checks shortcut "$desktop" || fail "desktop shortcut"
$checks uninstall-entry "$prefix/system.reg" || fail "Add/Remove Programs entry"
$checks tools "$tools" install || fail "the firewall rules at install"

# ---- the installed program, started from Program Files ----
rm -f "$tools"
"$wine_run" "$prefix" 'C:\Program Files\Tavrin\vistrel-receiver.exe' >"$work/program-output" 2>&1 &
pid=$!
poll "the window's failure was not logged" log_has "WebView runtime cannot run"
log_has "The Microsoft Edge WebView2 Runtime is not installed" || fail "the missing WebView2 runtime is not named as the cause"
close_notice
status=0
wait "$pid" || status=$?
pid=
[ "$status" -ne 0 ] || fail "exit status 0 after the window failed"
settle

# ---- install over it: settings and log stay, the copied AirPlay runtime goes ----
settings=$local_data/Vistrel/settings.json
[ -f "$settings" ] || fail "the program wrote no settings"
printf '{\r\n  "quality": "ultra"\r\n}' >"$settings"
cp "$settings" "$work/settings.before"
cp "$log" "$work/log.before"
mkdir -p "$program_data/runtime/uxplay-1.74-vistrel-5/bin"
echo old >"$program_data/runtime/uxplay-1.74-vistrel-5/bin/uxplay.exe"
wine_run "$setup" /S || fail "the install over the old one ended with status $?"
settle
cmp -s "$settings" "$work/settings.before" || fail "the settings changed on the upgrade"
cmp -s "$log" "$work/log.before" || fail "the log changed on the upgrade"
[ ! -e "$program_data/runtime" ] || fail "the copied AirPlay runtime stayed"
[ -f "$program_files/vistrel-receiver.exe" ] || fail "the program is missing after the upgrade"
$checks uninstall-entry "$prefix/system.reg" || fail "Add/Remove Programs entry after the upgrade"

# ---- silent uninstall: nothing but the user's data stays ----
wine_run reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v Vistrel /d '"C:\Program Files\Tavrin\vistrel-receiver.exe"' /f >/dev/null
settle
rm -f "$tools"
# The uninstaller copies itself away and runs from there: settle waits for that copy too.
wine_run 'C:\Program Files\Tavrin\uninstall.exe' /S || fail "the silent uninstall ended with status $?"
settle
[ ! -e "$program_files" ] || fail "left in Program Files: $(find "$program_files" | head)"
[ ! -e "$program_data" ] || fail "left in ProgramData: $(find "$program_data" | head)"
[ ! -e "$start_menu" ] || fail "the Start menu shortcut stayed"
[ ! -e "$desktop" ] || fail "the desktop shortcut stayed"
$checks no-uninstall-entry "$prefix/system.reg" || fail "the Add/Remove Programs entry stayed"
$checks no-run-value "$prefix/user.reg" || fail "the Run value stayed"
$checks tools "$tools" uninstall || fail "the rules and the task at uninstall"
cmp -s "$settings" "$work/settings.before" || fail "the uninstall touched the user's settings"
[ -f "$log" ] || fail "the uninstall removed the user's log"

# ---- asked to, the uninstaller removes the user's data too ----
wine_run "$setup" /S || fail "the second install ended with status $?"
settle
wine_run 'C:\Program Files\Tavrin\uninstall.exe' /S /REMOVEUSERDATA || fail "the uninstall with data ended with status $?"
settle
[ ! -e "$local_data/Vistrel" ] || fail "the user's data stayed although asked to remove it"
[ ! -e "$program_files" ] || fail "left in Program Files after the second uninstall"
echo "installed, started, upgraded and uninstalled under Wine"
