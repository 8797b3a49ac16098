#!/usr/bin/env bash
# Installs the dependencies, builds the job, the sandbox and the PDF text tool into build/
# (nothing else: tests, fuzz replays and benchmarks are scripts/test.sh's business) and runs the
# job.
#
# With real settings (a .env file in the working directory, or VADUDO_ID in the environment)
# it runs build/tallybridge in the working directory, as cron would. Without them it runs the
# job against build/tallybridge-sandbox (local fakes of the portal, Salesforce and Teams) in a
# temporary directory, then shows what the fakes received. Exits with the job's status.
#
# TALLYBRIDGE_BUILD_DIR names another build directory (default: build).
set -euo pipefail

workdir=$(pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${TALLYBRIDGE_BUILD_DIR:-build}"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target tallybridge tallybridge-sandbox tallybridge-pdftext

if [ -f "$workdir/.env" ] || [ -n "${VADUDO_ID:-}" ]; then
  cd "$workdir"
  exec "$build/tallybridge"
fi

echo "No .env here and no VADUDO_ID: running the job against the local sandbox." >&2
# The fakes are on this machine: a proxy from the shell must not carry the job's requests.
export no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}"
export NO_PROXY="$no_proxy"
tmp=$(mktemp -d)
sandbox_pid=""
cleanup() {
  if [ -n "$sandbox_pid" ]; then
    kill -TERM "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

"$build/tallybridge-sandbox" --env "$tmp/.env" >"$tmp/sandbox.out" &
sandbox_pid=$!
# The settings file appears once every fake is listening.
for _ in $(seq 100); do
  [ -f "$tmp/.env" ] && break
  kill -0 "$sandbox_pid" 2>/dev/null || { echo "the sandbox did not start" >&2; exit 1; }
  sleep 0.1
done
[ -f "$tmp/.env" ] || { echo "the sandbox did not write its settings" >&2; exit 1; }

# The job reads its settings from the sandbox's .env in its working directory; settings from
# this shell would take precedence over the file, so they are left out.
status=0
(
  cd "$tmp"
  exec env -u VADUDO_SECRET -u TEAMS_URL -u TEAMS_WEBHOOK_KIND -u VADUDO_BASE_URL \
    -u SALESFORCE_USER -u SALESFORCE_PWD -u SALESFORCE_CLIENT_ID -u SALESFORCE_SECURITY_TOKEN \
    -u SALESFORCE_LOGIN_URL -u SALESFORCE_AUTH -u SALESFORCE_CLIENT_SECRET \
    -u HEALTHCHECK_URL -u METRICS_FILE -u CREDENTIALS_DIRECTORY "$build/tallybridge"
) || status=$?

kill -TERM "$sandbox_pid"
wait "$sandbox_pid" || true
sandbox_pid=""
echo
echo "tallybridge exited with status $status. What the sandbox received:"
cat "$tmp/sandbox.out"
exit "$status"
