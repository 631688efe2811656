#!/usr/bin/env bash
# Tavrin-Setup.exe under Wine, in a fresh copy of a prefix of its own: an install folder that
# other accounts can write refused; a silent install (files, shortcuts, Add/Remove Programs values,
# the shared data folder emptied of what was planted there, the firewall rules through netsh); the
# installed program started from Program Files (it fails on the missing WebView2 Runtime, which
# Wine cannot provide, and says so); an install over it that keeps the user's settings and log
# and drops the copied AirPlay runtime, leaves a deleted desktop shortcut deleted and replaces a
# link in the shared folder's place without touching what it points to; an install whose firewall
# rules fail, one that would downgrade, and one while Tavrin runs where the installer cannot see
# its window (another session), each ending with its own status; a silent uninstall that removes the firewall rules, the
# logon task and the Run value and leaves nothing but the user's data; and one that removes the
# user's data too when asked. netsh.exe and schtasks.exe are stand-ins (tests/fakes/fake_tool.cpp)
# that record their arguments. Runs inside run-in-netns (the program binds
# the receiver's ports) on a virtual X display.
#   windows_setup_test.sh SETUP_EXE FAKE_TOOL_EXE PROBE_EXE WINE_RUN BASE_PREFIX
set -euo pipefail
[ -n "${VISTREL_NETNS:-}" ] || { echo "runs inside run-in-netns only"; exit 77; }
setup=$1 fake_tool=$2 probe=$3 wine_run=$4 base=$5
version=${setup##*Tavrin-Setup-}
version=${version%.exe}
here=$(cd "$(dirname "$0")" && pwd)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

work=$(mktemp -d)
prefix=$work/prefix
pid=
holder=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  if [ -n "$holder" ] && kill -0 "$holder" 2>/dev/null; then kill "$holder" 2>/dev/null || true; fi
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
uninstall_key='Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrin'
# expect_status STATUS WHAT COMMAND...: the command ends with STATUS.
expect_status() {
  local wanted=$1 what=$2 status=0
  shift 2
  "$@" || status=$?
  [ "$status" -eq "$wanted" ] || fail "$what: status $status, wanted $wanted"
  settle
}

# ---- refused: a folder that every account can write (Wine: a folder open to all on disk) ----
mkdir -p "$prefix/drive_c/Shared"
chmod 777 "$prefix/drive_c/Shared"
expect_status 3 "an install into a folder all accounts can write" wine_run "$setup" /S '/D=C:\Shared\Tavrin'
[ ! -e "$prefix/drive_c/Shared/Tavrin" ] || fail "the refused install left: $(find "$prefix/drive_c/Shared")"
$checks no-uninstall-entry "$prefix/system.reg" || fail "the refused install wrote its Add/Remove Programs entry"

# ---- silent install ----
# What another account could have left in the shared folder, under the earlier version's rights:
# a runtime copy, an answer, a lock. None of it stays.
mkdir -p "$program_data/runtime/uxplay-1.74-vistrel-5/bin"
echo planted >"$program_data/runtime/uxplay-1.74-vistrel-5/bin/uxplay.exe"
printf 'token allow\r\n' >"$program_data/airplay-approval.response"
printf airplay >"$program_data/session.lock"
wine_run "$setup" /S || fail "the silent install ended with status $?"
settle
[ -d "$program_data" ] && [ -z "$(ls -A "$program_data")" ] || fail "the shared folder kept: $(ls -A "$program_data")"
for file in vistrel-receiver.exe WebView2Loader.dll uninstall.exe assets/brand-logo.png assets/vistrel.ico licenses/Tavrin.txt; do
  [ -f "$program_files/$file" ] || fail "Program Files\\Tavrin\\$file is missing"
done
[ -d "$program_data" ] || fail "no shared data folder"
$checks shortcut "$start_menu" || fail "Start menu shortcut"
$checks shortcut "$desktop" || fail "desktop shortcut"
$checks uninstall-entry "$prefix/system.reg" || fail "Add/Remove Programs entry"
$checks tools "$tools" install || fail "the firewall rules at install"
$checks reg-value "$prefix/system.reg" "$uninstall_key" DesktopShortcut dword:00000001 || fail "the desktop choice"
[ -f "$program_files/airplay-runtime/bin/uxplay.exe" ] || fail "no AirPlay server beside the program"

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
rm "$desktop"
wine_run "$setup" /S || fail "the install over the old one ended with status $?"
settle
cmp -s "$settings" "$work/settings.before" || fail "the settings changed on the upgrade"
cmp -s "$log" "$work/log.before" || fail "the log changed on the upgrade"
[ ! -e "$program_data/runtime" ] || fail "the copied AirPlay runtime stayed"
[ -f "$program_files/vistrel-receiver.exe" ] || fail "the program is missing after the upgrade"
$checks uninstall-entry "$prefix/system.reg" || fail "Add/Remove Programs entry after the upgrade"
[ ! -e "$desktop" ] || fail "the silent upgrade put back the desktop shortcut the administrator had deleted"
$checks reg-value "$prefix/system.reg" "$uninstall_key" DesktopShortcut dword:00000000 || fail "the desktop choice after the upgrade"
[ -e "$start_menu" ] || fail "the Start menu shortcut went on the upgrade"

# ---- a link in the shared folder's place goes; what it points to stays ----
mkdir -p "$work/elsewhere"
echo keep >"$work/elsewhere/canary"
rm -rf "$program_data"
ln -s "$work/elsewhere" "$program_data"
status=0
wine_run "$setup" /S || status=$?
settle
[ -f "$work/elsewhere/canary" ] || fail "the installer emptied the folder a link in the shared folder's place pointed to"
# Windows removes the link itself; Wine cannot, and the installer then says that the step failed.
case $status in
  0) [ -d "$program_data" ] && [ ! -L "$program_data" ] || fail "the shared folder is still a link" ;;
  5) [ -L "$program_data" ] || fail "status 5 but the link is gone" ;;
  *) fail "the install over a linked shared folder ended with status $status" ;;
