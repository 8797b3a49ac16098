#!/usr/bin/env bash
# The packages under a real systemd: boots a minimal Debian 12 in a container
# (systemd-nspawn -b --keep-unit, a private network; this machine's own systemd and services are
# never touched), installs both packages, runs the service against the sandbox, and checks what an
# administrator meets: the missing settings file's line, the check run as the service, exit 0,
# the journal's priorities, the timer listed, the node exporter's scrape next to Debian's own
# collectors, systemd-analyze security online, a removal during a run that leaves no failed unit,
# and a removal and a purge that leave nothing behind. Needs root.
#
# The debootstrapped tree is cached (TALLYBRIDGE_CONTAINER_CACHE, default
# /var/cache/tallybridge-container), one per set of packages it holds, so that a warm run copies
# it and needs no network; only a cold run fetches from the Debian mirror named in
# /etc/apt/sources.list*.
#
# Usage: scripts/container-check.sh [tallybridge.deb tallybridge-sandbox.deb]
# (default: the packages scripts/package.sh builds); --mirror prints the mirror it uses.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${TALLYBRIDGE_CONTAINER_CACHE:-/var/cache/tallybridge-container}
started=$(date +%s)

say() { printf 'container-check: %s\n' "$*" >&2; }
fail() {
  say "FAILED: $*"
  exit 1
}

# The machine's Debian mirror: the first source that serves bookworm itself.
mirror() {
  local uri
  uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" && $0 ~ / bookworm( |$)/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' ||
    true)
  if [ -z "$uri" ]; then
    uri=$(awk 'BEGIN { RS = ""; FS = "\n" }
      /(^|\n)Suites:([^\n]* )?bookworm( |\n|$)/ {
        for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { split($i, u, " "); print u[2]; exit } }' \
      /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  fi
  [ -n "$uri" ] || fail "no Debian bookworm mirror in /etc/apt/sources.list*"
  printf '%s\n' "$uri"
}

if [ "${1:-}" = --mirror ]; then
  mirror
  exit 0
fi
if [ "$#" -eq 2 ]; then
  debs=("$(realpath "$1")" "$(realpath "$2")")
else
  mapfile -t debs < <(bash "$root/scripts/package.sh")
fi
job_deb="" sandbox_deb=""
for deb in "${debs[@]}"; do
  case "$(dpkg-deb -f "$deb" Package)" in
    tallybridge) job_deb=$deb ;;
    tallybridge-sandbox) sandbox_deb=$deb ;;
  esac
done
[ -n "$job_deb" ] && [ -n "$sandbox_deb" ] || fail "need the tallybridge and tallybridge-sandbox packages"

# What the tree holds besides a booting systemd: the node exporter with Debian's collectors,
# curl for the scrape, and the packages' dependencies (first alternatives), so that dpkg -i needs
# no network.
wanted=(systemd systemd-sysv dbus prometheus-node-exporter prometheus-node-exporter-collectors curl)
for deb in "$job_deb" "$sandbox_deb"; do
  while read -r dep; do
    [ -n "$dep" ] && wanted+=("$dep")
  done < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g')
done
include=$(printf '%s\n' "${wanted[@]}" | sort -u | paste -sd, -)
layout=2  # raise when the tree's making changes
tree="$cache/bookworm-$(printf '%s %s' "$layout" "$include" | sha256sum | cut -c1-12)"

if [ ! -d "$tree" ]; then
  say "building the cached tree $tree (cold: debootstrap from $(mirror))"
  mkdir -p "$cache"
  rm -rf "$tree.new"
  debootstrap --variant=minbase --include="$include" bookworm "$tree.new" "$(mirror)" >&2
  # No login prompt on the console, and a machine id of its own at each boot.
  rm -f "$tree.new/etc/machine-id"
  : >"$tree.new/etc/machine-id"
  # The exporter's package stays, to install it again after the job's (its trigger).
  find "$tree.new/var/cache/apt/archives" -name '*.deb' ! -name 'prometheus-node-exporter_*' -delete
  mv "$tree.new" "$tree"
  # Trees of other package sets are stale.
  find "$cache" -mindepth 1 -maxdepth 1 -name 'bookworm-*' ! -name "$(basename "$tree")" \
    -exec rm -rf {} +
fi

