#!/usr/bin/env bash
# Installs what is missing, builds skerrow (Linux) and skerrow.exe (Windows), runs every test, and
# again under the sanitizers (scripts/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=${SKERROW_BUILD_JOBS:-2}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake"
cmake --build build-win -j "$jobs" --target skerrow

status=0
ctest --test-dir build --output-on-failure -j 2 || status=1
bash scripts/sanitize.sh || status=1
bash tests/wine/smoke.sh build-win/skerrow.exe || status=1
bash tests/wine/service_smoke.sh build-win/skerrow.exe || status=1
bash tests/wine/metrics_smoke.sh build-win/skerrow.exe || status=1
bash scripts/package.sh || status=1
bash tests/package/check.sh dist || status=1
exit $status
