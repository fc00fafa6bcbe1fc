#!/usr/bin/env bash
# Sign-in, session status and sign-out through the driver against the
# loopback fakes (brumlet-fake-services, the second argument): the start
# table, a poll that finishes in a second driver process, the e-mailed code
# with the process's own session keyring, and no secret on standard error
# or in the log.
set -euo pipefail
driver=$1
fakes=$2
source "$(dirname "$0")/check.sh"
scratch=$(mktemp -d)
fakes_pid=
trap '[ -n "$fakes_pid" ] && kill "$fakes_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME=$scratch/config HOME=$scratch/home NO_PROXY=127.0.0.1,localhost
export BRUMLET_FIREBASE_API_KEY=test-api-key BRUMLET_SITE_URL=https://site.test COMPUTERNAME=pc
unset HOSTNAME BRUMLET_GA_MEASUREMENT_ID BRUMLET_GA_API_SECRET https_proxy HTTPS_PROXY ALL_PROXY all_proxy
data=$XDG_CONFIG_HOME/Brumlet
mkdir -p "$data"
printf '%s' '{"scheduleEnabled":false,"intervalHours":24,"thresholdBytes":1,"launchAtLogin":false,"minimiseToTray":true,"defaultCleanMode":"trash","telemetryEnabled":false,"autoCheckUpdates":false,"syncActivity":false,"reminders":false}' >"$data/settings.json"

source "$(dirname "$0")/fakes.sh"

drive() {  # request lines; standard error goes to $scratch/err (appended)
  printf '%s\n' "$@" | "$driver" 2>>"$scratch/err"
}

mode_of() { stat -c %a "$1"; }

# The start: its replies, the browser only when wanted, failures leave nothing.
start_fakes '/startDeviceAuth+=200:{"expiresInSeconds":120,"userCode":"AB-12"}' \
  '/startDeviceAuth+=429' '/startDeviceAuth+=200:' '/startDeviceAuth+=503'
got=$(drive '{"cmd":"start_sign_in"}' '{"cmd":"start_sign_in","args":{"openBrowser":false}}' \
  '{"cmd":"start_sign_in","args":{"openBrowser":null}}' \
  '{"cmd":"start_sign_in","args":{"openBrowser":false}}' | sed -E 's/code=[0-9a-f]{32}/code=CODE/')
expect "start replies" '{"host":"open_target","args":{"target":"https://site.test/auth/device?code=CODE"}}
{"reply":{"verifyUrl":"https://site.test/auth/device?code=CODE","expiresInSeconds":120,"userCode":"AB-12","pairingUrl":"https://site.test/auth/device","emailCodes":false}}
{"error":"Too many sign-in attempts. Please wait a few minutes and try again."}
{"host":"open_target","args":{"target":"https://site.test/auth/device?code=CODE"}}
{"reply":{"verifyUrl":"https://site.test/auth/device?code=CODE","expiresInSeconds":900,"userCode":"","pairingUrl":"https://site.test/auth/device","emailCodes":false}}
{"error":"The sign-in service rejected the request (503). Please try again."}' "$got"
stop_fakes
expect "pending record private" 600 "$(mode_of "$data/pending-signin.json")"
expect "pending record one line" 0 "$(wc -l <"$data/pending-signin.json")"
expect "the last start that succeeded is pending" \
  "$(jq -r .body <<<"$(sed -n 3p <<<"$recorded")" | jq -r .deviceCode)" \
  "$(jq -r .deviceCode "$data/pending-signin.json")"

# A restart between start and the end: the second process finishes from the file.
start_fakes '/pollDeviceAuth+=200:{"status":"pending"}' \
  '/pollDeviceAuth+=200:{"status":"authorised","customToken":"@ct","email":"a@b.cd"}'
: >"$scratch/err"
expect_like "started" '{"reply":{"verifyUrl":*}}' "$(drive '{"cmd":"start_sign_in","args":{"openBrowser":false}}')"
code=$(jq -r .deviceCode "$data/pending-signin.json")
secret=$(jq -r .deviceSecret "$data/pending-signin.json")
check '{"cmd":"poll_sign_in"}' '{"reply":{"status":"pending"}}'
got=$(drive '{"cmd":"poll_sign_in"}' '{"cmd":"poll_sign_in"}' '{"cmd":"auth_status"}')
expect "finished after a restart" '{"reply":{"status":"authorised","email":"a@b.cd"}}
{"error":"No sign-in is in progress."}
{"reply":{"signedIn":true,"email":"a@b.cd","offlineDaysLeft":30,"unconfigured":false,"storageWarning":null}}' "$got"
expect_like "one storage line on standard error" \
  'brumlet: No system keychain is available (*), so your sign-in is stored in a protected file instead.' \
  "$(cat "$scratch/err")"
