#!/usr/bin/env bash
# A service reply nested far too deep, through the driver: 60 MiB of nested
# arrays (under the 64 MiB reply cap) from the loopback fakes' /accountSummary
# is answered as a reply that is not JSON, and its tree is never built.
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
printf '%s' '{"email":"","uid":"u","lastVerified":1,"deviceId":"dev1"}' >"$data/session.json"
printf '%s' 'seed+1/x=' >"$data/session.token"

levels=$((30 * 1024 * 1024))
{
  head -c "$levels" /dev/zero | tr '\0' '['
  head -c "$levels" /dev/zero | tr '\0' ']'
} >"$scratch/nested.json"

source "$(dirname "$0")/fakes.sh"
start_fakes "/accountSummary=200<$scratch/nested.json"
got=$(printf '%s\n' '{"cmd":"account_summary"}' |
  /usr/bin/time -f '%M' -o "$scratch/peak" "$driver")
expect "the deep reply" \
  '{"error":"error decoding response body: json nested deeper than 512 levels"}' "$got"
# A bound on memory, not a speed figure: the tree used to take gigabytes.
peak_kib=$(tail -n 1 "$scratch/peak")
[ "$peak_kib" -lt $((400 * 1024)) ] || fail "the driver's peak memory was $peak_kib KiB"
stop_fakes
expect "one summary request" "/accountSummary" \
  "$(jq -r 'select(.service=="account") | .path' <<<"$recorded")"
finish "a deep reply through the driver"
