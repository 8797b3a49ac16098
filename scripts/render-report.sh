#!/usr/bin/env bash
# Pictures of the Teams report as people see it: runs the job against the sandbox's fakes (a
# clean run, failed invoices and an unreadable account, a stop on Salesforce's API limit, a stop
# on SIGTERM), catches each report at a stand-in webhook and renders it in headless Chromium with
# the official Adaptive Cards renderer (the connector's message as Teams reads its text).
#
#   scripts/render-report.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR (default build) holds tallybridge and tallybridge-sandbox; OUT_DIR (default
# docs/report) gets one PNG and one JSON message per run. Installs what it needs: Debian's
# chromium and emoji font (as root, when missing) and, into BUILD_DIR/render-report, the npm
# packages adaptivecards, markdown-it and playwright-core at the versions below. Not part of CI.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="$(realpath "${1:-$root/build}")"
out="$(realpath -m "${2:-$root/docs/report}")"
modules="$build/render-report"
packages=(adaptivecards@3.0.6 markdown-it@15.0.3 playwright-core@1.65.1)

for program in tallybridge tallybridge-sandbox; do
  if [[ ! -x "$build/$program" ]]; then
    echo "render-report: $build/$program is missing: build the project first" >&2
    exit 1
  fi
done

if [[ ! -x /usr/bin/chromium || ! -e /usr/share/fonts/truetype/noto/NotoColorEmoji.ttf ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "render-report: needs Debian's chromium and fonts-noto-color-emoji (run as root once)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium fonts-noto-color-emoji >/dev/null
fi
if [[ ! -f "$modules/.installed" || "$(cat "$modules/.installed")" != "${packages[*]}" ]]; then
  mkdir -p "$modules"
  # playwright-core drives the system's Chromium; it downloads no browser of its own.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$modules" --no-save --no-audit \
    --no-fund --loglevel=error "${packages[@]}" >/dev/null
  echo "${packages[*]}" >"$modules/.installed"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # FILE: until it exists and is not empty, at most 10 s
  for _ in $(seq 100); do
    [[ -s "$1" ]] && return 0
    sleep 0.1
  done
  echo "render-report: $1 never came" >&2
  return 1
}

# run NAME KIND SIGNAL_AFTER SANDBOX_OPTION...: one job run; its report lands in $out/NAME.json.
run() {
  local name="$1" kind="$2" signal_after="$3"
  shift 3
  local dir="$work/$name"
  mkdir -p "$dir"
  node "$here/render-report.mjs" capture "$dir/message.json" >"$dir/port" &
  pids+=($!)
  "$build/tallybridge-sandbox" --env "$dir/.env" --teams "$kind" --run-for 120 "$@" \
    >"$dir/sandbox.log" 2>&1 &
  local sandbox=$!
  pids+=($sandbox)
  wait_for "$dir/port"
  wait_for "$dir/.env"
  local path=/connector
  [[ $kind == workflow ]] && path=/workflow
  (
    cd "$dir"
    TZ=Europe/Paris TEAMS_URL="http://127.0.0.1:$(cat port)$path" TEAMS_WEBHOOK_KIND="$kind" \
      exec "$build/tallybridge" 2>job.log
  ) &
  local job=$!
  if [[ $signal_after != 0 ]]; then
    sleep "$signal_after"
    kill -TERM "$job"
  fi
  wait "$job" || true
  kill -TERM "$sandbox" 2>/dev/null || true
  wait_for "$dir/message.json"
  mkdir -p "$out"
  cp "$dir/message.json" "$out/$name.json"
}

run clean workflow 0 --accounts 3 --invoices 4
run failures workflow 0 --fail invoices:1:401
run failures-connector connector 0 --fail invoices:1:401
run api-limit workflow 0 --fail create:3:403
# The second PDF comes 5 s late: the signal lands while it is under way, which still finishes.
run signal workflow 1.5 --fail pdf:2:delay

# Hostile values through the same renderers (a test of the notifs suite, skipped without them),
# which also hands over two of its messages for pictures.
names=(clean failures failures-connector api-limit signal)
if [[ -x "$build/tests/notifs_test" ]]; then
  TALLYBRIDGE_RENDER_MODULES="$modules/node_modules" TALLYBRIDGE_RENDER_OUT="$out" \
    "$build/tests/notifs_test" --gtest_filter=ReportLinesTest.HostileValuesRenderAsTyped \
    --gtest_brief=1
  names+=(hostile hostile-connector)
fi

args=()
for name in "${names[@]}"; do
  args+=("$out/$name.png" "$out/$name.json")
done
node "$here/render-report.mjs" render "$modules/node_modules" "${args[@]}"
