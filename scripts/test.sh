#!/usr/bin/env bash
# Installs what is missing, builds the shell and every test, and runs them all:
# the normal build (unit, simulated-platform, local-server and real-engine tests
# under Xvfb), then every test that does not load WebKit again under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the shell program itself built
# with them (GTK on) quit at moments of its first second (quit_test), then the update
# service (its worker thread beside the status command) under ThreadSanitizer. Ends
# with the list of skipped tests and why they were skipped.
#
# In CI (CI=true), compiler warnings are errors, and the tests that need root and
# private namespaces (QM_REQUIRE_NAMESPACES=1) fail instead of skipping.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

werror=OFF
if [ "${CI:-}" = true ]; then
  werror=ON
  export QM_REQUIRE_NAMESPACES=1
  echo "== CI: warnings are errors; tests that need private namespaces must run"
fi

jobs=$(nproc)
suites_run=()
# Each skipped test program's "qm-test: skipped Suite.Name: reason" lines (see
# tests/support/test_status.h), from the CTest logs of the suites run so far.
report_skipped() {
  [ ${#suites_run[@]} -gt 0 ] || return 0
  local skipped
  skipped=$(for dir in "${suites_run[@]}"; do
    [ -f "$dir/Testing/Temporary/LastTest.log" ] || continue
    awk -v suite="$dir" '
      /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); program = $0 }
      /^qm-test: skipped / { sub(/^qm-test: skipped /, ""); print "  " suite ": " program ": " $0 }
    ' "$dir/Testing/Temporary/LastTest.log"
  done)
  echo
  if [ -z "$skipped" ]; then
    echo "== skipped tests: none"
  else
    echo "== skipped tests (build tree: program: test: reason)"
    echo "$skipped"
  fi
}
trap report_skipped EXIT

run_suite() {
  local dir=$1; shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  cmake -S . -B "$dir" -G Ninja -DQM_WERROR=$werror "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  rm -f "$dir/Testing/Temporary/LastTest.log"
  suites_run+=("$dir")
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

echo "== build and test"
run_suite build --timeout 900 -- -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== AddressSanitizer + UndefinedBehaviorSanitizer (tests without WebKit)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan -LE engine --timeout 900 -- -DCMAKE_BUILD_TYPE=Debug -DQM_WITH_GTK=OFF -DQM_SANITIZE=ON

echo "== AddressSanitizer + UndefinedBehaviorSanitizer on the shell program (quit_test: quits in its first second)"
# Only what that test needs is built: the shell's bundle and the test program.
cmake -S . -B build-asan-gtk -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_WITH_GTK=ON \
  -DQM_WERROR=$werror >/dev/null
ninja -C build-asan-gtk -j "$jobs" quit_test
rm -f build-asan-gtk/Testing/Temporary/LastTest.log
suites_run+=(build-asan-gtk)
ctest --test-dir build-asan-gtk --output-on-failure -R '^quit_test$' --timeout 900

echo "== ThreadSanitizer (the update service: its worker thread beside the status command)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_WITH_GTK=OFF -DQM_TSAN=ON -DQM_WERROR=$werror >/dev/null
ninja -C build-tsan -j "$jobs" orq_update_test
rm -f build-tsan/Testing/Temporary/LastTest.log
suites_run+=(build-tsan)
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -L orq_update --timeout 900
