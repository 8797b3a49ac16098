#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test twice: a normal build in build/ and
# an AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/; then the tests of work
# on several threads a third time, under ThreadSanitizer in build-tsan/. Every libFuzzer target
# is compiled too (build-fuzz/), and run once over its seeds, so that none of them rots.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# Many tests spend their time waiting on sockets and child processes: twice as many at once as
# there are cores keeps the cores busy (on 2 cores, the plain tests take 16 s instead of 29).
# Not under the sanitizers: there the job's processes are several times slower, and a whole run
# that must reach a given call within its time limit would miss it on a crowded machine.
test_jobs=$((jobs * 2))
# In CI, the optimised builds carry line tables only (-g1): the same code, line numbers in any
# report, and a third less compile time than full debug information.
optimised=()
[ "${CI:-}" = "true" ] && optimised=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLYBRIDGE_TESTS=ON \
  "${optimised[@]}"
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$test_jobs"

bash fuzz/build-all.sh build-fuzz

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALLYBRIDGE_SANITIZE=ON \
  -DTALLYBRIDGE_TESTS=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# A ThreadSanitizer build in build-tsan/ of what runs on several threads only: the driver's
# tests with several invoices in flight, its worker pool and file ledger, the HTTP host limits
# and slowdowns, the Salesforce session renewed under several threads, and whole runs of the real
# program with 4 in flight.
tsan_targets=(tallybridge tallybridge_run_test tallybridge_workers_test tallybridge_ledger_test
  http_hosts_test crmlink_test e2e_faults_test e2e_guard_test e2e_platforms_test e2e_once_test)
tsan_tests='/Inflight4|WorkersTest|DiskLedgerTest|HostLimits|HostSlowdown|UnderFourThreads|WithFourInFlight|TwoRunsAtOnce|TwoDirectoriesCompleting'
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLYBRIDGE_TSAN=ON \
  -DTALLYBRIDGE_TESTS=ON "${optimised[@]}"
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "$tsan_tests"
