#!/usr/bin/env bash
# vistrel-receiver.exe under Wine with the code page of a Chinese Windows (936) for a user whose
# profile, program folder, shared data folder, temporary folder and system folder have Chinese
# names with spaces: every file the program makes lands in the folder it belongs in, and every
# path it hands on arrives whole. The program runs as shipped (the SDK's loader beside it) until
# the missing WebView2 Runtime ends it; a stand-in bundled AirPlay server and stand-in netsh.exe and
# schtasks.exe record what they were given. Runs inside run-in-netns on a virtual X display.
# Usage: windows_unicode_profile_test.sh RECEIVER_EXE LAUNCHER_EXE FAKE_TOOL_EXE WINE_RUN PREFIX
set -euo pipefail
[ -n "${VISTREL_NETNS:-}" ] || { echo "runs inside run-in-netns only"; exit 77; }
built=$1 launcher=$2 fake_tool=$3 wine_run=$4 prefix=$5
source "$(dirname "$0")/wine_program.sh"
windows() { printf 'Z:%s' "${1//\//\\}"; }  # Wine's drive Z: is the host's root

profile="$work/用户 张伟"
local_data="$profile/AppData/Local"
temp="$profile/AppData/Local/临时 文件"
shared="$work/程序 数据"
app="$work/会议室 投屏/Tavrin 程序"
system_root="$work/系统 目录"
mkdir -p "$local_data/Vistrel" "$temp" "$shared/Vistrel" "$app/airplay-runtime/bin" "$system_root/System32"
cp "$built" "$(dirname "$built")/WebView2Loader.dll" "$app/"
cp -r "$(dirname "$built")/assets" "$app/"
# The bundled AirPlay server and the system's tools: stand-ins that record their command line and
# environment (the server exits at once; the supervisor starts it again, which is fine here).
cp "$fake_tool" "$app/airplay-runtime/bin/uxplay.exe"
cp "$fake_tool" "$system_root/System32/netsh.exe"
cp "$fake_tool" "$system_root/System32/schtasks.exe"
# Start at logon is on: the tray renews the logon task at start. A claim left by an earlier run.
printf '{\r\n  "startWithWindows": true\r\n}' >"$local_data/Vistrel/settings.json"
printf 'android' >"$shared/Vistrel/session.lock"
calls=$work/calls.jsonl

receiver="$app/$(basename "$built")"
cat >"$work/environment.txt" <<EOT
LOCALAPPDATA=$(windows "$local_data")
ProgramData=$(windows "$shared")
TEMP=$(windows "$temp")
SystemRoot=$(windows "$system_root")
FAKE_TOOL_LOG=$(windows "$calls")
FAKE_TOOL_FILE_AFTER=/XML
FAKE_TOOL_WHEN=/Query
FAKE_TOOL_WHEN_EXIT=1
PROGRAM=$(windows "$receiver")
EOT
cp "$launcher" "$work/launcher.exe"

log=$local_data/Vistrel/receiver.log
"$wine_run" "$prefix" cmd /c exit 0 >/dev/null 2>&1
# zh_CN: Wine gives its programs the ANSI code page 936, as on a Chinese Windows.
LC_ALL=zh_CN.UTF-8 LANG=zh_CN.UTF-8 "$wine_run" "$prefix" "$(windows "$work/launcher.exe")" \
  "$(windows "$work/environment.txt")" >"$work/output" 2>&1 &
pid=$!

poll "the window's failure was not logged in the Chinese profile" log_has "WebView runtime exited with an error"
poll "the program did not finish its stop sequence" log_has "Application main finished"
close_notice
wait "$pid" || true
pid=

log_has "The Microsoft Edge WebView2 Runtime is not installed" || fail "the window did not fail for the runtime alone"
# Every file in its folder, and no folder made anywhere else under a garbled name.
for file in settings.json receiver.log native-crash.log WebView2; do
  [ -e "$local_data/Vistrel/$file" ] || fail "no $file in the profile's Vistrel folder"
done
grep -q '"startWithWindows": true' "$local_data/Vistrel/settings.json" || fail "the settings were not read from the profile"
[ -e "$shared/Vistrel/session.lock" ] && fail "the stale session.lock was not cleared"
marker="$shared/Vistrel/runtime/uxplay-1.74-vistrel-6/.vistrel-runtime"
[ -f "$marker" ] || fail "the AirPlay runtime was not installed into the shared folder"
found=$(find "$work" -name Vistrel | sort)
expected=$(printf '%s\n%s\n' "$local_data/Vistrel" "$shared/Vistrel" | sort)
[ "$found" = "$expected" ] || fail "Vistrel folders: $found"
if find "$prefix/drive_c" -newer "$work/environment.txt" -name Vistrel | grep -q .; then
  fail "a Vistrel folder was made in the Wine prefix's own profile"
fi

# What the program handed on, as the stand-ins received it.
python3 - "$calls" "$(windows "$shared/Vistrel/session.lock")" "$(windows "$receiver")" <<'EOF_PY'
import json, sys
calls = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
lock, receiver = sys.argv[2], sys.argv[3]
servers = [c for c in calls if c["tool"].lower() == "uxplay.exe"]
assert servers, "the AirPlay server never started"
env = {k.upper(): v for k, v in servers[0]["env"].items()}
assert env.get("VISTREL_SESSION_LOCK") == lock, "AirPlay server's lock path: %r" % env.get("VISTREL_SESSION_LOCK")
tasks = [c for c in calls if c["tool"].lower() == "schtasks.exe" and "/Create" in c["args"]]
netsh = [c for c in calls if c["tool"].lower() == "netsh.exe"]
print("netsh runs: %d, logon task creations: %d" % (len(netsh), len(tasks)))
if tasks:
    xml = bytes.fromhex(tasks[0]["file"]).decode("utf-16")
    assert "<Command>%s</Command>" % receiver in xml, "the task's command: " + xml
EOF_PY
echo "log:"
cat "$log"
