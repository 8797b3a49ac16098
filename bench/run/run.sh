#!/usr/bin/env bash
# Builds the run benchmark (optimised, in build-bench/) and runs it: a run importing 100
# accounts of 10 new invoices, and a run loading 100,000 stored invoice records in 50 pages.
# Goals: at most 2 TCP connections per fake host over a whole run; the 100,000 records loaded
# in under 2 s with a peak resident memory of the job under 150 MB.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/${TALLYBRIDGE_BENCH_BUILD_DIR:-build-bench}"
# GNU time measures the job alone (see run_bench.cpp).
[ -x /usr/bin/time ] || { echo "needs GNU time: TALLYBRIDGE_EXTRA=1 bash scripts/install-deps.sh" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLYBRIDGE_BENCH=ON \
  -DTALLYBRIDGE_TESTS=OFF
cmake --build "$build" --target run_bench tallybridge
"$build/run_bench" "$@"
