#!/usr/bin/env bash
# Installs what is missing, builds the shell and every test, and runs them all:
# the normal build (unit, simulated-platform, local-server and real-engine tests
# under Xvfb), then every test that does not load WebKit again under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the update service (its worker
# thread beside the status command) under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

echo "== build and test"
run_suite build --timeout 900 -- -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== AddressSanitizer + UndefinedBehaviorSanitizer (tests without WebKit)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan -LE engine --timeout 900 -- -DCMAKE_BUILD_TYPE=Debug -DQM_WITH_GTK=OFF -DQM_SANITIZE=ON

echo "== ThreadSanitizer (the update service: its worker thread beside the status command)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_WITH_GTK=OFF -DQM_TSAN=ON >/dev/null
ninja -C build-tsan -j "$jobs" orq_update_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -L orq_update --timeout 900
