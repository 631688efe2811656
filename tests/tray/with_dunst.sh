#!/bin/sh
# Runs a command with dunst as the session bus's notification service (run it inside
# dbus-run-session and an X server). Every balloon dunst receives is appended to the file named
# by VISTREL_NOTIFICATION_RECORD as "application<TAB>summary<TAB>body".
set -eu
work=$(mktemp -d)
dunst_pid=
finish() {
    [ -n "$dunst_pid" ] && kill "$dunst_pid" 2>/dev/null && wait "$dunst_pid" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT

cat >"$work/record.sh" <<EOF
#!/bin/sh
printf '%s\t%s\t%s\n' "\$1" "\$2" "\$3" >>"$work/record.txt"
EOF
chmod +x "$work/record.sh"
cat >"$work/dunstrc" <<EOF
[record]
    summary = "*"
    script = $work/record.sh
EOF
: >"$work/record.txt"

dunst -config "$work/dunstrc" >"$work/dunst.log" 2>&1 &
dunst_pid=$!
if ! gdbus wait --session --timeout 15 org.freedesktop.Notifications; then
    echo "dunst did not take the notification service" >&2
    cat "$work/dunst.log" >&2
    exit 1
fi

status=0
VISTREL_NOTIFICATION_RECORD="$work/record.txt" "$@" || status=$?
exit "$status"
