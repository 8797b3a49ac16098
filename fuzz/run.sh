#!/usr/bin/env bash
# Builds fuzz/NAME with clang-19 (libFuzzer, ASan, UBSan) and runs it for SECONDS, as one process
# at nice 19, on a copy of fuzz/NAME/corpus. New inputs and crashes stay in the work folder.
# Usage: fuzz/run.sh NAME SECONDS        (work folder: $FUZZ_WORK, default /tmp/tallybridge-fuzz-NAME)
set -euo pipefail
name=${1:?usage: fuzz/run.sh NAME SECONDS}
seconds=${2:?usage: fuzz/run.sh NAME SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/fuzz/$name"
[ -x "$dir/build-fuzzer.sh" ] || { echo "no $dir/build-fuzzer.sh" >&2; exit 2; }
work=${FUZZ_WORK:-/tmp/tallybridge-fuzz-$name}
mkdir -p "$work/corpus" "$work/artifacts"

nice -n 19 "$dir/build-fuzzer.sh" "$work/build"
cp -n "$dir/corpus/"* "$work/corpus/" 2>/dev/null || true

extra=()
[ -f "$dir/fuzzer.dict" ] && extra+=("-dict=$dir/fuzzer.dict")
exec nice -n 19 "$work/build/fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "${extra[@]}" "$work/corpus"
