#!/usr/bin/env bash
# Builds the unit and integration tests with ASan+UBSan and with TSan (g++) and runs them, then
# builds the libFuzzer targets (clang 14) and runs each from its seeds for a bounded time.
# Every stage is a CMake preset (CMakePresets.json) and ends with its CTest summary; a sanitizer
# report, a fuzz crash or a failing test fails the run; a failed stage does not stop the next.
# Usage: sanitizers.sh [--build-only] [asan] [tsan] [fuzz]   (all three without arguments)
# --build-only configures and builds and runs nothing (.ci/run builds ahead this way).
# VISTREL_FUZZ_SECONDS sets how long each fuzz target runs (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
bash scripts/install-deps.sh build test

jobs=$(nproc 2>/dev/null || echo 2)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
build_only=0
if [ "${1:-}" = --build-only ]; then build_only=1; shift; fi
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(asan tsan fuzz)
run_preset() {
  local preset=$1 extra=()
  [ "$preset" = fuzz ] && extra=(-DVISTREL_FUZZ_SECONDS="${VISTREL_FUZZ_SECONDS:-30}")
  cmake --preset "$preset" "${extra[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  [ "$build_only" = 1 ] || run_ctest --preset "$preset" -j "$jobs"
}
for preset in "${stages[@]}"; do
  case "$preset" in
    asan | tsan | fuzz) stage "$preset" run_preset "$preset" ;;
    *) echo "unknown stage: $preset" >&2; exit 2 ;;
  esac
done
stages_finish
