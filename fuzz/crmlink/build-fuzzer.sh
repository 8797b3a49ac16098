#!/bin/sh
# Builds the libFuzzer binary OUTDIR/fuzzer for the crmlink decoders with clang-19: every source
# of crmlink, http and logging, so that a file added to or split in those folders is taken along.
# The sources compile on every core, then link with the libraries crmlink links.
set -eu
out=${1:?usage: build-fuzzer.sh OUTDIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$out/obj"
mkdir -p "$out/obj"
ls "$root/fuzz/crmlink/crmlink_fuzzer.cpp" "$root"/src/crmlink/*.cpp "$root"/src/http/*.cpp \
  "$root"/src/logging/*.cpp |
  xargs -P "$(nproc)" -I{} sh -c 'f="$1"; o="$2/obj/$(echo "$f" | tr / _).o"
    clang++-19 -std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined \
      -fno-sanitize-recover=undefined -DTALLYBRIDGE_LIBFUZZER -I"$3/src" -c "$f" -o "$o"' \
    sh {} "$out" "$root"
clang++-19 -fsanitize=fuzzer,address,undefined "$out"/obj/*.o -lcurl -lpugixml -lfmt -lcrypto \
  -o "$out/fuzzer"
