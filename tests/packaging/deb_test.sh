#!/usr/bin/env bash
# The .deb as a user gets it: installed with apt-get on this machine, `tavrin` started from
# /usr/bin in a network namespace of its own on a virtual X server (deb_run.sh), then purged,
# after which nothing of the package may stay. Needs root (skipped without).
#   deb_test.sh DEB SENDER
#
# The package name is ours, so the test must never touch a tavrin that somebody else installed:
# one run at a time on the machine (a lock), and a tavrin found installed is left alone (the test
# is skipped) unless the owner file says an earlier run of this test installed it and is gone.
# The package is purged however the run ends; a run that was killed outright is cleaned up by the
# next one.
set -euo pipefail
deb=$(realpath "$1")
sender=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
run_in_netns=$here/../netns/run-in-netns
readonly PACKAGE=tavrin
readonly OWNER_FILE=/var/tmp/vistrel-deb-test.owner

[ "$(id -u)" -eq 0 ] || { echo "needs root to install a package; skipped"; exit 77; }
[ -f "$deb" ] || { echo "FAIL: no package at $deb (scripts/package.sh builds it)"; exit 1; }

fail() { echo "FAIL: $*"; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -q 'ok installed'; }
known_to_dpkg() { dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -qv 'not-installed'; }
apt() { DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=300 "$@"; }

exec 9>/run/lock/vistrel-deb-test.lock
flock -w 300 9 || fail "another run of this test holds the lock"

if known_to_dpkg; then
  owner=$(cat "$OWNER_FILE" 2>/dev/null || true)
  if [ -z "$owner" ] || kill -0 "$owner" 2>/dev/null; then
    echo "a $PACKAGE package that this test did not install is on the machine; skipped"
    exit 77
  fi
  echo "purging the $PACKAGE left by a killed run (process $owner)"
  apt purge "$PACKAGE" >/dev/null
  rm -f "$OWNER_FILE"
fi

work=$(mktemp -d)
purge() {
  if known_to_dpkg; then apt purge "$PACKAGE" >/dev/null || dpkg --purge "$PACKAGE" || true; fi
  known_to_dpkg || rm -f "$OWNER_FILE"
  rm -rf "$work"
}
trap purge EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# What of the package is on the machine before the install (shared folders such as /usr/share)
# stays after the purge; everything else must go again.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's,^\./,/,; s,/$,,' | grep -v '^$' | sort >"$work/paths"
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
done <"$work/paths" >"$work/before"

echo $$ >"$OWNER_FILE"
apt install --no-install-recommends "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }
installed || fail "not installed after apt-get install"

# Where things are, and that the program is reached through the command's link.
for path in /usr/bin/tavrin /usr/lib/tavrin/vistrel-receiver /usr/lib/tavrin/assets/brand-logo.png \
            /usr/lib/tavrin/airplay-runtime/bin/uxplay /usr/share/applications/org.vistrel.Tavrin.desktop \
            /usr/share/metainfo/org.vistrel.Tavrin.metainfo.xml /usr/share/doc/tavrin/copyright \
            /usr/share/icons/hicolor/48x48/apps/org.vistrel.Tavrin.png /usr/share/man/man1/tavrin.1.gz; do
  grep -qx "$path" "$work/paths" || fail "$path is not in the package"
done
[ "$(readlink -f /usr/bin/tavrin)" = /usr/lib/tavrin/vistrel-receiver ] || fail "/usr/bin/tavrin points elsewhere"
for size in 16 24 32 48 64 128 256; do
  [ "$(identify -format '%wx%h' "/usr/share/icons/hicolor/${size}x${size}/apps/org.vistrel.Tavrin.png")" = "${size}x${size}" ] \
    || fail "the ${size}px icon has another size"
done
# The libraries the binaries link (the AirPlay server: libplist, OpenSSL) came into Depends by themselves.
depends=$(dpkg-query -W -f='${Depends}' "$PACKAGE")
for library in libwebkit2gtk-4.1-0 libgtk-3-0 libstdc++6 libplist3 libssl3; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
# The AirPlay server shows and plays nothing itself: no GStreamer of its own goes with it.
if dpkg -L "$PACKAGE" | grep -E 'airplay-runtime/(plugins|libexec)|libgst'; then fail "the package ships GStreamer"; fi
desktop-file-validate /usr/share/applications/org.vistrel.Tavrin.desktop || fail "desktop entry"
grep -qx 'Name\[zh_CN\]=.*' /usr/share/applications/org.vistrel.Tavrin.desktop || fail "no Chinese name"
appstreamcli validate --no-net /usr/share/metainfo/org.vistrel.Tavrin.metainfo.xml || fail "AppStream metadata"

"$run_in_netns" --link wlan0=192.168.1.20/24 -- \
  xvfb-run -a -s "-screen 0 1400x900x24" "$here/deb_run.sh" /usr/bin/tavrin "$sender" \
  || fail "the installed program"

apt purge "$PACKAGE" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get purge"; }
! known_to_dpkg || fail "dpkg still knows $PACKAGE after the purge"
rm -f "$OWNER_FILE"
left=()
while read -r path; do
  if { [ -e "$path" ] || [ -L "$path" ]; } && ! grep -qxF "$path" "$work/before"; then left+=("$path"); fi
done <"$work/paths"
[ ${#left[@]} -eq 0 ] || fail "left after the purge: ${left[*]}"
ls /var/lib/dpkg/info/"$PACKAGE".* >/dev/null 2>&1 && fail "dpkg's files of $PACKAGE are left"
echo "installed, ran, purged: nothing left"
