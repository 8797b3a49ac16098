#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*/build-fuzzer.sh, clang-19) into OUTDIR/NAME/fuzzer, all at
# once, and runs each binary once over its seed corpus, so that a target that no longer compiles,
# links or starts fails here rather than on the day someone wants to fuzz. No fuzzing is done.
# Usage: fuzz/build-all.sh OUTDIR
set -euo pipefail
out=${1:?usage: fuzz/build-all.sh OUTDIR}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"

names=()
pids=()
for script in "$root"/fuzz/*/build-fuzzer.sh; do
  name=$(basename "$(dirname "$script")")
  names+=("$name")
  "$script" "$out/$name" >"$out/$name.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!names[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz target ${names[$i]} does not build:" >&2
    cat "$out/${names[$i]}.log" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1

for name in "${names[@]}"; do
  # -runs=0: each seed once, then stop.
  "$out/$name/fuzzer" -runs=0 "$root/fuzz/$name/corpus" >"$out/$name.run.log" 2>&1 ||
    { echo "fuzz target $name fails on its seeds:" >&2; tail -40 "$out/$name.run.log" >&2; exit 1; }
  echo "fuzz target $name: built, $(ls "$root/fuzz/$name/corpus" | wc -l) seeds replayed"
done
