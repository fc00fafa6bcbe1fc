#!/usr/bin/env bash
# The driver's protocol: one answer per request line, in order.
set -euo pipefail
driver=$1
source "$(dirname "$0")/check.sh"
check '{"cmd":"nope"}' '{"error":"Command nope not found"}'
check '{"cmd":"nope","args":{}}' '{"error":"Command nope not found"}'
check 'not json' '{"error":"invalid request: parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: '"'"'no'"'"'"}'
check '{"cmd":"a","cmd":"b"}' '{"error":"invalid request: duplicate field `cmd`"}'
check '{"args":{}}' '{"error":"invalid request: missing field `cmd`"}'
got=$(printf '%s\n' '{"cmd":"x"}' '' '{"cmd":"y"}' | "$driver")
[ "$got" = $'{"error":"Command x not found"}\n{"error":"Command y not found"}' ] || fail "two lines: $got"

# The dispatcher's commands, with the program's files in a scratch folder.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME=$scratch/config HOME=$scratch/home
unset APPIMAGE
settings='{"scheduleEnabled":true,"intervalHours":2,"thresholdBytes":3,"launchAtLogin":true,"minimiseToTray":false,"defaultCleanMode":"permanent","telemetryEnabled":false,"autoCheckUpdates":true,"syncActivity":false,"reminders":false}'
session() {  # name, expected output, input lines...
  local name=$1 expected=$2 got
  shift 2
  got=$(printf '%s\n' "$@" | "$driver")
  expect "$name" "$expected" "$got"
}
session "small commands" \
  '{"reply":"0.1.27"}
{"reply":false}
{"reply":null}
{"error":"invalid args `level` for command `log_from_ui`: duplicate field `level`"}' \
  '{"cmd":"app_version"}' '{"cmd":"can_self_update"}' '{"cmd":"cancel_scan","args":{}}' \
  '{"cmd":"log_from_ui","args":{"level":"a","area":"b","message":"c","level":"d"}}'
session "settings round trip" \
  '{"host":"set_launch_at_login","args":{"enabled":true}}
{"reply":null}
{"reply":'"$settings"'}' \
  '{"cmd":"save_settings","args":{"newSettings":'"$settings"'}}' '{"cmd":"get_settings"}'
[ -f "$XDG_CONFIG_HOME/autostart/brumlet.desktop" ] || fail "no autostart entry"
session "job events come before the reply" \
  '{"event":"test-progress","payload":{"index":0}}
{"event":"test-progress","payload":{"index":1}}
{"reply":2}
{"reply":{"freedBytes":0,"binnedBytes":0,"cleans":0,"since":null,"last":null,"fromLog":true}}' \
  '{"cmd":"test:emit_then_reply","args":{"count":2,"delayMs":20},"waitIdle":true}' \
  '{"cmd":"lifetime_stats"}'
got=$(printf '%s\n' '{"cmd":"clear_log"}' '{"cmd":"log_from_ui","args":{"level":"warn","area":"x","message":"at /tmp/y"}}' '{"cmd":"read_log"}' | "$driver")
grep -Eq '^\{"reply":"[0-9T:Z-]{20} INFO \[log\] cleared by the user\\n[0-9T:Z-]{20} WARN \[ui/x\] at <path>\\n"\}$' <<<"$got" ||
  fail "log session: $got"
finish "driver protocol"
