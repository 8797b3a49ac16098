#!/usr/bin/env bash
# CI: builds the .deb with scripts/package.sh (reusing the build directory), installs it with
# dpkg -i, checks that the programs, units and documents are in place and that
# systemd-analyze verify accepts the units, then removes the package again. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

deb=$(bash scripts/package.sh | tail -n 1)
echo "package: $deb"
dpkg-deb --info "$deb" | grep -E '^ (Package|Version|Depends):'
dpkg -i "$deb"
trap 'dpkg -r tallybridge >/dev/null' EXIT

for path in /usr/bin/tallybridge /usr/bin/tallybridge-pdftext /usr/bin/tallybridge-sandbox \
  /usr/lib/systemd/system/tallybridge.service /usr/lib/systemd/system/tallybridge.timer \
  /usr/share/doc/tallybridge/README.md /usr/share/doc/tallybridge/tallybridge.env.example; do
  [ -e "$path" ] || { echo "missing after dpkg -i: $path" >&2; exit 1; }
done
/usr/bin/tallybridge --version
systemd-analyze verify /usr/lib/systemd/system/tallybridge.service \
  /usr/lib/systemd/system/tallybridge.timer
echo "package check passed"
