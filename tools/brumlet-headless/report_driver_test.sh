#!/usr/bin/env bash
# Problem reports and explanation flags through the driver, against the
# loopback fakes (brumlet-fake-services, given as the second argument).
set -euo pipefail
driver=$1
fakes=$2
source "$(dirname "$0")/check.sh"
scratch=$(mktemp -d)
fakes_pid=
trap '[ -n "$fakes_pid" ] && kill "$fakes_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME=$scratch/config HOME=$scratch/home NO_PROXY=127.0.0.1,localhost
export BRUMLET_FIREBASE_API_KEY=test-api-key
unset BRUMLET_GA_MEASUREMENT_ID BRUMLET_GA_API_SECRET https_proxy HTTPS_PROXY ALL_PROXY all_proxy
data=$XDG_CONFIG_HOME/Brumlet
mkdir -p "$data"
# Signed in through the fallback file (secure storage is off for the driver).
printf '%s' '{"email":"","uid":"u","lastVerified":1,"deviceId":"dev1"}' >"$data/session.json"
printf '%s' 'seed+1/x=' >"$data/session.token"

source "$(dirname "$0")/fakes.sh"

start_fakes
got=$(printf '%s\n' \
  '{"cmd":"report_problem","args":{"area":"sign-in","kind":"poll-failed"}}' \
  '{"cmd":"report_problem","args":{"area":"update","kind":"poll-failed"}}' \
  '{"cmd":"flag_explanation","args":{"id":"linux-thumbnails","reason":"other","note":"  n  "}}' \
  '{"cmd":"flag_explanation","args":{"id":"nope","reason":"x","note":""}}' | "$driver")
expect "replies" '{"reply":null}
{"error":"unknown problem kind"}
{"reply":null}
{"error":"Unknown explanation."}' "$got"
stop_fakes
expect "account requests" '/reportProblem false {"appVersion":"0.1.27","area":"sign-in","kind":"poll-failed","os":"linux"}
/flagExplanation true n' \
  "$(jq -r 'select(.service=="account") | "\(.path) \(.authorization) \(if .path=="/flagExplanation" then (.body|fromjson|.note) else .body end)"' <<<"$recorded")"
expect "one token refresh" '/v1/token grant_type=refresh_token&refresh_token=seed%2B1%2Fx%3D' \
  "$(jq -r 'select(.service=="identity") | "\(.path) \(.body)"' <<<"$recorded")"
expect "no violations" "" "$(jq -r 'select(.violation) | .violation' <<<"$recorded")"
grep -q 'seed+1/x=' "$data/session.token" && fail "the refresh token was not renewed"

start_fakes /flagExplanation=404
check '{"cmd":"flag_explanation","args":{"id":"linux-thumbnails","reason":"what-wrong","note":""}}' \
  '{"error":"We could not send that (404)."}'
stop_fakes
finish "reports through the driver"
