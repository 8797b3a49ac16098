#!/usr/bin/env bash
# Installs every package needed to build, test, package, fuzz and benchmark tallybridge on
# Debian 12 (dpkg-dev and file compute the .deb's dependencies; systemd and lintian check the
# units and the packages; debootstrap, systemd-container and piuparts try them in a container
# under a real systemd and in a clean chroot; prometheus-node-exporter reads the metrics file in
# a test; python3-jsonschema checks the Teams card against the official Adaptive Card schema;
# libssl-dev signs the JWT bearer login's assertion with RS256, and the openssl tool checks that
# signature in a test and makes the certificate for Salesforce; clang-19 and libclang-rt-19-dev
# build the libFuzzer targets, which CI compiles).
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libqpdf-dev libpugixml-dev libfmt-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev python3-jsonschema
  dpkg-dev file systemd lintian man-db prometheus-node-exporter debootstrap systemd-container
  piuparts procps libssl-dev openssl clang-19 libclang-rt-19-dev
)
# The benchmarks' tools (the PDF readers to compare with, hyperfine, GNU time) only on request.
if [ "${TALLYBRIDGE_EXTRA:-}" = "1" ]; then
  packages+=(poppler-utils mupdf-tools hyperfine time)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
