#!/usr/bin/env bash
# The tests' AAC-ELD encoder: Debian's non-free libfdk-aac2, fetched through a source list of this
# script's own and unpacked into FOLDER (not installed: nothing that ships can link it), for
# tests/airplay/eld_encoder.py. Debian's main has no AAC-ELD encoder.
#
#   fetch_eld_encoder.sh FOLDER      FOLDER/libfdk-aac.so.2 afterwards
#
# Exits 77 (CTest's skip) when the package cannot be had; the ELD tests then skip.
set -euo pipefail
folder=${1:?usage: fetch_eld_encoder.sh FOLDER}
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
library=$folder/libfdk-aac.so.2
[ -f "$library" ] && { echo "AAC-ELD test encoder: $library"; exit 0; }
work=$folder/apt
rm -rf "$work"
mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/unpacked"
printf '%s\n' "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm non-free" \
  >"$work/sources.list"
apt_options=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work" -o "Dir::Cache::archives=$work/archives"
  -o APT::Sandbox::User=root)
skip() {
  echo "AAC-ELD test encoder not available ($1): the AAC-ELD tests skip" >&2
  exit 77
}
command -v apt-get >/dev/null || skip "no apt-get"
apt-get "${apt_options[@]}" -qq update >"$work/update.log" 2>&1 || skip "apt-get update failed"
(cd "$work/archives" && apt-get "${apt_options[@]}" -qq download libfdk-aac2 >"$work/download.log" 2>&1) ||
  skip "libfdk-aac2 could not be downloaded"
deb=$(find "$work/archives" -maxdepth 1 -name 'libfdk-aac2_*.deb' | head -n 1)
[ -n "$deb" ] || skip "no libfdk-aac2 package"
dpkg-deb -x "$deb" "$work/unpacked"
found=$(find "$work/unpacked" -name 'libfdk-aac.so.2.*' -type f | head -n 1)
[ -n "$found" ] || skip "the package holds no libfdk-aac.so.2"
cp "$found" "$library.partial"
mv "$library.partial" "$library"
echo "AAC-ELD test encoder: $library ($(basename "$deb"))"
