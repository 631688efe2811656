#!/usr/bin/env bash
# The Windows stage: installs the cross toolchain and Wine, restores the WebView2 SDK from NuGet,
# cross-builds the tests that build for Windows (preset "windows") and the Windows AirPlay server
# (scripts/build-airplay-windows.sh), and runs the tests under Wine (CTest label "wine"). The first run creates the build tree's Wine prefix, which takes a while. Usage: test-windows.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
build_dir=${1:-${VISTREL_WINDOWS_BUILD_DIR:-build-windows}}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
bash scripts/install-deps.sh windows
# The WebView2 SDK (header, loader, licence) at its pinned version; configuring needs it.
bash scripts/restore-webview2.sh >/dev/null
# The AirPlay server beside the program (airplay-runtime\bin\uxplay.exe), for the tests that mirror
# an iPad to the Windows program and for the installer; first, since the tests of its FFmpeg
# decoders link the static libraries it builds.
bash scripts/build-airplay-windows.sh "$build_dir"
cmake --preset windows -B "$build_dir"
cmake --build "$build_dir" -j "${VISTREL_JOBS:-2}" --target vistrel_unit_tests
cd "$build_dir"
run_ctest -L wine --output-on-failure --timeout 600 -j "${VISTREL_JOBS:-2}"
