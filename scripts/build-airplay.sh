#!/usr/bin/env bash
# Builds the AirPlay server and lays out airplay-runtime/ beside the receiver in the build folder
# ($VISTREL_BUILD_DIR, default build). With --asan it builds only the server, with AddressSanitizer,
# as uxplay-asan/build/uxplay in the build folder (for tests/airplay/airplay_fuzz.py).
#
#   airplay-runtime/bin/uxplay     UxPlay's server core with our extension and our front end
#                                  (airplay-server/): it shows and plays nothing itself, the
#                                  receiver's page shows its picture
#   airplay-runtime/licenses/      the server's licences
#
# The server's source stays in ../shared/third_party/uxplay-1.74 (read-only): it is copied into
# the build folder (uxplay/src), our files and patches are applied there and our front end is
# copied in as vistrel-frontend/, so that the copy is the complete source of what ships. Skips
# everything when the runtime was built from the same source, patches and script; otherwise only
# changed files are compiled again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${VISTREL_BUILD_DIR:-build}
[[ $build_dir = /* ]] || build_dir=$root/$build_dir
source_dir=${VISTREL_UXPLAY_SOURCE:-$root/../shared/third_party/uxplay-1.74}
jobs=${VISTREL_JOBS:-2}
work=$build_dir/uxplay
runtime=$build_dir/airplay-runtime
stamp_file=$runtime/.vistrel-build-stamp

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

# copy_and_patch FOLDER: the source with our files, patches and front end in FOLDER/src. A fresh
# copy keeps the source's own times, so that only patched files look changed to Ninja.
copy_and_patch() {
  rm -rf "$1/src"
  mkdir -p "$1"
  cp -a "$source_dir" "$1/src"
  cp -a airplay-server/src/. "$1/src/"
  local patch_file
  for patch_file in airplay-server/patches/*.patch; do
    patch -d "$1/src" -p1 --forward --quiet <"$root/$patch_file"
  done
  cp -a airplay-server/frontend "$1/src/vistrel-frontend"
}

# build_server FOLDER EXTRA_CMAKE_ARGUMENTS...: the front end on the copy's core, FOLDER/build/uxplay.
build_server() {
  local folder=$1
  shift
  bash scripts/install-deps.sh airplay
  copy_and_patch "$folder"
  cmake -S "$folder/src/vistrel-frontend" -B "$folder/build" -G Ninja -DUXPLAY_SOURCE="$folder/src" \
    "${launcher[@]}" "$@" >/dev/null
  cmake --build "$folder/build" -j "$jobs"
}

if [[ ${1:-} == --asan ]]; then
  asan=$build_dir/uxplay-asan
  if [ -x "$asan/build/uxplay" ] && [ "$(cat "$asan/.vistrel-build-stamp" 2>/dev/null)" = "$wanted" ]; then
    echo "AirPlay server with sanitizers up to date: $asan/build/uxplay"
    exit 0
  fi
  flags="-fsanitize=address -fno-omit-frame-pointer"
  build_server "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags"
  echo "$wanted" >"$asan/.vistrel-build-stamp"
  echo "AirPlay server with sanitizers built: $asan/build/uxplay"
  exit 0
fi

if [ -x "$runtime/bin/uxplay" ] && [ "$(cat "$stamp_file" 2>/dev/null)" = "$wanted" ]; then
  echo "AirPlay runtime up to date: $runtime"
  exit 0
fi

build_server "$work" -DCMAKE_BUILD_TYPE=Release -DVISTREL_AUDIO_DECODER_REQUIRED=ON

staging=$runtime.new
rm -rf "$staging"
mkdir -p "$staging/bin" "$staging/licenses/uxplay"
install -m 755 "$work/build/uxplay" "$staging/bin/uxplay"
cp "$source_dir/LICENSE" "$staging/licenses/uxplay/LICENSE"
cp "$source_dir/lib/llhttp/LICENSE-MIT" "$staging/licenses/uxplay/llhttp-LICENSE-MIT"
cat >"$staging/licenses/README" <<EOF
bin/uxplay is the server core of UxPlay 1.74 (GPL-3.0, uxplay/LICENSE; parts under their own
notices in its source's lib/ folder) with the Vistrel receiver's own front end, built from
UxPlay's unchanged source with the patches and files of the receiver's airplay-server/ folder.
EOF
echo "$wanted" >"$staging/.vistrel-build-stamp"
rm -rf "$runtime"
mv "$staging" "$runtime"
echo "AirPlay runtime built: $runtime"
