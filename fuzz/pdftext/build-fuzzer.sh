#!/usr/bin/env bash
# Builds the libFuzzer binary of the text rules and the totals with clang-19 into OUTDIR/fuzzer.
# Usage: fuzz/pdftext/build-fuzzer.sh OUTDIR
set -euo pipefail
out=${1:?usage: build-fuzzer.sh OUTDIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
cxx=${CXX_FUZZ:-clang++-19}
mkdir -p "$out"

# The glyph list table, generated as the CMake build does.
"$cxx" -std=c++23 -O1 -o "$out/glyphlist_gen" "$root/src/tools/glyphlist_gen.cpp"
"$out/glyphlist_gen" "$root/third_party/glyphlist/glyphlist.txt" "$out/glyphlist_table.cpp"

rules=(codepages cmap content decoder lexer limits raw_checks utf8)
sources=("$root/fuzz/pdftext/text_rules_fuzzer.cpp" "$root/fuzz/pdftext/no_document.cpp"
         "$root/src/vadudo/totals.cpp" "$root/src/logging/log.cpp" "$out/glyphlist_table.cpp")
for r in "${rules[@]}"; do sources+=("$root/src/pdftext/$r.cpp"); done

"$cxx" -std=c++23 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -DTALLYBRIDGE_LIBFUZZER -I"$root/src" \
  "${sources[@]}" -o "$out/fuzzer" $(pkg-config --cflags --libs re2) -lfmt