esac
rm -f "$program_data"
mkdir -p "$program_data"

# ---- every firewall rule refused: installed, but said, and a status of its own ----
rm -f "$tools"
FAKE_TOOL_WHEN=add FAKE_TOOL_WHEN_EXIT=1 FAKE_TOOL_WHEN_STDERR="refused" \
  expect_status 5 "an install whose firewall rules all failed" wine_run "$setup" /S
$checks tools "$tools" install || fail "the firewall rules of the failing install"
[ -f "$program_files/vistrel-receiver.exe" ] || fail "the program is missing after the install with failing rules"

# ---- no downgrade without asking ----
wine_run reg add "HKLM\\$uninstall_key" /v DisplayVersion /d 9.0.0 /f >/dev/null
settle
cp "$program_files/vistrel-receiver.exe" "$work/program.before"
expect_status 6 "a silent downgrade" wine_run "$setup" /S
$checks reg-value "$prefix/system.reg" "$uninstall_key" DisplayVersion '"9.0.0"' || fail "the refused downgrade changed the entry"
expect_status 0 "a downgrade asked for" wine_run "$setup" /S /ALLOWDOWNGRADE
$checks reg-value "$prefix/system.reg" "$uninstall_key" DisplayVersion "\"$version\"" || fail "the downgrade asked for"

# ---- Tavrin running where the installer sees no window of it: another user's session ----
flag=$work/holding
"$wine_run" "$prefix" "$probe" hold-mutex 'Global\VistrelReceiver' "Z:$flag" &
holder=$!
poll "the stand-in Tavrin of another session did not start" test -f "$flag"
# (Not settled: the stand-in is a program of the prefix too, and runs on.)
status=0
wine_run "$setup" /S || status=$?
rm -f "$flag"
[ "$status" -eq 4 ] || fail "an install while Tavrin runs in another session: status $status, wanted 4"
wait "$holder" || fail "the stand-in Tavrin of another session failed"
holder=
settle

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
