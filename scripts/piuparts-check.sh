#!/usr/bin/env bash
# Debian's install, upgrade and purge tester on the job's package: piuparts installs it into a
# clean Debian 12 chroot and purges it (nothing may be left), then installs the previous version
# (the same package rebuilt with a lower version, from a local repository), upgrades it to this
# one and purges it again. The chroot has no running systemd, so this shows that the
# dependencies alone make the postinst work. Needs root and the Debian mirror named in
# /etc/apt/sources.list*; the base chroot is cached (TALLYBRIDGE_CONTAINER_CACHE).
#
# Usage: scripts/piuparts-check.sh [tallybridge.deb] (default: the one scripts/package.sh builds).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${TALLYBRIDGE_CONTAINER_CACHE:-/var/cache/tallybridge-container}

if [ "$#" -eq 1 ]; then
  deb=$(realpath "$1")
else
  deb=$(bash "$root/scripts/package.sh" | grep '/tallybridge_[^/]*\.deb$')
fi
mirror=$(bash "$root/scripts/container-check.sh" --mirror)

work=$(mktemp -d /var/tmp/tallybridge-piuparts.XXXXXX)
trap 'rm -rf "$work"' EXIT
# apt in the chroot reads the repository as its own user.
chmod 0755 "$work"
# The previous version: this package with a lower version number.
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$work/previous"
sed -i "s/^Version: .*/Version: ${version}~previous/" "$work/previous/DEBIAN/control"
mkdir "$work/repo"
dpkg-deb -b --root-owner-group "$work/previous" "$work/repo/tallybridge_${version}~previous_amd64.deb" >/dev/null
(cd "$work/repo" && dpkg-scanpackages . /dev/null >Packages 2>/dev/null)

mkdir -p "$cache"
base="$cache/piuparts-bookworm.tar.gz"
if [ -f "$base" ]; then basearg=(--basetgz="$base"); else basearg=(--save="$base"); fi
# The job depends on systemd's sysusers and tmpfiles, so piuparts installs systemd with it and
# purges it again: what systemd's own postinst made is systemd's, not the job's.
systemd_leftovers=(/root/.ssh/ /var/cache/private/ /var/lib/private/ /var/lib/systemd/coredump/
  /var/lib/systemd/pstore/ /var/log/private/)
piuparts --distribution=bookworm --mirror="$mirror" "${basearg[@]}" \
  "${systemd_leftovers[@]/#/--ignore=}" \
  --bindmount="$work/repo" --extra-repo="deb [trusted=yes] file://$work/repo ./" \
  --log-level=dump "$deb" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
# The user made by the postinst on install, and the upgrade from the previous version.
grep -q "Creating user .tallybridge." "$work/log" || { cat "$work/log" >&2; echo "no user made" >&2; exit 1; }
grep -q "Unpacking tallybridge (${version}) over (${version}~previous)" "$work/log" ||
  { cat "$work/log" >&2; echo "no upgrade from the previous version" >&2; exit 1; }
grep -E 'PASS|Installation of|upgrade' "$work/log" | sed 's/^[0-9:]* //' | tail -8 >&2
echo "piuparts passed"
