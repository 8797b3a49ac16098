#!/usr/bin/env bash
# Builds the Debian packages in <build>/package/ and prints their paths, one a line: tallybridge
# (the job, its PDF tool, the systemd units, manual pages and documents) and tallybridge-sandbox
# (the fake services). Reuses an existing build directory. Only the paths go to standard output.
#
# TALLYBRIDGE_BUILD_DIR names the build directory (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${TALLYBRIDGE_BUILD_DIR:-build}"

bash "$root/scripts/install-deps.sh" >&2
# The units name /usr/bin/tallybridge, where the package puts it. The packaged PDF tool links
# Debian's shared libraries, so that their security updates reach it; the hardening flags are on.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DTALLYBRIDGE_STATIC_TOOL=OFF \
  -DTALLYBRIDGE_HARDENING=ON >/dev/null
cmake --build "$build" --target tallybridge tallybridge-pdftext tallybridge-sandbox packaging_files >&2
rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$build/package" >/dev/null)
ls "$build"/package/*.deb
