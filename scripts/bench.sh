#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them: the shell against the floors it is
# measured by. Needs no display (the engine driver starts its own). Takes about
# 6-8 minutes; the figures move with the machine's load, so run it on an idle
# machine and compare the ratios, not the absolute times.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build-release engine_bench bridge_flood_bench verify_bench install_bench quit_bench access_bench url_bench \
  context_bench

section() { printf '\n== %s ==\n' "$1"; }
repeat=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)

section "Signature check of a 100 MB archive: updater vs libsodium directly (updater_per_raw, target >= 0.9)"
build-release/tests/updater/verify_bench "${repeat[@]}"

section "Install of a 100 MB bundle vs tar xzf of the same archive (install_per_tar, target <= 1.1)"
build-release/tests/install/install_bench "${repeat[@]}"

section "Quit time of the program, SIGTERM or Ctrl+Q to its end: without and with an install at exit (needs root)"
build-release/tests/release/quit_bench

section "Access check per call"
build-release/tests/access/access_bench "${repeat[@]}"

section "Start to first paint, peak memory, bridge round trip: shell vs bare WebKitGTK window (targets <= 1.05, <= 1.05, <= 1.2)"
build-release/tests/bench/engine_bench "$@"

section "UI-process memory under a flood of dropped bridge calls, 100,000 by each way in (target: within 20 MB of the start once the page is left)"
build-release/tests/bench/bridge_flood_bench
