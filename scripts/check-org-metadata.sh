#!/usr/bin/env bash
# Checks the org's metadata in salesforce-org/ with Salesforce's own CLI, as far as that goes
# without an org: every file well-formed XML (xmllint), every file of a metadata type the CLI
# knows in the folder it belongs in (sf project convert source), and the converted package
# holding exactly the components the job needs. Then shows that a broken copy fails the same
# check. Only a deploy (sf project deploy start) proves that an org accepts it.
#
# The CLI is installed once with npm into a cache outside the repository:
# $TALLYBRIDGE_CACHE (default ~/.cache/tallybridge), one folder per version of
# scripts/sf-cli/package.json, which pins the CLI and, for Node.js 20, its HTTP client.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if ! command -v npm >/dev/null || ! command -v xmllint >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends \
    nodejs npm libxml2-utils
fi

# The pinned CLI runs on Node.js 20 and later (its HTTP client, undici 7, needs 20.18).
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "check-org-metadata: Salesforce's CLI needs Node.js 20 or later, this is $(node --version)" >&2
  exit 1
fi

cache=${TALLYBRIDGE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tallybridge}
tool="$cache/sf-cli-$(sha256sum scripts/sf-cli/package.json | cut -c1-12)"
if [ ! -x "$tool/node_modules/.bin/sf" ]; then
  mkdir -p "$tool"
  cp scripts/sf-cli/package.json "$tool/"
  (cd "$tool" && npm install --no-audit --no-fund --loglevel=error >/dev/null)
fi
export PATH="$tool/node_modules/.bin:$PATH"
export SF_DISABLE_TELEMETRY=true SF_AUTOUPDATE_DISABLE=true SF_SKIP_NEW_VERSION_CHECK=true \
  SF_HIDE_RELEASE_NOTES=true SF_USE_PROGRESS_BAR=false

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The components each project must hold, as "Type Member" lines, sorted.
main_components="CustomField ContentVersion.temp__c
CustomField Facture_Vadudo__c.Compte__c
CustomField Facture_Vadudo__c.DateFacture__c
CustomField Facture_Vadudo__c.Total_HT__c
CustomField Facture_Vadudo__c.Total_TTC__c
CustomField Facture_Vadudo__c.Vadudo_Facture_Id__c
CustomObject Facture_Vadudo__c
ExternalClientApplication Tallybridge
ExtlClntAppGlobalOauthSettings Tallybridge_glbloauth
ExtlClntAppOauthSettings Tallybridge_oauth
PermissionSet Tallybridge_Integration"
sage_components="CustomField Account.Sage_Id_Compte_Client__c"

# check PROJECT EXPECTED: silent and 0 when the project passes, else the reason on stderr.
check() {
  local project=$1 expected=$2 out
  out=$(mktemp -d -p "$work")
  local bad=0
  while IFS= read -r -d '' file; do
    xmllint --noout "$file" 2>&1 >/dev/null | head -3 >&2 || true
    xmllint --noout "$file" 2>/dev/null || bad=1
  done < <(find "$project" -name '*-meta.xml' -print0)
  [ "$bad" -eq 0 ] || return 1
  if ! (cd "$project" && sf project convert source --root-dir force-app \
          --output-dir "$out/mdapi" >"$out/log" 2>&1); then
    grep -v '^\s*$' "$out/log" | grep -iv warning | head -5 >&2
    return 1
  fi
  local got
  got=$(python3 - "$out/mdapi/package.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
ns = {"m": "http://soap.sforce.com/2006/04/metadata"}
for t in ET.parse(sys.argv[1]).getroot().findall("m:types", ns):
    name = t.find("m:name", ns).text
    for m in t.findall("m:members", ns):
        print(name, m.text)
PY
  )
  got=$(sort <<<"$got")
  if [ "$got" != "$(sort <<<"$expected")" ]; then
    echo "components differ from the expected ones:" >&2
    diff <(sort <<<"$expected") <(echo "$got") | grep '^[<>]' >&2 || true
    return 1
  fi
}

check salesforce-org "$main_components"
check salesforce-org/sage-id "$sage_components"
echo "salesforce-org: metadata well-formed, converted by sf $(sf --version | cut -d' ' -f1 | cut -d/ -f3), components as expected"

# A broken copy must fail: each break is one way an edit goes wrong.
fields=force-app/main/default/objects/Facture_Vadudo__c/fields
breaks=(
  "malformed XML|sed -i 's#</type>#</typ>#' $fields/Total_HT__c.field-meta.xml"
  "misspelt suffix|mv $fields/Total_HT__c.field-meta.xml $fields/Total_HT__c.fild-meta.xml"
  "field file gone|rm $fields/Total_TTC__c.field-meta.xml"
)
for b in "${breaks[@]}"; do
  what=${b%%|*}
  copy="$work/broken"
  rm -rf "$copy" && cp -r salesforce-org "$copy"
  (cd "$copy" && eval "${b#*|}")
  if reason=$(check "$copy" "$main_components" 2>&1); then
    echo "salesforce-org: a broken copy ($what) passed the check" >&2
    exit 1
  fi
  echo "salesforce-org: broken copy refused ($what): $(head -1 <<<"$reason")"
done
