#!/usr/bin/env bash
# Builds the AirPlay server and lays out airplay-runtime/ beside the receiver in the build folder
# ($VISTREL_BUILD_DIR, default build). With --asan it builds only the server, with AddressSanitizer,
# as uxplay-asan/build/uxplay in the build folder (for tests/airplay/airplay_fuzz.py).
#
#   airplay-runtime/bin/uxplay                    the server with our extension (airplay-server/)
#   airplay-runtime/plugins/                      the GStreamer plugins it uses, from the system
#   airplay-runtime/libexec/gst-plugin-scanner    GStreamer's plugin scanner, from the system
#   airplay-runtime/licenses/                     the server's licences and the plugins' copyrights
#
# The server's source stays in ../shared/third_party/uxplay-1.74 (read-only): it is copied into
# the build folder and our patches are applied there. Skips everything when the runtime was built
# from the same source, patches and script; otherwise only changed files are compiled again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${VISTREL_BUILD_DIR:-build}
[[ $build_dir = /* ]] || build_dir=$root/$build_dir
source_dir=${VISTREL_UXPLAY_SOURCE:-$root/../shared/third_party/uxplay-1.74}
work=$build_dir/uxplay
runtime=$build_dir/airplay-runtime
stamp_file=$runtime/.vistrel-build-stamp

# Plugins of the mirror pipeline (parse, decode, convert, show), its audio, and HLS playback.
PLUGINS=(coreelements app typefindfunctions playback videoparsersbad libav videoconvertscale
  autodetect ximagesink xvimagesink waylandsink audioconvert audioresample volume pulseaudio
  audioparsers level jpeg debugutilsbad isomp4 videorate deinterlace videofilter matroska mpegtsdemux hls adaptivedemux2 soup)
# Debian packages whose copyright files go with the copied plugins.
PLUGIN_PACKAGES=(gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-x libgstreamer1.0-0)

[ -f "$source_dir/uxplay.cpp" ] || { echo "build-airplay: no UxPlay source in $source_dir" >&2; exit 1; }

# What the runtime is built from; a change of any of it rebuilds.
stamp() {
  {
    (cd "$source_dir" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
    (cd "$root" && find airplay-server -type f -print0 | sort -z | xargs -0 sha256sum)
    sha256sum "$root/scripts/build-airplay.sh"
  } | sha256sum | cut -d' ' -f1
}
wanted=$(stamp)
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

# copy_and_patch FOLDER: the source with our files and patches in FOLDER/src. A fresh copy keeps
# the source's own times, so that only patched files look changed to Ninja.
copy_and_patch() {
  rm -rf "$1/src"
  mkdir -p "$1"
  cp -a "$source_dir" "$1/src"
  cp -a airplay-server/src/. "$1/src/"
  local patch_file
  for patch_file in airplay-server/patches/*.patch; do
    patch -d "$1/src" -p1 --forward --quiet <"$root/$patch_file"
  done
}

if [[ ${1:-} == --asan ]]; then
  asan=$build_dir/uxplay-asan
  if [ -x "$asan/build/uxplay" ] && [ "$(cat "$asan/.vistrel-build-stamp" 2>/dev/null)" = "$wanted" ]; then
    echo "AirPlay server with sanitizers up to date: $asan/build/uxplay"
    exit 0
  fi
  bash scripts/install-deps.sh airplay
  copy_and_patch "$asan"
  flags="-fsanitize=address -fno-omit-frame-pointer"
  cmake -S "$asan/src" -B "$asan/build" -G Ninja -DUSE_MDNS=1 -DNO_MARCH_NATIVE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  cmake --build "$asan/build" -j "$(nproc 2>/dev/null || echo 2)"
  echo "$wanted" >"$asan/.vistrel-build-stamp"
  echo "AirPlay server with sanitizers built: $asan/build/uxplay"
  exit 0
fi

# ---- the front end without GLib or GStreamer (airplay-server/frontend) ----
# The same patched source with our front end instead of uxplay.cpp, in airplay-frontend/ (its own
# copy and CMake build folder), laid out as airplay-frontend/bin/uxplay; airplay-runtime/ is not touched.
frontend=$build_dir/airplay-frontend
if [ -x "$frontend/bin/uxplay" ] && [ "$(cat "$frontend/.vistrel-build-stamp" 2>/dev/null)" = "$wanted" ]; then
  echo "AirPlay front end up to date: $frontend/bin/uxplay"
else
  bash scripts/install-deps.sh airplay
  copy_and_patch "$frontend"
  cmake -S airplay-server/frontend -B "$frontend/build" -G Ninja -DUXPLAY_SOURCE="$frontend/src" \
    -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
  cmake --build "$frontend/build" -j "$(nproc 2>/dev/null || echo 2)"
  mkdir -p "$frontend/bin"
  install -m 755 "$frontend/build/uxplay" "$frontend/bin/uxplay"
  echo "$wanted" >"$frontend/.vistrel-build-stamp"
  echo "AirPlay front end built: $frontend/bin/uxplay"
fi
# ---- end of the front end ----

if [ -x "$runtime/bin/uxplay" ] && [ "$(cat "$stamp_file" 2>/dev/null)" = "$wanted" ]; then
  echo "AirPlay runtime up to date: $runtime"
  exit 0
fi

bash scripts/install-deps.sh airplay
copy_and_patch "$work"
# For any processor of the architecture: the core's own default (-march=native) would tie the
# shipped server to the build machine's.
cmake -S "$work/src" -B "$work/build" -G Ninja -DUSE_MDNS=1 -DNO_MARCH_NATIVE=ON -DCMAKE_BUILD_TYPE=Release \
  "${launcher[@]}" >/dev/null
cmake --build "$work/build" -j "$(nproc 2>/dev/null || echo 2)"

plugins_from=$(pkg-config --variable=pluginsdir gstreamer-1.0)
scanner_from=$(pkg-config --variable=pluginscannerdir gstreamer-1.0)/gst-plugin-scanner

staging=$runtime.new
rm -rf "$staging"
mkdir -p "$staging/bin" "$staging/plugins" "$staging/libexec" "$staging/licenses/uxplay" "$staging/licenses/gstreamer"
install -m 755 "$work/build/uxplay" "$staging/bin/uxplay"
for name in "${PLUGINS[@]}"; do
  if [ -f "$plugins_from/libgst$name.so" ]; then
    cp "$plugins_from/libgst$name.so" "$staging/plugins/"
  else
    echo "build-airplay: GStreamer plugin $name not found in $plugins_from (left out)" >&2
  fi
done
install -m 755 "$scanner_from" "$staging/libexec/gst-plugin-scanner"
cp "$source_dir/LICENSE" "$staging/licenses/uxplay/LICENSE"
cp "$source_dir/lib/llhttp/LICENSE-MIT" "$staging/licenses/uxplay/llhttp-LICENSE-MIT"
for package in "${PLUGIN_PACKAGES[@]}"; do
  if [ -f "/usr/share/doc/$package/copyright" ]; then
    cp "/usr/share/doc/$package/copyright" "$staging/licenses/gstreamer/$package.copyright"
  fi
done
cat >"$staging/licenses/README" <<EOF
bin/uxplay is UxPlay 1.74 (GPL-3.0, uxplay/LICENSE; parts under their own notices in its source's
lib/ folder), built from its unchanged source with the patches and files of the Vistrel
receiver's airplay-server/ folder. plugins/ and libexec/ are GStreamer's, copied from the Debian
packages named in gstreamer/ (their copyright files).
EOF
echo "$wanted" >"$staging/.vistrel-build-stamp"
rm -rf "$runtime"
mv "$staging" "$runtime"
echo "AirPlay runtime built: $runtime"
