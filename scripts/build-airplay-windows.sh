#!/usr/bin/env bash
# Builds the Windows AirPlay server and lays out its runtime folder: our front end
# (airplay-server/frontend) on UxPlay's core (lib/, with airplay-server/src and our patches), with
# BoringSSL's crypto library, libplist and a minimal FFmpeg (its AAC and ALAC decoders, for the
# iPad's sound, from Debian's ffmpeg source package: scripts/build-ffmpeg-windows.sh), cross-built
# with mingw-w64 (cmake/mingw-w64-x86_64.cmake) into one
# static executable. Run by the Windows stage; by hand:
#   build-airplay-windows.sh [BUILD_DIR]       (default build-windows)
#
#   BUILD_DIR/airplay-runtime/bin/uxplay.exe   the server, where the program looks for it
#   BUILD_DIR/airplay-runtime/licenses/        its licences and those of what it links
#   BUILD_DIR/airplay/                         the work: lib/ (libcrypto.a, libplist-2.0.a), include/,
#                                              cmake/FindOpenSSL.cmake, the server's patched copy and build,
#                                              ffmpeg-windows/ (FFmpeg's static libraries)
#
# Each part is rebuilt only when its sources, our airplay-server/ folder, this script or the
# toolchain file changed (stamp files); the compiler cache serves a fresh folder when present. It
# starts no process that outlives it; one run at a time per build folder.
# $VISTREL_JOBS: parallel compiles (default 2); $VISTREL_THIRD_PARTY: the sources (../shared/third_party).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${1:-${VISTREL_WINDOWS_BUILD_DIR:-build-windows}}
[[ $build_dir = /* ]] || build_dir=$root/$build_dir
build_dir=$(realpath -m "$build_dir")
out=$build_dir/airplay
runtime=$build_dir/airplay-runtime
third_party=${VISTREL_THIRD_PARTY:-$root/../shared/third_party}
boringssl_source=$third_party/boringssl-a0689af2
plist_source=$third_party/libplist-2.7.0
uxplay_source=$third_party/uxplay-1.74
toolchain=$root/cmake/mingw-w64-x86_64.cmake
host=x86_64-w64-mingw32
jobs=${VISTREL_JOBS:-2}
# BoringSSL's own flags add -ggdb; -g0 after it leaves the debug information out. With that and -O2
# instead of -O3 its one big unit (crypto/fipsmodule/bcm.cc) takes 17 s of CPU here instead of 31 s.
release_flags="-O2 -DNDEBUG -g0"

for folder in "$boringssl_source" "$plist_source" "$uxplay_source"; do
  [ -d "$folder" ] || { echo "build-airplay-windows: no source in $folder" >&2; exit 1; }
done

# Object paths under $out become relative, so a fresh folder hits the cache of another. The
# precompiled header below is new in every build: the cache takes it as it is.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$out} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros,include_file_mtime,include_file_ctime
launcher=()
compiler_prefix=""
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  compiler_prefix="ccache "
fi

tree_hash() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum) | sha256sum | cut -d' ' -f1; }
recipe_hash() { sha256sum "$root/scripts/build-airplay-windows.sh" "$toolchain" | sha256sum | cut -d' ' -f1; }
recipe=$(recipe_hash)
boringssl_wanted=$(echo "$(tree_hash "$boringssl_source") $recipe" | sha256sum | cut -d' ' -f1)
plist_wanted=$(echo "$(tree_hash "$plist_source") $recipe" | sha256sum | cut -d' ' -f1)
# FFmpeg's decoders, in $out/ffmpeg-windows, built again only for a new source version or recipe,
# which relinks the server.
bash scripts/build-ffmpeg-windows.sh "$out"
ffmpeg_built=$(cat "$out/ffmpeg-windows/.vistrel-build-stamp")
server_wanted=$(echo "$(tree_hash "$uxplay_source") $(tree_hash "$root/airplay-server") $recipe" \
  "$boringssl_wanted $plist_wanted" | sha256sum | cut -d' ' -f1)

# up_to_date STAMP_FILE WANTED FILE...: the stamp matches and the products are there.
up_to_date() {
  [ "$(cat "$1" 2>/dev/null)" = "$2" ] || return 1
  shift 2
  local file
  for file in "$@"; do [ -f "$file" ] || return 1; done
}

if up_to_date "$runtime/.vistrel-build-stamp" "$server_wanted" "$runtime/bin/uxplay.exe"; then
  echo "Windows AirPlay runtime up to date: $runtime"
  exit 0
fi

bash scripts/install-deps.sh airplay-windows
mkdir -p "$out/lib" "$out/include"

# <windows.h> is most of each of BoringSSL's 240 small units (0.7 of 1.2 s of CPU): it is compiled
# once, as a precompiled header put in front of every unit, which nearly halves the library's build.
build_boringssl() {
  local work=$out/boringssl
  local header=$work/pch/vistrel_windows.h
  mkdir -p "$work/pch"
  echo '#include <windows.h>' >"$header"
  cmake -S "$boringssl_source" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$release_flags" \
    -DCMAKE_CXX_FLAGS_RELEASE="$release_flags -include $header" -DBUILD_TESTING=OFF -DOPENSSL_NO_ASM=1 \
    "${launcher[@]}" >/dev/null
  precompile_header "$work/build" "$header"
  cmake --build "$work/build" --target crypto -j "$jobs"
  install -m 644 "$work/build/libcrypto.a" "$out/lib/libcrypto.a"
  rm -rf "$out/include/openssl"
  cp -a "$boringssl_source/include/openssl" "$out/include/openssl"
  echo "$boringssl_wanted" >"$work/.vistrel-build-stamp"
}

# precompile_header BUILD HEADER: HEADER.gch, compiled with the command line of one of BoringSSL's
# units (GCC takes a precompiled header only if the definitions and options match; else it reads
# the header itself), through the compiler cache: the units' cached results name its contents,
# which differ from one compile to the next.
precompile_header() {
  local commands unit
  commands=$(ninja -C "$1" -t commands crypto)
  unit=$(grep -- ' -c [^ ]*/crypto/aes/aes\.cc$' <<<"$commands" | head -n 1 |
    sed -E 's# -include [^ ]+##; s# -MD -MT [^ ]+ -MF [^ ]+##; s# -o [^ ]+ -c [^ ]+$##') || true
  [ -n "$unit" ] || { echo "build-airplay-windows: no BoringSSL unit to take the options from" >&2; exit 1; }
  (cd "$1" && eval "$unit -x c++-header -o $2.gch -c $2")
}