work=$(mktemp -d /var/tmp/tallybridge-container.XXXXXX)
machine="tallybridge-check-$$"
nspawn_pid=""
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cp -a --reflink=auto "$tree" "$work/root"
mkdir -p "$work/root/debs"
cp "$job_deb" "$sandbox_deb" "$work/root/debs/"

systemd-nspawn -b -D "$work/root" --machine="$machine" --register=no --keep-unit \
  --console=passive --private-network >"$work/console.log" 2>&1 &
nspawn_pid=$!

# The container's PID 1: the child of nspawn that runs systemd.
init_pid=""
for _ in $(seq 1 100); do
  for pid in $(pgrep -P "$nspawn_pid" || true); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ]; then init_pid=$pid; fi
  done
  [ -n "$init_pid" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$work/console.log" >&2; fail "the container did not start"; }
  sleep 0.1
done
[ -n "$init_pid" ] || fail "no systemd in the container"

# Runs a command inside the container, with a clean environment.
inside() {
  nsenter -t "$init_pid" -m -u -i -n -p -C -r -w -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
state=$(inside timeout 90 systemctl is-system-running --wait || true)
[ "$state" = running ] || { inside systemctl --failed --no-pager >&2 || true; fail "system state $state"; }
say "booted systemd $(inside systemctl --version | head -1 | cut -d' ' -f2) in $(($(date +%s) - started)) s"

expect_absent() {
  for path in "$@"; do
    if inside test -e "$path" || inside test -L "$path"; then fail "left behind: $path"; fi
  done
}
# journald reads a service's output on its own time: wait until a line is in. The arguments
# after the pattern select the entries (default: the unit's).
wait_journal() {
  local pattern=$1
  shift
  [ "$#" -gt 0 ] || set -- -u tallybridge.service
  for _ in $(seq 1 50); do
    grep -q -- "$pattern" <<<"$(inside journalctl -o cat --no-pager "$@")" && return 0
    sleep 0.1
  done
  fail "no line '$pattern' in the journal"
}
# The entries of one run of the service: systemd's about it, and the job's own.
run_entries() { printf '%s\n' "INVOCATION_ID=$1" + "_SYSTEMD_INVOCATION_ID=$1"; }
scrape() { inside curl -sf --retry 20 --retry-connrefused --retry-delay 1 http://127.0.0.1:9100/metrics; }
metric() { scrape | awk -v name="$1" '$1 == name { print $2 }'; }

# --- install ---
inside dpkg -i /debs/"$(basename "$job_deb")" /debs/"$(basename "$sandbox_deb")" >&2
inside getent passwd tallybridge >/dev/null || fail "no user tallybridge after install"
[ "$(inside stat -c '%U %a' /var/lib/tallybridge-metrics)" = "tallybridge 755" ] ||
  fail "metrics directory: $(inside stat -c '%U %a' /var/lib/tallybridge-metrics)"
link=/var/lib/prometheus/node-exporter/tallybridge.prom
[ "$(inside readlink "$link")" = /var/lib/tallybridge-metrics/tallybridge.prom ] ||
  fail "no metrics link in the node exporter's directory"
[ "$(metric node_textfile_scrape_error)" = 0 ] || fail "scrape error before the first run"
# The exporter installed after the job: the package's trigger makes the link.
inside rm "$link"
inside sh -c 'dpkg -i /var/cache/apt/archives/prometheus-node-exporter_*.deb' >&2
[ "$(inside readlink "$link")" = /var/lib/tallybridge-metrics/tallybridge.prom ] ||
  fail "no metrics link after the exporter was installed again"
say "installed: user, metrics directory, link in the exporter's directory (also when the exporter comes later), no scrape error"

# --- a missing settings file: one clear line, no credential set-up failure ---
inside systemctl start tallybridge.service 2>/dev/null && fail "the service started without settings"
wait_journal '^Settings file '
journal=$(inside journalctl -u tallybridge.service -p err -o cat --no-pager)
grep -q '^Settings file /etc/tallybridge/tallybridge.env is missing: see Installing' <<<"$journal" ||
  fail "no line for the missing settings file: $journal"
! grep -q CREDENTIALS <<<"$(inside journalctl -u tallybridge.service -o cat --no-pager)" ||
  fail "a credential set-up failure: $(inside journalctl -u tallybridge.service -o cat --no-pager)"
inside systemctl reset-failed tallybridge.service
say "missing settings file: $(head -1 <<<"$journal")"

# --- the sandbox and the settings ---
start_sandbox() {
  inside systemctl stop tallybridge-sandbox-run.service 2>/dev/null || true
  inside rm -f /root/sandbox.env
  inside systemd-run --quiet --unit=tallybridge-sandbox-run --collect \
    /usr/bin/tallybridge-sandbox --env /root/sandbox.env --run-for 900 "$@"
  for _ in $(seq 1 100); do
    inside test -s /root/sandbox.env && break
    sleep 0.1
  done
  inside install -d -m 0700 /etc/tallybridge
  inside sh -c 'umask 077; { cat /root/sandbox.env;
    echo METRICS_FILE=/var/lib/tallybridge-metrics/tallybridge.prom; } >/etc/tallybridge/tallybridge.env'
}
start_sandbox

# --- the check, as the service runs ---
check=$(inside tallybridge-check) || fail "tallybridge-check: $check"
grep -q '^ok   working directory /var/lib/tallybridge is writable$' <<<"$check" || fail "$check"
grep -q '^ok   metrics directory /var/lib/tallybridge-metrics is writable$' <<<"$check" || fail "$check"
inside test ! -e /tmp/.tallybridge.lock || fail "the check left a lock in /tmp"
# A metrics directory the service's user cannot write: the check says so, the run logs an error.
inside chown root:root /var/lib/tallybridge-metrics
if check=$(inside tallybridge-check); then fail "the check passed with an unwritable metrics directory"; fi
grep -q '^FAIL metrics directory /var/lib/tallybridge-metrics: ' <<<"$check" || fail "$check"
say "check as the service: passes; with the metrics directory root's: $(grep '^FAIL' <<<"$check")"

# --- runs ---
inside systemctl start tallybridge.service || fail "the run with an unwritable metrics directory failed"
wait_journal '^ERRO Metrics file not written: '
grep -q '^ERRO Metrics file not written: ' \
  <<<"$(inside journalctl -u tallybridge.service -p err..err -o cat --no-pager)" ||
  fail "no error line for the metrics file"
inside chown tallybridge:tallybridge /var/lib/tallybridge-metrics
start_sandbox
inside systemctl enable --now tallybridge.timer 2>&1 | grep -v '^Created symlink' >&2 || true
timers=$(inside systemctl list-timers --all --no-pager tallybridge.timer)
grep -q ' tallybridge.timer ' <<<"$timers" || fail "the timer is not listed: $timers"
inside systemctl start tallybridge.service || fail "the run failed: $(inside journalctl -u tallybridge -o cat --no-pager | tail -20)"
[ "$(inside systemctl show -P ExecMainStatus tallybridge.service)" = 0 ] || fail "exit status not 0"
invocation=$(inside systemctl show -P InvocationID tallybridge.service)
wait_journal '^INFO tallybridge done in ' "_SYSTEMD_INVOCATION_ID=$invocation"

# Each line's priority is its level's; no line carries a time stamp of its own.
job_journal() {
  inside journalctl "_SYSTEMD_INVOCATION_ID=$invocation" SYSLOG_IDENTIFIER=tallybridge -o cat \
    --no-pager "$@"
}
declare -A want=([3]=ERRO [4]=WARN [6]=INFO)
for p in 3 4 6; do
  while IFS= read -r line; do
    case "$line" in
      "${want[$p]} "*) ;;
      # The client's lines: error when the failure stood, warning when the job got past it.
      "[crmlink] "*) [ "$p" = 3 ] || [ "$p" = 4 ] || fail "priority $p: $line" ;;
      *) fail "priority $p: $line" ;;
    esac
  done < <(job_journal -p "$p..$p")
