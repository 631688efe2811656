#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the Linux program, then the
# Windows program cross-built and tested under Wine (VISTREL_WINDOWS=0 leaves that stage out).
# Some tests create network namespaces and need root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build run test powershell
if [ -f tests/e2e/package.json ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi
VISTREL_BUILD_DIR=${VISTREL_BUILD_DIR:-build} bash scripts/build.sh -DVISTREL_BUILD_TESTS=ON
# The real AirPlay server for the airplay-server tests.
VISTREL_BUILD_DIR=${VISTREL_BUILD_DIR:-build} bash scripts/build-airplay.sh
(cd "${VISTREL_BUILD_DIR:-build}" && ctest --output-on-failure --timeout 600 -j "$(nproc 2>/dev/null || echo 2)")
if [ "${VISTREL_WINDOWS:-1}" = 1 ]; then
  bash scripts/test-windows.sh
fi
