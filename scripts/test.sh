#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the Linux program and its .deb,
# then the Windows program and its installer, cross-built and tested under Wine (VISTREL_WINDOWS=0
# leaves that stage out). The packages are built by their tests' first step and left in
# build/packages/ and build-windows/packages/.
# A failed stage does not stop the later ones; the script ends with one line per failed stage.
# Some tests create network namespaces and need root.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
build_dir=${VISTREL_BUILD_DIR:-build}

install_all() {
  bash scripts/install-deps.sh build run test package powershell
  if [ -f tests/e2e/package.json ]; then
    (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
linux_build() {
  VISTREL_BUILD_DIR=$build_dir bash scripts/build.sh -DVISTREL_BUILD_TESTS=ON
  # The real AirPlay server for the airplay-server tests.
  VISTREL_BUILD_DIR=$build_dir bash scripts/build-airplay.sh
  # The same server with sanitizers, for the bounded fuzzing of what it parses from the LAN.
  VISTREL_BUILD_DIR=$build_dir bash scripts/build-airplay.sh --asan
}
linux_tests() {
  cd "$build_dir"
  run_ctest --output-on-failure --timeout 600 -j "$(nproc 2>/dev/null || echo 2)"
}

stage install install_all
if stages_passed install; then
  stage linux-build linux_build
  if stages_passed linux-build; then stage linux-tests linux_tests; fi
fi
if [ "${VISTREL_WINDOWS:-1}" = 1 ]; then
  stage windows bash scripts/test-windows.sh
fi
stages_finish
