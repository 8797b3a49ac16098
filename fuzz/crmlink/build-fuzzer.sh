#!/bin/sh
# Builds the libFuzzer binary OUTDIR/fuzzer for the crmlink decoders with clang-19.
set -eu
out=${1:?usage: build-fuzzer.sh OUTDIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out"
clang++-19 -std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DTALLYBRIDGE_LIBFUZZER \
  -I"$root/src" \
  "$root/fuzz/crmlink/crmlink_fuzzer.cpp" \
  "$root"/src/crmlink/*.cpp "$root"/src/http/*.cpp "$root"/src/logging/*.cpp \
  -lcurl -lpugixml -lfmt -o "$out/fuzzer"
