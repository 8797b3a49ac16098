#!/usr/bin/env bash
# Builds the latency benchmark (optimised, in build-bench/) and runs it.
# Without arguments, or with [ACCOUNTS [INVOICES [RTT_MS...]]] (for example: run.sh 5 4 0 50):
# 20 accounts of 10 new invoices imported through a proxy adding 0, 20 and 50 ms per round trip,
# in both Salesforce write modes. Goals: composite mode makes at most 1 Salesforce call per new
# invoice besides the fixed calls of a run, and is at least 2x faster than steps mode at 50 ms.
# With --inflight [--runs 1,2,3] [--values 1,4,8] [--rtt 50]: the runs with each
# TALLYBRIDGE_INFLIGHT value (1: 20 x 10 new invoices, composite; 2: the same, steps; 3: 200
# accounts, nothing new, 20,000 stored records). Goals: run 1 with 8 in flight in 8 s or less;
# run 3 with 8 in flight in 2 s or less; peak memory with 8 at most twice that with 1.
# With --self-check [--rtt 50] [--clients 8]: the proxy delays concurrent requests each on its
# own.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/${TALLYBRIDGE_BENCH_BUILD_DIR:-build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLYBRIDGE_BENCH=ON \
  -DTALLYBRIDGE_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target latency_bench tallybridge
"$build/latency_bench" "$@"
