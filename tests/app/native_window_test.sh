#!/usr/bin/env bash
# The player page in the program's own WebKitGTK window, driven as a person would with keyboard and
# mouse (xdotool): the controls show the stored settings (get_settings through the native bridge),
# a quality change and a name change typed into the window land in settings.json, a sender waits
# for approval and is allowed with a click, and the stream plays with the statistics panel open.
# Screenshots of the welcome panel, the approval prompt and the stream go to ARTIFACT_DIR.
# The build tree has no AirPlay server, so the program runs from a folder of its own laid out as
# shipped, with the idle AirPlay stand-in as airplay-runtime/bin/uxplay: the page then shows what a
# user sees, not the missing-runtime error.
# Runs inside its own network namespace (run-in-netns) on a virtual X server (xvfb-run).
#   native_window_test.sh RECEIVER SENDER FAKE_UXPLAY ARTIFACT_DIR
set -euo pipefail
built_receiver=$1
sender=$2
fake_uxplay=$3
artifacts=$4
source "$(dirname "$0")/program_env.sh"
trap 'kill "${program:-}" "${sending:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$artifacts"
sender_out=$work/sender.txt
failure_files+=("$sender_out")
settings_has() { grep -q -- "$1" "$data/settings.json"; }
shot() {  # shot NAME: the window as it is on screen
  local file=$artifacts/$1.png
  import -window "$window" "$file"
  echo "screenshot: $file"
}
# Centre "X Y" of the pixels of COLOUR in IMAGE (a button painted in a colour of its own).
centre_of() {
  convert "$1" -fuzz 3% -fill black +opaque "$2" -fill white -opaque "$2" -trim -format '%[fx:page.x+w/2] %[fx:page.y+h/2]\n' info:
}
# The brightness (0..1) of IMAGE at X,Y.
brightness() { convert "$1" -format "%[fx:p{$2,$3}.intensity]" info:; }

lay_out_app "$built_receiver" "$fake_uxplay"

# Stored settings that differ from a first start's: the page must show these.
mkdir -p "$data"
printf '{\r\n  "quality": "high",\r\n  "machineId": "0d3c5f2e-8a41-4c6b-9a7e-2b5f1c9d8e70",\r\n  "receiverName": "Tavrin - 三楼会议室",\r\n  "minimizeToTray": true,\r\n  "startWithWindows": false,\r\n  "notificationSound": true\r\n}' \
  >"$data/settings.json"

"$receiver" & program=$!
poll "no page connection" log_has "Player event=websocket-open"
window=""
find_window() { window=$(xdotool search --onlyvisible --name '^Tavrin$' 2>/dev/null | head -n 1); [ -n "$window" ]; }
poll "no visible window" find_window
xdotool windowfocus --sync "$window"
sleep 2  # the page asks for the settings once the bridge is ready; let it paint
shot welcome

# The first control in tab order is the quality select, showing "high"; one step down is "ultra".
xdotool key --window "$window" Tab
sleep 0.3
xdotool key --window "$window" Down
poll "quality change not stored" settings_has '"quality": "ultra"'
poll "no quality change in the log" log_has "Quality preference changed to ultra"

# Next, the name field: appending keeps the stored name only if the field was filled with it.
xdotool key --window "$window" Tab
sleep 0.3
xdotool key --window "$window" End
xdotool type --window "$window" --delay 60 " B2"
xdotool key --window "$window" Return
poll "name change not stored" settings_has '"receiverName": "Tavrin - 三楼会议室 B2"'
poll "no name change in the log" log_has "Receiver name changed to Tavrin - 三楼会议室 B2"

# A sender asks; the prompt shows; a click on its blue "允许投屏" lets it in. It streams a slide,
# as a tablet in a meeting would (made here: no media in git).
cat >"$work/slide.filter" <<'FILTER'
drawbox=x=80:y=90:w=1120:h=540:color=white@0.10:t=fill,
drawbox=x=80:y=90:w=8:h=540:color=0x38bdf8@0.9:t=fill,
drawtext=fontfile=/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc:text='第三季度产品评审':fontcolor=white:fontsize=56:x=132:y=140,
drawtext=font='Noto Sans CJK SC':text='门店扫码点单 · 会员体系升级':fontcolor=0xbae6fd:fontsize=30:x=134:y=226,
drawtext=font='Noto Sans CJK SC':text='•  新版点单流程上线 42 家门店':fontcolor=white:fontsize=30:x=134:y=320,
drawtext=font='Noto Sans CJK SC':text='•  平均出单时间缩短至 3.1 分钟':fontcolor=white:fontsize=30:x=134:y=380,
drawtext=font='Noto Sans CJK SC':text='•  会员复购人数环比增长 1.8 倍':fontcolor=white:fontsize=30:x=134:y=440,
drawbox=x=134:y=548:w=1012:h=6:color=white@0.18:t=fill,
drawbox=x=134:y=548:w=640:h=6:color=0x38bdf8:t=fill,
drawtext=font='Noto Sans CJK SC':text='%{pts\:hms}':fontcolor=white@0.7:fontsize=22:x=1030:y=572
FILTER
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi \
  -i "gradients=s=1280x720:r=30:c0=0x0f2a5c:c1=0x0d6e8a:x0=0:y0=0:x1=1280:y1=720:speed=0.004" -t 8 \
  -filter_script:v "$work/slide.filter" -c:v libx264 -preset veryfast -bf 0 -g 60 -pix_fmt yuv420p \
  -f h264 "$work/slide.h264"
"$sender" --host 192.168.1.20 --file "$work/slide.h264" --loop --device-name "Galaxy Tab S9" --duration 60 \
  >"$sender_out" 2>&1 & sending=$!
poll "no approval request" log_has "Waiting for user approval"
sleep 1.5
shot approval
read -r x y < <(centre_of "$artifacts/approval.png" '#2563eb')
echo "allow button at $x,$y"
xdotool mousemove --window "$window" "${x%.*}" "${y%.*}" click 1
poll "the click did not allow the device" log_has "allowed=True"
poll "no stream at the sender" grep -q "^streaming" "$sender_out"
poll "no frame drawn in the window" log_has "Player event=first-frame-rendered detail=1280x720"

# The statistics panel, dark, opens over the bright test picture at the top right. A click on the
# picture starts keyboard navigation there; the statistics button is the next control.
sleep 3
xdotool mousemove --window "$window" 600 400 click 1
import -window "$window" "$work/before.png"
xdotool key --window "$window" Tab
sleep 0.3
xdotool key --window "$window" Return
# Another click on the picture takes the focus ring off the button; the panel stays.
xdotool mousemove --window "$window" 600 400 click 1
sleep 2.5
shot streaming
before=$(brightness "$work/before.png" 1080 250)
after=$(brightness "$artifacts/streaming.png" 1080 250)
echo "brightness where the statistics panel opens: before $before, after $after"
awk -v b="$before" -v a="$after" 'BEGIN { exit !(a < 0.25 && a < b * 0.6) }' || fail "statistics panel not open"

kill -TERM "$program"
set +e
wait "$program"; status=$?
set -e
program=""
[ "$status" -eq 0 ] || fail "exit status $status"
echo "native window test passed"
