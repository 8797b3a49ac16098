#!/usr/bin/env bash
# Builds the latency benchmark (optimised, in build-bench/) and runs it: 20 accounts of 10 new
# invoices imported through a proxy adding 0, 20 and 50 ms per round trip, in both Salesforce
# write modes. Goals: composite mode makes at most 1 Salesforce call per new invoice besides the
# fixed calls of a run, and is at least 2x faster than steps mode at 50 ms.
# Arguments: [ACCOUNTS [INVOICES [RTT_MS...]]], for example: run.sh 5 4 0 50
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/${TALLYBRIDGE_BENCH_BUILD_DIR:-build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLYBRIDGE_BENCH=ON \
  -DTALLYBRIDGE_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target latency_bench tallybridge
"$build/latency_bench" "$@"
