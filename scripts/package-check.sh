#!/usr/bin/env bash
# CI: builds the packages with scripts/package.sh (reusing the build directory), checks them with
# lintian (an error or a warning that no override explains fails), installs them with dpkg -i,
# checks that the programs, units, manual pages and documents are in place, that
# systemd-analyze verify accepts the units and that systemd-analyze security rates the service
# 1.5 or better, then purges the packages again. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t debs < <(bash scripts/package.sh)
[ "${#debs[@]}" -eq 2 ] || { echo "expected two packages, got: ${debs[*]}" >&2; exit 1; }
for deb in "${debs[@]}"; do
  echo "package: $deb"
  dpkg-deb --info "$deb" | grep -E '^ (Package|Version|Installed-Size|Depends):'
done

lintian --fail-on error,warning --display-info "${debs[@]}"

dpkg -i "${debs[@]}"
trap 'dpkg --purge tallybridge-sandbox tallybridge >/dev/null' EXIT

unitdir=/usr/lib/systemd/system
for path in /usr/bin/tallybridge /usr/bin/tallybridge-pdftext /usr/bin/tallybridge-sandbox \
  "$unitdir/tallybridge.service" "$unitdir/tallybridge.timer" \
  /usr/lib/sysusers.d/tallybridge.conf /usr/lib/tmpfiles.d/tallybridge.conf \
  /usr/share/man/man1/tallybridge.1.gz /usr/share/man/man1/tallybridge-pdftext.1.gz \
  /usr/share/man/man1/tallybridge-sandbox.1.gz \
  /usr/share/doc/tallybridge/README.md /usr/share/doc/tallybridge/docs/configuration.md \
  /usr/share/doc/tallybridge/tallybridge.env.example \
  /usr/share/doc/tallybridge/copyright /usr/share/doc/tallybridge-sandbox/copyright; do
  [ -e "$path" ] || { echo "missing after dpkg -i: $path" >&2; exit 1; }
done
/usr/bin/tallybridge --version
# The maintainer script made the job's user and its metrics directory, readable by others.
getent passwd tallybridge >/dev/null || { echo "no user tallybridge after dpkg -i" >&2; exit 1; }
[ "$(stat -c '%U %a' /var/lib/tallybridge-metrics)" = "tallybridge 755" ] ||
  { echo "/var/lib/tallybridge-metrics: $(stat -c '%U %a' /var/lib/tallybridge-metrics)" >&2; exit 1; }
grep -qx 'ExecStart=/usr/bin/tallybridge' "$unitdir/tallybridge.service"

systemd-analyze verify "$unitdir/tallybridge.service" "$unitdir/tallybridge.timer"
security=$(systemd-analyze security --offline=true "$unitdir/tallybridge.service" 2>&1)
score=$(sed -n 's/.*Overall exposure level for tallybridge.service: \([0-9.]*\).*/\1/p' <<<"$security")
echo "systemd-analyze security: tallybridge.service exposure ${score:-unknown}"
awk -v s="${score:-99}" 'BEGIN { exit !(s <= 1.5) }' ||
  { echo "$security" >&2; echo "exposure above 1.5" >&2; exit 1; }

trap - EXIT
dpkg --purge tallybridge-sandbox tallybridge
for path in /usr/bin/tallybridge "$unitdir/tallybridge.service" /var/lib/tallybridge-metrics; do
  [ ! -e "$path" ] || { echo "left after dpkg --purge: $path" >&2; exit 1; }
done
echo "package check passed"
