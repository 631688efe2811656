#!/bin/sh
# The peer side of the mDNS namespace tests; runs inside the namespace run-in-netns makes with
#   --link mdnsa=10.77.0.1/24 --link mdnsa=10.77.9.1/24
# (mdnsa holds the responders under test; its veth peer vpeer0 is the other host's side).
#
#   mdns_peer_side.sh plain|avahi PROGRAM [ARGS...]
#
# Gives vpeer0 the address 10.77.0.2/24 and lets both ends accept packets from the namespace's own
# addresses (accept_local), since a frame sent out of one end arrives at the other. "avahi" mode
# also starts a private D-Bus system bus and an avahi-daemon on vpeer0 (its /run hidden behind a
# private tmpfs) and exports DBUS_SYSTEM_BUS_ADDRESS and VISTREL_MDNS_AVAHI=1 for avahi-browse and
# avahi-publish. The daemons and their temp folder are removed on exit.
set -eu

mode=$1
shift
work=$(mktemp -d /tmp/vistrel-mdns.XXXXXX)
dbus_pid=""
avahi_pid=""

cleanup() {
    set +e
    if [ -n "$avahi_pid" ]; then
        kill "$avahi_pid" 2>/dev/null
        wait "$avahi_pid" 2>/dev/null
    fi
    if [ -n "$dbus_pid" ]; then kill "$dbus_pid" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ip addr add 10.77.0.2/24 broadcast + dev vpeer0
for dev in all default mdnsa vpeer0; do
    sysctl -qw "net.ipv4.conf.$dev.accept_local=1" "net.ipv4.conf.$dev.rp_filter=0"
done

if [ "$mode" = avahi ]; then
    cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
EOF
    cat >"$work/avahi.conf" <<EOF
[server]
host-name=avahipeer
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=vpeer0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
EOF
    dbus_pid=$(dbus-daemon --config-file="$work/bus.conf" --fork --print-pid)
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"
    unshare -m sh -c 'mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon &&
        exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$1"' avahi "$work/avahi.conf" \
        >"$work/avahi.log" 2>&1 &
    avahi_pid=$!
    tries=0
    until grep -q "Server startup complete" "$work/avahi.log"; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ] || ! kill -0 "$avahi_pid" 2>/dev/null; then
            echo "avahi-daemon did not start:" >&2
            cat "$work/avahi.log" >&2
            exit 1
        fi
        sleep 0.1
    done
    export VISTREL_MDNS_AVAHI=1
fi

status=0
"$@" || status=$?
if [ $status -ne 0 ] && [ -n "$avahi_pid" ]; then
    echo "--- avahi-daemon log" >&2
    cat "$work/avahi.log" >&2
fi
exit $status
