#!/bin/sh
# Runs an mDNS test program inside a network namespace of its own, so that nothing on port 5353
# ever touches the machine's real interfaces.
#
#   mdns_netns.sh plain|avahi PROGRAM [ARGS...]
#
# The namespace holds one veth pair, both ends inside:
#   mdnsa  10.77.0.1/24, 10.77.9.1/24   where the responders under test live
#   mdnsb  10.77.0.2/24                 the peer side (Avahi's only interface in "avahi" mode)
# Both ends accept packets from the namespace's own addresses (accept_local), as a frame sent out
# of one end arrives at the other. "avahi" mode also starts a private D-Bus system bus and an
# avahi-daemon on mdnsb (its /run hidden behind a private tmpfs) and exports
# DBUS_SYSTEM_BUS_ADDRESS and VISTREL_MDNS_AVAHI=1 for avahi-browse and avahi-publish.
# Everything is removed on exit.
set -eu

mode=$1
shift
ns="vistrel-mdns-$$"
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
    ip netns del "$ns" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_ns() { ip netns exec "$ns" "$@"; }

ip netns add "$ns"
in_ns ip link set lo up
in_ns ip link add mdnsa type veth peer name mdnsb
in_ns ip addr add 10.77.0.1/24 dev mdnsa
in_ns ip addr add 10.77.9.1/24 dev mdnsa
in_ns ip addr add 10.77.0.2/24 dev mdnsb
for dev in all default mdnsa mdnsb; do
    in_ns sysctl -qw "net.ipv4.conf.$dev.accept_local=1" "net.ipv4.conf.$dev.rp_filter=0"
done
in_ns ip link set mdnsa up
in_ns ip link set mdnsb up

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
allow-interfaces=mdnsb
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
    in_ns unshare -m sh -c 'mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon &&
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

export VISTREL_MDNS_NETNS=1
status=0
in_ns "$@" || status=$?
if [ $status -ne 0 ] && [ -n "$avahi_pid" ]; then
    echo "--- avahi-daemon log" >&2
    cat "$work/avahi.log" >&2
fi
exit $status
