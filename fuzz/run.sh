#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz and runs each for SECONDS (default 60), one at a
# time, on a working copy of its seed corpus (fuzz/corpus/<target>/ stays untouched).
# Prints per target: executions, executions per second, coverage (cov = edges, ft = features),
# corpus growth and findings (crash/leak/timeout/oom files under build-fuzz/work/<target>/findings).
# Usage: fuzz/run.sh [SECONDS] [TARGET...]
set -uo pipefail

seconds=${1:-60}
shift || true
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build-fuzz
all_targets=(packet_fuzz server_datagram_fuzz record_echo_fuzz cli_fuzz post_config_fuzz pin_fuzz
             retry_after_fuzz service_args_fuzz windows_path_fuzz targets_file_fuzz)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

compiler=${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++)}
if [ -z "$compiler" ]; then
  echo "clang++ not found: the fuzz build needs the Debian packages clang-14 and lld-14 (scripts/install-deps.sh installs them)" >&2
  exit 1
fi

mkdir -p "$build"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSKERROW_BUILD_TESTS=OFF -DSKERROW_BUILD_BENCH=OFF -DSKERROW_BUILD_FUZZ=ON >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
ninja -C "$build" -j "${FUZZ_JOBS:-2}" "${targets[@]}" || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

printf '\n%-22s %8s %12s %9s %7s %7s %8s %s\n' target seconds executions exec/s cov ft corpus findings
status=0
for t in "${targets[@]}"; do
  work=$build/work/$t
  mkdir -p "$work/corpus" "$work/findings"
  cp -n "$repo/fuzz/corpus/$t/"* "$work/corpus/" 2>/dev/null
  dict=()
  [ -f "$repo/fuzz/${t%_fuzz}.dict" ] && dict=(-dict="$repo/fuzz/${t%_fuzz}.dict")
  log=$work/last.log
  before=$(ls "$work/findings" | wc -l)
  "$build/fuzz/$t" "$work/corpus" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$work/findings/" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(ls "$work/corpus" | wc -l)
  found=$(( $(ls "$work/findings" | wc -l) - before ))
  note=$found
  if [ "$rc" -ne 0 ]; then
    note="$found (exit $rc, see $log)"
    status=1
  fi
  line=$(printf '%-22s %8s %12s %9s %7s %7s %8s %s' "$t" "$seconds" "${execs:-?}" "${rate:-?}" "${cov:-?}" \
    "${ft:-?}" "$corpus" "$note")
  echo "$line"
done
exit $status