done
job_journal | grep -E '[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:' && fail "a line with its own time stamp"
info=$(job_journal -p info..info | grep -c '^INFO ' || true)
errors=$(job_journal -p err..err | grep -c '^ERRO ' || true)
warnings=$(job_journal -p warning..warning | grep -c '^WARN ' || true)
[ "$info" -gt 0 ] && [ "$errors" -gt 0 ] && [ "$warnings" -gt 0 ] ||
  fail "expected info, warning and error lines ($info, $warnings, $errors)"
say "run: exit 0; journal: $info info lines at priority 6, $warnings warnings at 4, $errors errors at 3, no time stamps"

# The node exporter scrapes the job's series next to Debian's own collectors.
inside systemctl start prometheus-node-exporter-apt.service
for _ in $(seq 1 50); do
  metrics=$(scrape)
  grep -q '^apt_upgrades_pending\|^apt_autoremove_pending' <<<"$metrics" && break
  sleep 0.2
done
grep -q '^tallybridge_last_run_exit_status 0$' <<<"$metrics" || fail "no tallybridge series in the scrape"
grep -q '^node_textfile_scrape_error 0$' <<<"$metrics" || fail "scrape error"
grep -q '^apt_' <<<"$metrics" || fail "Debian's apt collector's series are gone"
say "node exporter: tallybridge_* and apt_* series, node_textfile_scrape_error 0"