[ -e "$data/pending-signin.json" ] && fail "the pending record outlived the sign-in"
expect "token file private" 600 "$(mode_of "$data/session.token")"
expect "session private" 600 "$(mode_of "$data/session.json")"
expect "session" "a@b.cd uid-1 $(cat "$data/device-id")" \
  "$(jq -r '"\(.email) \(.uid) \(.deviceId)"' "$data/session.json")"
token=$(cat "$data/session.token")
check '{"cmd":"sign_out"}' '{"reply":null}'
stop_fakes
expect "both processes polled the same sign-in" "2 {\"deviceCode\":\"$code\",\"deviceSecret\":\"$secret\"}" \
  "$(jq -r 'select(.path=="/pollDeviceAuth") | .body' <<<"$recorded" | uniq -c | sed -E 's/^ +//')"
expect "revoked this device" "{\"data\":{\"deviceId\":\"$(cat "$data/device-id")\"}}" \
  "$(jq -r 'select(.path=="/revokeDevice") | .body' <<<"$recorded")"
for f in session.json session.token; do [ -e "$data/$f" ] && fail "$f outlived sign_out"; done
[ -e "$data/device-id" ] || fail "device-id went with sign_out"
for s in "$secret" "$token" ct- idt-; do
  grep -qF -- "$s" "$scratch/err" && fail "standard error holds a secret ($s)"
  grep -qF -- "$s" "$data/brumlet.log" 2>/dev/null && fail "the log holds a secret ($s)"
done

# The e-mailed code in one process whose session keyring takes the token.
start_fakes '/requestSignInEmail=200:{"delivered":true}' \
  '/verifySignInCode+=200:{"status":"invalid","attemptsLeft":2}' \
  '/verifySignInCode+=200:{"status":"ok","customToken":"@ct"}' '/checkDevice=401'
: >"$scratch/err"
got=$(BRUMLET_TEST_SECRET_STORE=session drive \
  '{"cmd":"request_email_code","args":{"email":"a@b.cd","marketingSimilar":false,"marketingBroader":false}}' \
  '{"cmd":"start_sign_in","args":{"openBrowser":false}}' \
  '{"cmd":"request_email_code","args":{"email":" b@c.de ","marketingSimilar":true,"marketingBroader":false}}' \
  '{"cmd":"submit_email_code","args":{"email":" b@c.de ","code":"111111"}}' \
  '{"cmd":"submit_email_code","args":{"email":" b@c.de ","code":"123456"}}' \
  '{"cmd":"auth_status"}' '{"cmd":"auth_status"}' | sed -E 's/"verifyUrl":"[^"]*",//')
expect "e-mailed code" '{"error":"No sign-in is in progress."}
{"reply":{"expiresInSeconds":900,"userCode":"","pairingUrl":"https://site.test/auth/device","emailCodes":false}}
{"reply":{"delivered":true,"expiresInMinutes":10}}
{"error":"That code is not right. 2 attempts left."}
{"reply":"b@c.de"}
{"reply":{"signedIn":false,"email":null,"offlineDaysLeft":null,"unconfigured":false,"storageWarning":null}}
{"reply":{"signedIn":false,"email":null,"offlineDaysLeft":null,"unconfigured":false,"storageWarning":null}}' "$got"
stop_fakes
expect "nothing on standard error" "" "$(cat "$scratch/err")"
[ -e "$data/session.token" ] && fail "the keyring was not used"
expect "one request for the code" 1 "$(jq -r 'select(.path=="/requestSignInEmail") | .path' <<<"$recorded" | wc -l)"
expect "one 401 line" 1 "$(grep -c 'WARN \[auth\] checkDevice returned 401; treating this device as signed out' "$data/brumlet.log")"
grep -q 123456 "$data/brumlet.log" && fail "the log holds the code"
finish "sign-in through the driver"
