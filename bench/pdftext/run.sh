#!/usr/bin/env bash
# Builds and runs the PDF text benchmark: whole-process time of `tallybridge-pdftext --totals`
# against `pdftotext FILE -` and `mutool draw -F txt` on the same generated invoices (hyperfine),
# first interleaved by a small driver (robust to a changing machine load), then with hyperfine;
# then the in-process time of ExtractTotalFromPDF (google benchmark).
# Usage: bench/pdftext/run.sh [BUILD_DIR]      (default build-bench; needs hyperfine,
#        poppler-utils and mupdf-tools: TALLYBRIDGE_EXTRA=1 scripts/install-deps.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLYBRIDGE_BENCH=ON \
  -DTALLYBRIDGE_TESTS=OFF -DTALLYBRIDGE_STATIC_TOOL=ON >/dev/null
cmake --build "$build" -j2 --target tallybridge-pdftext pdftext_bench

inputs=$(mktemp -d /tmp/pdftext-bench-inputs-XXXXXX)
trap 'rm -rf "$inputs"' EXIT
"$build/bench/pdftext_bench" --write-inputs "$inputs"

for pdf in "$inputs"/invoice-1page.pdf "$inputs"/statement-20pages.pdf; do
  echo "== $(basename "$pdf") ($(stat -c %s "$pdf") bytes)"
  "$build/tallybridge-pdftext" --totals "$pdf"
  "$build/bench/pdftext_bench" --processes "$build/tallybridge-pdftext" "$pdf" "${RUNS:-300}"
  hyperfine -N --warmup 20 --runs "${RUNS:-300}" \
    -n tallybridge-pdftext "$build/tallybridge-pdftext --totals $pdf" \
    -n pdftotext "pdftotext -q $pdf -" \
    -n mutool "mutool draw -q -F txt -o /dev/null $pdf"
done

"$build/bench/pdftext_bench" --benchmark_repetitions="${REPS:-5}" --benchmark_report_aggregates_only=true

# What refusing the hostile PDFs costs the tool: each must end with "pdf too large: ..." in
# well under 5 s and 256 MiB.
bombs=$(mktemp -d /tmp/pdftext-bombs-XXXXXX)
trap 'rm -rf "$inputs" "$bombs"' EXIT
"$build/bench/pdftext_bench" --bombs "$build/tallybridge-pdftext" "$bombs"