security=$(inside systemd-analyze security tallybridge.service --no-pager 2>&1)
score=$(sed -n 's/.*Overall exposure level for tallybridge.service: \([0-9.]*\).*/\1/p' <<<"$security")
awk -v s="${score:-99}" 'BEGIN { exit !(s <= 1.5) }' || { echo "$security" >&2; fail "exposure ${score:-unknown}"; }
say "systemd-analyze security (online): $score"

# --- removal during a run ---
start_sandbox --fail 'invoices:*:delay'
inside systemctl start --no-block tallybridge.service
for _ in $(seq 1 100); do
  [ "$(inside systemctl show -P ActiveState tallybridge.service)" = activating ] && break
  sleep 0.1
done
invocation=$(inside systemctl show -P InvocationID tallybridge.service)
sleep 1
inside dpkg -r tallybridge >&2
# The unit is gone with its file: what happened to the run is in the journal.
wait_journal '^Stopped tallybridge.service' $(run_entries "$invocation")
run=$(inside journalctl $(run_entries "$invocation") -o cat --no-pager)
grep -q '^Stopped tallybridge.service' <<<"$run" || fail "the removal did not stop the run: $run"
! grep -q 'Failed with result' <<<"$run" || fail "the stopped run failed the unit: $run"
[ -z "$(inside systemctl list-units --failed --no-legend --plain)" ] ||
  fail "failed units after the removal: $(inside systemctl list-units --failed --no-legend --plain)"
expect_absent /etc/systemd/system/timers.target.wants/tallybridge.timer
inside test -f /etc/tallybridge/tallybridge.env || fail "the removal deleted the settings file"
[ "$(metric node_textfile_scrape_error)" = 0 ] || fail "scrape error after the removal"
say "removal during a run: stopped, no failed unit, timer disabled, settings kept"

# A reinstall does not bring the timer back; the administrator enables it again.
inside dpkg -i /debs/"$(basename "$job_deb")" >&2
[ "$(inside systemctl is-enabled tallybridge.timer || true)" = disabled ] || fail "the reinstall enabled the timer"
inside systemctl enable --now tallybridge.timer 2>/dev/null
inside test -e /var/lib/systemd/timers/stamp-tallybridge.timer || fail "no timer stamp"

# --- purge ---
inside systemctl stop tallybridge-sandbox-run.service
inside dpkg --purge tallybridge tallybridge-sandbox >&2
expect_absent /etc/systemd/system/timers.target.wants/tallybridge.timer \
  /var/lib/systemd/timers/stamp-tallybridge.timer /etc/tallybridge /var/lib/tallybridge \
  /var/lib/private/tallybridge /var/lib/tallybridge-metrics "$link" \
  /var/lib/systemd/deb-systemd-helper-enabled/tallybridge.timer.dsh-also \
  /var/lib/systemd/deb-systemd-helper-enabled/timers.target.wants/tallybridge.timer
metrics=$(scrape)
grep -q '^node_textfile_scrape_error 0$' <<<"$metrics" || fail "scrape error after the purge"
! grep -q '^tallybridge_' <<<"$metrics" || fail "tallybridge series after the purge"
[ -z "$(inside systemctl list-units --failed --no-legend --plain)" ] || fail "failed units after the purge"
[ "$(inside systemctl is-system-running)" = running ] || fail "system not running after the purge"
say "purge: no timer link, stamp, settings, directories, exporter link or helper state; no scrape error"

inside systemctl poweroff --no-block >/dev/null 2>&1 || true
wait "$nspawn_pid" 2>/dev/null || true
nspawn_pid=""
say "passed in $(($(date +%s) - started)) s"
