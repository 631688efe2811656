#!/usr/bin/env bash
# Cross-builds FFmpeg's AAC and ALAC decoders for 64-bit Windows (mingw-w64) from Debian's ffmpeg
# source package, as static libavcodec and libavutil: what the Windows AirPlay server decodes the
# iPad's sound with. Run by scripts/build-airplay-windows.sh; by hand:
#   build-ffmpeg-windows.sh BUILD_DIR
#
#   BUILD_DIR/ffmpeg-windows/           include/, lib/ (libavcodec.a, libavutil.a, pkgconfig/),
#                                       licenses/ (FFmpeg's and Debian's notices), VERSION (the
#                                       source package's version built)
#   BUILD_DIR/ffmpeg-windows-work/      apt's own lists, the unpacked source and the build
#
# The source comes through apt with a source list of this script's own (Debian's signed archive,
# none of the machine's apt settings), so it needs only Debian's mirror. Nothing is rebuilt when the
# same source version was built by the same script; offline, the last build is kept.
# $VISTREL_JOBS: parallel compiles (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ $# -eq 1 ] || { echo "usage: build-ffmpeg-windows.sh BUILD_DIR" >&2; exit 2; }
build_dir=$1
[[ $build_dir = /* ]] || build_dir=$root/$build_dir
build_dir=$(realpath -m "$build_dir")
prefix=$build_dir/ffmpeg-windows
work=$build_dir/ffmpeg-windows-work
host=x86_64-w64-mingw32
jobs=${VISTREL_JOBS:-2}

mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
cat >"$work/apt/sources.list" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
EOF
# The build folder may be where apt's unprivileged download user cannot write.
apt_options=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -o APT::Sandbox::User="$(id -un)")

recipe=$(sha256sum "$root/scripts/build-ffmpeg-windows.sh" | cut -d' ' -f1)
built_version() { sed -n 's/^version //p' "$prefix/.vistrel-build-stamp" 2>/dev/null; }
built_recipe() { sed -n 's/^recipe //p' "$prefix/.vistrel-build-stamp" 2>/dev/null; }
have_build() { [ -f "$prefix/lib/libavcodec.a" ] && [ -f "$prefix/lib/libavutil.a" ] && [ "$(built_recipe)" = "$recipe" ]; }

if ! apt-get "${apt_options[@]}" -qq update 2>"$work/apt/update.log"; then
  if have_build; then
    echo "FFmpeg for Windows: no package index ($(tail -n 1 "$work/apt/update.log")); keeping ffmpeg $(built_version)"
    exit 0
  fi
  cat "$work/apt/update.log" >&2
  exit 1
fi
# The version apt-get source takes: the newest of the suite and its security updates.
dsc=$(apt-get "${apt_options[@]}" source --print-uris ffmpeg | awk '$2 ~ /^ffmpeg_.*\.dsc$/ { print $2 }')
version=${dsc#ffmpeg_}
version=${version%.dsc}
[ -n "$version" ] || { echo "build-ffmpeg-windows: no ffmpeg source package in the index" >&2; exit 1; }
if have_build && [ "$(built_version)" = "$version" ]; then
  echo "FFmpeg $version for Windows up to date: $prefix"
  exit 0
fi

bash scripts/install-deps.sh airplay-windows
rm -rf "$work/source" "$work/build"
mkdir -p "$work/source" "$work/build"
(cd "$work/source" && apt-get "${apt_options[@]}" -qq source ffmpeg >"$work/source.log" 2>&1) ||
  { cat "$work/source.log" >&2; exit 1; }
source_dir=$(find "$work/source" -mindepth 1 -maxdepth 1 -type d -name 'ffmpeg-*' | head -n 1)
[ -x "$source_dir/configure" ] || { echo "build-ffmpeg-windows: nothing unpacked in $work/source" >&2; exit 1; }

cc="$host-gcc-posix"
if command -v ccache >/dev/null; then
  cc="ccache $cc"
  # Paths under the work folder become relative, so another build folder hits the same cache.
  export CCACHE_BASEDIR=$work CCACHE_NOHASHDIR=1
fi
# Only the two decoders and what they need; LGPL-2.1-or-later (neither --enable-gpl nor
# --enable-nonfree). Nothing is detected from the build machine, so the result is the same on any;
# no threads, since the server decodes one stream on one thread. The decoders' x86 assembly needs
# nasm and gains nothing that matters at AirPlay's 44.1 kHz stereo.
(
  cd "$work/build"
  "$source_dir/configure" --prefix=/vistrel-ffmpeg --enable-cross-compile --target-os=mingw32 --arch=x86_64 \
    --cross-prefix=$host- --cc="$cc" \
    --disable-everything --enable-decoder=aac --enable-decoder=alac \
    --disable-autodetect --disable-programs --disable-doc --disable-network --disable-debug \
    --disable-avdevice --disable-avformat --disable-avfilter --disable-swscale --disable-swresample \
    --disable-postproc --disable-pthreads --disable-w32threads --disable-x86asm \
    --enable-static --disable-shared >"$work/configure.log" 2>&1 ||
    { tail -n 30 "$work/configure.log" >&2; cat ffbuild/config.log 2>/dev/null | tail -n 30 >&2; exit 1; }
  grep -q '^License: LGPL version 2.1 or later' "$work/configure.log" ||
    { echo "build-ffmpeg-windows: the configured licence is not LGPL-2.1-or-later" >&2; exit 1; }
  make -s -j "$jobs" >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log" >&2; exit 1; }
)
# The configuration, prefix included, is compiled into every unit: a prefix of no build folder's
# lets the compiler cache serve any, and the pkg-config files name their own folder instead.
rm -rf "$prefix" "$work/install"
make -s -C "$work/build" install DESTDIR="$work/install" >/dev/null
mv "$work/install/vistrel-ffmpeg" "$prefix"
sed -i -e 's#^prefix=.*#prefix=${pcfiledir}/../..#' -e 's#/vistrel-ffmpeg/#${prefix}/#g' "$prefix"/lib/pkgconfig/*.pc
! grep -rl vistrel-ffmpeg "$prefix/lib/pkgconfig" || { echo "build-ffmpeg-windows: a pkg-config file names no folder of its own" >&2; exit 1; }
mkdir -p "$prefix/licenses"
cp "$source_dir/COPYING.LGPLv2.1" "$source_dir/LICENSE.md" "$prefix/licenses/"
cp "$source_dir/debian/copyright" "$prefix/licenses/debian-copyright"
echo "$version" >"$prefix/VERSION"
# The compiler cache keeps what a rebuild needs; the source comes again with its version.
rm -rf "$work/source" "$work/build" "$work/install"
printf 'version %s\nrecipe %s\n' "$version" "$recipe" >"$prefix/.vistrel-build-stamp"
echo "FFmpeg $version for Windows built: $prefix"