# Autotools writes into its source folder: it builds in a copy. Only the C library is made.
build_libplist() {
  local work=$out/libplist version=${plist_source##*-}
  rm -rf "$work"
  mkdir -p "$work"
  cp -a "$plist_source" "$work/src"
  chmod -R u+w "$work/src"
  (
    cd "$work/src"
    # No .git in the snapshot: the version comes from outside (git-version-gen reads it).
    RELEASE_VERSION=$version NOCONFIGURE=1 ./autogen.sh >autogen.log 2>&1 || { cat autogen.log >&2; exit 1; }
    ./configure -q --host=$host CC="${compiler_prefix}$host-gcc-posix" CXX="${compiler_prefix}$host-g++-posix" \
      CFLAGS="-O2" CXXFLAGS="-O2" --enable-static --disable-shared --without-cython --without-tests \
      --without-tools
    make -s -C libcnary -j "$jobs"
    make -s -C src libplist-2.0.la -j "$jobs"
  )
  install -m 644 "$work/src/src/.libs/libplist-2.0.a" "$out/lib/libplist-2.0.a"
  install -D -m 644 "$work/src/include/plist/plist.h" "$out/include/plist/plist.h"
  mkdir -p "$out/lib/pkgconfig"
  cat >"$out/lib/pkgconfig/libplist-2.0.pc" <<EOF
prefix=\${pcfiledir}/../..
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libplist-2.0
Description: Apple property lists (static, for Windows)
Version: $version
Libs: -L\${libdir} -lplist-2.0
Cflags: -I\${includedir} -DLIBPLIST_STATIC
EOF
  echo "$plist_wanted" >"$work/.vistrel-build-stamp"
}

# BoringSSL's headers carry no version CMake's own FindOpenSSL can read (it has OpenSSL 1.1.1's
# API): this one, in $out/cmake, answers the core's find_package(OpenSSL).
write_find_openssl() {
  mkdir -p "$out/cmake"
  cat >"$out/cmake/FindOpenSSL.cmake" <<'EOF'
# BoringSSL's crypto library, made by scripts/build-airplay-windows.sh, as find_package(OpenSSL) sees it.
get_filename_component(_vistrel_openssl ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(OPENSSL_FOUND TRUE)
set(OpenSSL_FOUND TRUE)
set(OPENSSL_VERSION 1.1.1)
set(OPENSSL_INCLUDE_DIR ${_vistrel_openssl}/include)
set(OPENSSL_CRYPTO_LIBRARY ${_vistrel_openssl}/lib/libcrypto.a)
set(OPENSSL_LIBRARIES ${OPENSSL_CRYPTO_LIBRARY})
if(NOT TARGET OpenSSL::Crypto)
  add_library(OpenSSL::Crypto STATIC IMPORTED)
  set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${OPENSSL_CRYPTO_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${OPENSSL_INCLUDE_DIR} INTERFACE_LINK_LIBRARIES ws2_32)
endif()
EOF
}

# The same patched copy as scripts/build-airplay.sh makes. A fresh copy keeps the source's own
# times, so that only patched files look changed to Ninja.
copy_and_patch() {
  rm -rf "$1/src"
  mkdir -p "$1"
  cp -a "$uxplay_source" "$1/src"
  chmod -R u+w "$1/src"
  cp -a airplay-server/src/. "$1/src/"
  local patch_file
  for patch_file in airplay-server/patches/*.patch; do
    patch -d "$1/src" -p1 --forward --quiet <"$root/$patch_file"
  done
}

# The front end's CMake file builds the core from the patched copy beside it; the core finds
# BoringSSL through $out/cmake, libplist and FFmpeg through their pkg-config files.
build_server() {
  local work=$out/server
  copy_and_patch "$work"
  write_find_openssl
  PKG_CONFIG_LIBDIR=$out/lib/pkgconfig:$out/ffmpeg-windows/lib/pkgconfig PKG_CONFIG_PATH="" \
    cmake -S airplay-server/frontend -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DUXPLAY_SOURCE="$work/src" -DCMAKE_MODULE_PATH="$out/cmake" \
    -DLIBPLIST="$out/lib/libplist-2.0.a" -DVISTREL_AUDIO_DECODER_REQUIRED=ON "${launcher[@]}" >/dev/null
  cmake --build "$work/build" -j "$jobs"
}

# write_ffmpeg_source_offer VERSION: where the source of the FFmpeg that uxplay.exe links comes
# from. The LGPL asks that a user can relink the server with a changed FFmpeg, which the server's
# own offered source and build scripts allow.
write_ffmpeg_source_offer() {
  cat <<EOF
FFmpeg 的源代码 / The source of FFmpeg
=====================================

bin\\uxplay.exe 静态链接了 FFmpeg 的 libavcodec 和 libavutil（只含 AAC 与 ALAC 解码器），按 GNU 宽通用
公共许可证 2.1 版或（由您选择）任何更新版本（LGPL-2.1-or-later，全文见 COPYING.LGPLv2.1）发布。它们由
Debian 12 (bookworm) 的源代码包 ffmpeg $1 原样构建（apt-get source ffmpeg），构建脚本及其全部配置选项
是 Tavrin 源代码中的 scripts/build-ffmpeg-windows.sh。该源代码包可从 Debian 的软件源及其快照存档获取；
自您获得本程序起三年内，任何人也可以向 Tavrin 的发行者索取它，以及用修改过的 FFmpeg 重新构建
uxplay.exe 所需的服务程序完整源代码与构建脚本，只收取提供的实际成本。

bin\\uxplay.exe links FFmpeg's libavcodec and libavutil statically (the AAC and ALAC decoders only),
under the GNU Lesser General Public License, version 2.1 or (at your option) any later version
(LGPL-2.1-or-later, full text in COPYING.LGPLv2.1). They are built unmodified from Debian 12
(bookworm)'s source package ffmpeg, version $1 (apt-get source ffmpeg), by the script
scripts/build-ffmpeg-windows.sh of Tavrin's source, which holds every configure option used. The
source package is in Debian's archive and its snapshot archive; for three years from the time you
received this program, anyone may also ask Tavrin's distributor for it, with the server's complete
source and build scripts needed to rebuild uxplay.exe with a modified FFmpeg, for no more than the
cost of providing them.
EOF
}

# The runtime folder, whole or not at all.
lay_out_runtime() {
  local staging=$runtime.new doc
  rm -rf "$staging"
  mkdir -p "$staging/bin" "$staging/licenses/uxplay" "$staging/licenses/libplist" "$staging/licenses/boringssl" \
    "$staging/licenses/mingw-w64" "$staging/licenses/ffmpeg"
  install -m 755 "$out/server/build/uxplay.exe" "$staging/bin/uxplay.exe"
  cp "$uxplay_source/LICENSE" "$staging/licenses/uxplay/LICENSE"
  cp "$uxplay_source/lib/llhttp/LICENSE-MIT" "$staging/licenses/uxplay/llhttp-LICENSE-MIT"
  cp "$plist_source/COPYING.LESSER" "$staging/licenses/libplist/COPYING.LESSER"
  cp "$boringssl_source/LICENSE" "$staging/licenses/boringssl/LICENSE"
  cp "$out/ffmpeg-windows/licenses/"* "$staging/licenses/ffmpeg/"
  write_ffmpeg_source_offer "$(cat "$out/ffmpeg-windows/VERSION")" >"$staging/licenses/ffmpeg/SOURCE.txt"
  for doc in /usr/share/doc/mingw-w64-common/copyright /usr/share/doc/gcc-mingw-w64-base/copyright; do
    if [ -f "$doc" ]; then cp "$doc" "$staging/licenses/mingw-w64/$(basename "$(dirname "$doc")").copyright"; fi
  done
  cat >"$staging/licenses/README" <<EOF
bin/uxplay.exe is the server core of UxPlay 1.74 (GPL-3.0, uxplay/LICENSE; parts under their own
notices in its source's lib/ folder) with the Vistrel receiver's own front end, patches and files
(its airplay-server/ folder), linked with libplist 2.7.0 (LGPL-2.1-or-later, libplist/), BoringSSL
(boringssl/LICENSE), FFmpeg's decoders (LGPL-2.1-or-later, ffmpeg/; where its source is:
ffmpeg/SOURCE.txt) and the runtime libraries of mingw-w64 and its GCC (mingw-w64/).
EOF
  echo "$server_wanted" >"$staging/.vistrel-build-stamp"
  rm -rf "$runtime"
  mv "$staging" "$runtime"
}

if ! up_to_date "$out/boringssl/.vistrel-build-stamp" "$boringssl_wanted" "$out/lib/libcrypto.a"; then build_boringssl; fi
if ! up_to_date "$out/libplist/.vistrel-build-stamp" "$plist_wanted" "$out/lib/libplist-2.0.a"; then build_libplist; fi
build_server
lay_out_runtime
echo "Windows AirPlay runtime built: $runtime"
