#!/usr/bin/env bash
# Configures and builds into ./build (or $VISTREL_BUILD_DIR). Extra arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VISTREL_BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
# Lets the compiler cache (used when present) serve clones in other folders too.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake -S . -B "$build_dir" -G Ninja -DVISTREL_WERROR=ON "$@"
cmake --build "$build_dir" -j "$jobs"
