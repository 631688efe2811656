#!/usr/bin/env bash
# vistrel-receiver.exe under Wine for a user whose profile, program folder, shared data folder and
# temporary folder have Chinese names with spaces: every file the program makes lands in the folder
# it belongs in, and the path it hands to the AirPlay server arrives whole. The program runs beside
# the stand-in WebView2 loader (tests/fakes/webview2/) until the test ends its browser and the web
# view cannot be made again; a stand-in bundled AirPlay server records what it was given. (Wine sets SystemRoot for every process itself,
# so the logon task's Chinese command line is checked by the integration tests instead.) Runs inside run-in-netns on a virtual X display.
# Usage: windows_unicode_profile_test.sh RECEIVER_EXE LAUNCHER_EXE FAKE_TOOL_EXE FAKE_LOADER_DLL WINE_RUN PREFIX
set -euo pipefail
[ -n "${VISTREL_NETNS:-}" ] || { echo "runs inside run-in-netns only"; exit 77; }
built=$1 launcher=$2 fake_tool=$3 fake_loader=$4 wine_run=$5 prefix=$6
source "$(dirname "$0")/wine_program.sh"
windows() { printf 'Z:%s' "${1//\//\\}"; }  # Wine's drive Z: is the host's root

profile="$work/用户 张伟"
local_data="$profile/AppData/Local"
temp="$profile/AppData/Local/临时 文件"
shared="$work/程序 数据"
app="$work/会议室 投屏/Tavrin 程序"
mkdir -p "$local_data/Vistrel" "$temp" "$shared/Vistrel" "$app/airplay-runtime/bin"
cp "$built" "$fake_loader" "$app/"
cp -r "$(dirname "$built")/assets" "$app/"
# The bundled AirPlay server: a stand-in that records its command line and environment (it exits
# at once; the supervisor starts it again, which is fine here).
cp "$fake_tool" "$app/airplay-runtime/bin/uxplay.exe"
# Settings to read back, and a claim left by an earlier run.
printf '{\r\n  "notificationSound": false,\r\n  "startWithWindows": true\r\n}' >"$local_data/Vistrel/settings.json"
printf 'android' >"$shared/Vistrel/session.lock"
calls=$work/calls.jsonl

receiver="$app/$(basename "$built")"
cat >"$work/environment.txt" <<EOT
LOCALAPPDATA=$(windows "$local_data")
ProgramData=$(windows "$shared")
TEMP=$(windows "$temp")
FAKE_TOOL_LOG=$(windows "$calls")
PROGRAM=$(windows "$receiver")
VISTREL_FAKE_WEBVIEW2=broken-restart
VISTREL_FAKE_WEBVIEW2_RECORD=$(windows "$work/webview-record")
VISTREL_FAKE_WEBVIEW2_CUE=$(windows "$work/webview-cue")
EOT
cp "$launcher" "$work/launcher.exe"

log=$local_data/Vistrel/receiver.log
"$wine_run" "$prefix" cmd /c exit 0 >/dev/null 2>&1
# A UTF-8 locale on the host, so that Wine can name the Chinese folders on the Linux side; the
# program's ANSI code page is then 1252, which has no Chinese at all.
LC_ALL=C.UTF-8 LANG=C.UTF-8 "$wine_run" "$prefix" "$(windows "$work/launcher.exe")" \
  "$(windows "$work/environment.txt")" >"$work/output" 2>&1 &
pid=$!

page_loaded() { grep -q "navigate view=1 loaded" "$work/webview-record" 2>/dev/null; }
poll "the window's page was not loaded" page_loaded
echo end-browser >"$work/webview-cue"
poll "the window's failure was not logged in the Chinese profile" log_has "WebView runtime exited with an error"
poll "the program did not finish its stop sequence" log_has "Application main finished"
close_notice
wait "$pid" || true
pid=

log_has "The WebView2 runtime cannot start" || fail "the window did not fail for its web view alone"
# Every file in its folder, and no folder made anywhere else under a garbled name.
for file in settings.json receiver.log native-crash.log WebView2; do
  [ -e "$local_data/Vistrel/$file" ] || fail "no $file in the profile's Vistrel folder"
done
grep -q '"notificationSound": false' "$local_data/Vistrel/settings.json" || fail "the settings were not kept in the profile"
# Nothing starts this account at logon in this prefix (no Run value, no task): the setting says so.
grep -q '"startWithWindows": false' "$local_data/Vistrel/settings.json" || fail "start at logon said on with nothing registered"
[ -e "$shared/Vistrel/session.lock" ] && fail "the stale session.lock was not cleared"
[ ! -e "$shared/Vistrel/runtime" ] || fail "a copy of the AirPlay runtime was made in the shared folder"
found=$(find "$work" -name Vistrel | sort)
expected=$(printf '%s\n%s\n' "$local_data/Vistrel" "$shared/Vistrel" | sort)
[ "$found" = "$expected" ] || fail "Vistrel folders: $found"
if find "$prefix/drive_c" -newer "$work/environment.txt" -name Vistrel | grep -q .; then
  fail "a Vistrel folder was made in the Wine prefix's own profile"
fi

# What the program handed on, as the stand-ins received it.
[ -f "$calls" ] || fail "the AirPlay server never started"
python3 - "$calls" "$(windows "$shared/Vistrel/session.lock")" "$(windows "$app/airplay-runtime/bin")" <<'EOF_PY' || fail "the AirPlay server was handed a wrong path"
import json, sys
calls = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
env = {k.upper(): v for k, v in calls[0]["env"].items()}
assert env.get("VISTREL_SESSION_LOCK") == sys.argv[2], "AirPlay server's lock path: %r" % env.get("VISTREL_SESSION_LOCK")
assert sys.argv[3].lower() in env.get("PATH", "").lower().split(";")[0], "AirPlay server's PATH: %r" % env.get("PATH")
assert "VISTREL_APPROVAL_FILE" not in env, "an answer file was named"
EOF_PY
echo "log:"
cat "$log"
