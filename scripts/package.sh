#!/usr/bin/env bash
# Builds the Debian package (the three programs, the systemd units, the documentation) in
# <build>/package/ and prints its path. Reuses an existing build directory.
#
# TALLYBRIDGE_BUILD_DIR names the build directory (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${TALLYBRIDGE_BUILD_DIR:-build}"

bash "$root/scripts/install-deps.sh"
# The units name /usr/bin/tallybridge, where the package puts it.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" --target tallybridge tallybridge-pdftext tallybridge-sandbox
rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$build/package" >/dev/null)
ls "$build"/package/*.deb
