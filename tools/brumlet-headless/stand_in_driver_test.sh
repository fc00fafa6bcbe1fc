#!/usr/bin/env bash
# The account screen's commands through the driver against brumlet-stand-in
# (the second argument), the way scripts/run points the program at it: a
# sign-in with the e-mailed code read from the stand-in's output, the
# summary, a preference change, the pages, sign-out; then a pairing
# approved on the stand-in's page, and an account deleted.
set -euo pipefail
driver=$1
stand_in=$2
source "$(dirname "$0")/check.sh"
scratch=$(mktemp -d)
stand_in_pid=
trap '[ -n "$stand_in_pid" ] && kill "$stand_in_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME=$scratch/config HOME=$scratch/home NO_PROXY=127.0.0.1,localhost
export COMPUTERNAME=pc
unset HOSTNAME BRUMLET_GA_MEASUREMENT_ID BRUMLET_GA_API_SECRET BRUMLET_TEST_ANALYTICS_BASE \
  https_proxy HTTPS_PROXY ALL_PROXY all_proxy
data=$XDG_CONFIG_HOME/Brumlet
mkdir -p "$data"
printf '%s' '{"scheduleEnabled":false,"intervalHours":24,"thresholdBytes":1,"launchAtLogin":false,"minimiseToTray":true,"defaultCleanMode":"trash","telemetryEnabled":false,"autoCheckUpdates":false,"syncActivity":false,"reminders":false}' >"$data/settings.json"

"$stand_in" --data "$scratch/accounts" >"$scratch/out" &
stand_in_pid=$!
for _ in $(seq 200); do
  [ -s "$scratch/out" ] && break
  sleep 0.05
done
base=$(head -n 1 "$scratch/out" | jq -r .base)
export BRUMLET_FUNCTIONS_BASE=$base BRUMLET_SITE_URL=$base BRUMLET_TEST_IDENTITY_BASE=$base
export BRUMLET_FIREBASE_API_KEY=stand-in

drive() { printf '%s\n' "$@" | "$driver" 2>>"$scratch/err"; }
printed() { grep -o "$1" "$scratch/out" | tail -n 1; }

# The e-mailed code: the start and the request in one process (the code
# request names the sign-in pending in memory), the code from the output.
got=$(drive '{"cmd":"start_sign_in","args":{"openBrowser":false}}' \
  '{"cmd":"request_email_code","args":{"email":"dev@example.test","marketingSimilar":true,"marketingBroader":false}}')
expect_like "code requested" '{"reply":{"verifyUrl":"'"$base"'/auth/device?code=*","expiresInSeconds":900,"userCode":"*","pairingUrl":"'"$base"'/auth/device","emailCodes":true}}
{"reply":{"delivered":true,"expiresInMinutes":10}}' "$got"
expect_like "pairing link printed" "brumlet-stand-in: pairing link: $base/auth/device?code=*" \
  "$(grep 'pairing link' "$scratch/out")"
code=$(printed 'sign-in code for dev@example.test: [0-9]\{6\}' | sed 's/.*: //')
[ -n "$code" ] || fail "no code in the stand-in's output"

wrong=$([ "$code" = 000000 ] && echo 111111 || echo 000000)
got=$(drive '{"cmd":"submit_email_code","args":{"email":"dev@example.test","code":"'"$wrong"'"}}' \
  '{"cmd":"submit_email_code","args":{"email":"dev@example.test","code":"'"$code"'"}}' \
  '{"cmd":"auth_status"}' '{"cmd":"account_summary"}')
expect_like "signed in" '{"error":"That code is not right. 4 attempts left."}
{"reply":"dev@example.test"}
{"reply":{"signedIn":true,"email":"dev@example.test","offlineDaysLeft":30,"unconfigured":false,"storageWarning":null}}
{"reply":{"activity":[],"devices":[{"appVersion":"*","deviceId":"'"$(cat "$data/device-id")"'","lastSeenAt":*,"name":"pc","platform":"linux","revoked":false}],"email":"dev@example.test","marketingBroader":false,"marketingSimilar":true,"securityAlerts":true}}' "$got"

got=$(drive '{"cmd":"set_marketing_prefs","args":{"marketingSimilar":false,"marketingBroader":true,"securityAlerts":false}}' \
  '{"cmd":"account_summary"}' '{"cmd":"open_contribute_page"}' \
  '{"cmd":"open_site_page","args":{"path":"/help"}}' '{"cmd":"open_site_page","args":{"path":"/account/"}}' \
  '{"cmd":"sign_out"}' '{"cmd":"account_summary"}' '{"cmd":"auth_status"}')
expect_like "account screen, then signed out" '{"reply":null}
{"reply":{*"marketingBroader":true,"marketingSimilar":false,"securityAlerts":false}}
{"host":"open_target","args":{"target":"'"$base"'/contribute?prefilled_email=dev%40example.test"}}
{"reply":null}
{"host":"open_target","args":{"target":"'"$base"'/help"}}
{"reply":null}
{"error":"Unknown page."}
{"reply":null}
{"error":"No sign-in is in progress."}
{"reply":{"signedIn":false,"email":null,"offlineDaysLeft":null,"unconfigured":false,"storageWarning":null}}' "$got"
expect "the stand-in saw the sign-out" "1" "$(grep -c "device $(cat "$data/device-id") revoked" "$scratch/out")"

# The pairing link, approved on the stand-in's page as a browser would.
got=$(drive '{"cmd":"start_sign_in","args":{"openBrowser":false}}' '{"cmd":"poll_sign_in"}' | tail -n 1)
expect "pending until approved" '{"reply":{"status":"pending"}}' "$got"
link=$(printed "pairing link: [^ ]*" | sed 's/^pairing link: //')
device_code=${link##*code=}
expect_like "approval page" '*<form method=post action=/auth/device>*value="'"$device_code"'"*' "$(curl -sf "$link")"
curl -sf --data-urlencode "code=$device_code" --data-urlencode "email=second@example.test" \
  "$base/auth/device" >/dev/null || fail "approval refused"
got=$(drive '{"cmd":"poll_sign_in"}' '{"cmd":"export_account_data"}' '{"cmd":"delete_account"}' \
  '{"cmd":"auth_status"}')
expect_like "paired, exported, deleted" '{"reply":{"status":"authorised","email":"second@example.test"}}
{"reply":{*"email":"second@example.test"*}}
{"reply":null}
{"reply":{"signedIn":false,*}}' "$got"
for f in session.json session.token; do [ -e "$data/$f" ] && fail "$f outlived delete_account"; done
expect "accounts kept in the stand-in's folder" '["dev@example.test"]' \
  "$(jq -c '.accounts | keys' "$scratch/accounts/accounts.json")"
expect "accounts file private" 600 "$(stat -c %a "$scratch/accounts/accounts.json")"

kill "$stand_in_pid"
wait "$stand_in_pid" || fail "the stand-in did not stop cleanly on TERM"
stand_in_pid=
finish "account screen against the stand-in services"
