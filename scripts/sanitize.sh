#!/usr/bin/env bash
# Builds the tests with clang 14 under sanitizers and runs them:
# - address: AddressSanitizer with UndefinedBehaviorSanitizer (and leak checks), every unit and
#   integration test, the integration tests starting the sanitized skerrow (the benchmarks are
#   compiled too);
# - thread: ThreadSanitizer, the tests of the runtime (tasks, channels, notifications, shutdown,
#   the blocking worker), sockets and their batch receives, sessions, the log file's rotation, the output writer and the log
#   limiter, the POST actor, the metrics endpoint, and the server and client runs.
# Any report fails the run, also one written by a child process whose test expected a non-zero
# exit code anyway: the reports go to files (sanitizer-reports/ in the build tree), which must hold
# no report.
# Usage: scripts/sanitize.sh [address] [thread]   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=${SKERROW_BUILD_JOBS:-2}
modes=("$@")
[ ${#modes[@]} -eq 0 ] && modes=(address thread)

# Several files compiled as one (unity) roughly halve the time these two extra builds take.
build_tree() {  # tree sanitizers bench(ON/OFF)
  cmake -S . -B "$1" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 \
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DSKERROW_SANITIZE="$2" \
        -DSKERROW_BUILD_BENCH="$3" -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null
  cmake --build "$1" -j "$jobs"
}

# Prints every report in `dir` and fails when there is one. A file holding only warnings (the
# failed allocation that allocator_may_return_null answers with null) is not a report.
check_reports() {  # dir name
  local found=0
  for report in "$1"/*; do
    [ -e "$report" ] || continue
    grep -qE 'ERROR: |runtime error:|WARNING: ThreadSanitizer' "$report" || continue
    found=1
    echo "---- $2 report: $report" >&2
    cat "$report" >&2
  done
  [ $found -eq 0 ] && echo "sanitize: $2: no report"
  return $found
}

status=0
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
for mode in "${modes[@]}"; do
  case $mode in
    address)
      tree=build-asan
      # The benchmarks are compiled here too (scripts/test.sh leaves them out of its plain tree),
      # so that they keep building; they are not run.
      build_tree "$tree" address,undefined ON
      reports=$PWD/$tree/sanitizer-reports
      rm -rf "$reports" && mkdir -p "$reports"
      # The ring buffer asks for its slots with a non-throwing allocation and turns a null answer
      # into an error; the sanitizer must answer an impossible size with null too, not abort.
      ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:allocator_may_return_null=1" \
      UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1" \
      ASAN_SYMBOLIZER_PATH=$symbolizer \
        ctest --test-dir "$tree" --output-on-failure -j 2 || status=1
      check_reports "$reports" "address,undefined" || status=1
      ;;
    thread)
      tree=build-tsan
      build_tree "$tree" thread OFF
      reports=$PWD/$tree/sanitizer-reports
      rm -rf "$reports" && mkdir -p "$reports"
      # EveryThreadIsNamed is left out: the sanitizer runs a thread of its own in every process.
      TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:second_deadlock_stack=1" \
      TSAN_SYMBOLIZER_PATH=$symbolizer \
        ctest --test-dir "$tree" --output-on-failure -j 2 \
          -R '^(BlockingWorker|SyncStress|Channel|OnePermitNotify|TaskTest|SocketTest|DatagramBatchTest|DatagramBatchStress|ClientRun|ClientSession|LogFileTest|OutputWriter|OutputWriterStress|LogLimiterStress|PostActor|MetricsPush|FleetRun|MetricsEndpointStress|SnapshotStoreStress|FleetStoreStress|PagedHistogramStress|ClientCountersConcurrency|ServerRun)\.' \
          -E '^ServerRun\.EveryThreadIsNamed$' || status=1
      check_reports "$reports" "thread" || status=1
      ;;
    *)
      echo "sanitize: unknown mode '$mode' (address or thread)" >&2
      exit 2
      ;;
  esac
done
exit $status
