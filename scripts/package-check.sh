#!/usr/bin/env bash
# CI: builds the packages with scripts/package.sh (reusing the build directory), checks them with
# lintian (an error or a warning that no override explains fails; pedantic tags shown), and their
# manual pages with man --warnings, installs them with dpkg -i, checks that the programs, units,
# manual pages and documents are in place, that systemd-analyze verify accepts the units and that
# systemd-analyze security rates the service 1.5 or better, then purges the packages again.
# Then the same packages under a real systemd in a container (scripts/container-check.sh) and
# through piuparts' install, upgrade and purge (scripts/piuparts-check.sh); both cache their
# Debian trees, so a warm run of the two takes about 30 s. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t debs < <(bash scripts/package.sh)
[ "${#debs[@]}" -eq 2 ] || { echo "expected two packages, got: ${debs[*]}" >&2; exit 1; }
for deb in "${debs[@]}"; do
  echo "package: $deb"
  dpkg-deb --info "$deb" | grep -E '^ (Package|Version|Installed-Size|Depends):'
done

lintian --pedantic --fail-on error,warning,pedantic --display-info "${debs[@]}"
for deb in "${debs[@]}"; do
  pages=$(mktemp -d)
  dpkg-deb -x "$deb" "$pages"
  for page in "$pages"/usr/share/man/man*/*.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "man --warnings ${page#"$pages"}: $warnings" >&2; exit 1; }
  done
  rm -rf "$pages"
done

dpkg -i "${debs[@]}"
trap 'dpkg --purge tallybridge-sandbox tallybridge >/dev/null' EXIT

unitdir=/usr/lib/systemd/system
for path in /usr/bin/tallybridge /usr/bin/tallybridge-pdftext /usr/bin/tallybridge-sandbox \
  /usr/sbin/tallybridge-check \
  "$unitdir/tallybridge.service" "$unitdir/tallybridge.timer" \
  /usr/lib/sysusers.d/tallybridge.conf /usr/lib/tmpfiles.d/tallybridge.conf \
  /usr/share/man/man1/tallybridge.1.gz /usr/share/man/man1/tallybridge-pdftext.1.gz \
  /usr/share/man/man1/tallybridge-sandbox.1.gz /usr/share/man/man5/tallybridge.env.5.gz \
  /usr/share/man/man8/tallybridge-check.8.gz \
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
for path in /usr/bin/tallybridge "$unitdir/tallybridge.service" /var/lib/tallybridge-metrics \
  /var/lib/prometheus/node-exporter/tallybridge.prom /etc/tallybridge/tallybridge.env; do
  [ ! -e "$path" ] || { echo "left after dpkg --purge: $path" >&2; exit 1; }
done

bash scripts/container-check.sh "${debs[@]}"
bash scripts/piuparts-check.sh "$(printf '%s\n' "${debs[@]}" | grep '/tallybridge_[^/]*\.deb$')"
echo "package check passed"
