#!/usr/bin/env bash
# Installs what is missing, builds skerrow (Linux) and skerrow.exe (Windows), runs every test, and
# again under the sanitizers (scripts/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=${SKERROW_BUILD_JOBS:-2}
started=$SECONDS
phase() {  # name, then the command
  local t0=$SECONDS name=$1 rc=0
  shift
  "$@" || rc=$?
  echo "test.sh: $name took $((SECONDS - t0)) s (exit $rc)"
  return $rc
}

# The benchmarks are compiled in the sanitizer tree instead (scripts/sanitize.sh).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKERROW_BUILD_BENCH=OFF
phase "Linux build" cmake --build build -j "$jobs"
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake"
phase "Windows build" cmake --build build-win -j "$jobs" --target skerrow

status=0
phase "tests" ctest --test-dir build --output-on-failure -j 2 || status=1
phase "browser" node tests/web/browser_test.mjs build/skerrow || status=1
phase "fleet browser" node tests/web/fleet_browser_test.mjs build/skerrow build/tests/fleet_page_fixture || status=1
phase "monitoring" python3 tests/monitoring/e2e.py build/skerrow || status=1
phase "wire" python3 tests/wire/kernel_check.py build/skerrow || status=1
phase "sanitizers" bash scripts/sanitize.sh || status=1
phase "Wine smoke" bash tests/wine/smoke.sh build-win/skerrow.exe || status=1
phase "Wine service smoke" bash tests/wine/service_smoke.sh build-win/skerrow.exe || status=1
phase "Wine metrics smoke" bash tests/wine/metrics_smoke.sh build-win/skerrow.exe || status=1
phase "Wine POST smoke" bash tests/wine/post_smoke.sh build-win/skerrow.exe || status=1
phase "Wine ICMP smoke" bash tests/wine/icmp_smoke.sh build-win/skerrow.exe || status=1
phase "packages" bash scripts/package.sh || status=1
phase "package checks" bash tests/package/check.sh dist || status=1
echo "test.sh: $((SECONDS - started)) s in all, exit $status"
exit $status
