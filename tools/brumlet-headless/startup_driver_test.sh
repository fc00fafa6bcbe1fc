#!/usr/bin/env bash
# Startup-item and application verbs through the driver, on a fixture home.
set -euo pipefail
driver=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.config/autostart"
printf 'Name=Beta\nExec=beta --tray\n' >"$home/.config/autostart/b.desktop"
printf 'Name=alpha\n' >"$home/.config/autostart/z.desktop"
auto=$home/.config/autostart
source "$(dirname "$0")/check.sh"
run() { printf '%s\n' "$@" | HOME=$home "$driver"; }
# The system folder's entries depend on the machine: look at the user's only.
user_items() { jq -c '[.reply.items[] | select(.source == "Autostart") | [.name, .enabled, .command]]'; }

expect "list_apps" \
  '{"reply":{"apps":[],"supported":false,"note":"On Linux, applications are managed by your distribution'"'"'s package manager."}}' \
  "$(run '{"cmd":"list_apps"}')"
expect "listed in name order" '[["alpha",true,""],["Beta",true,"beta --tray"]]' \
  "$(run '{"cmd":"list_startup_items"}' | user_items)"
expect "item record" \
  '{"id":"'"$auto"'/b.desktop","name":"Beta","path":"'"$auto"'/b.desktop","source":"Autostart","command":"beta --tray","enabled":true,"protected":false}' \
  "$(run '{"cmd":"list_startup_items"}' | jq -c '.reply.items[] | select(.name == "Beta")')"

off='{"cmd":"set_startup_enabled","args":{"id":"'"$auto"'/b.desktop","enabled":false}}'
on='{"cmd":"set_startup_enabled","args":{"id":"'"$auto"'/b.desktop","enabled":true}}'
expect "switched off" '{"reply":null}' "$(run "$off")"
[ -f "$auto/.brumlet-disabled/b.desktop" ] || fail "not moved"
expect "listed as off" '[["alpha",true,""],["Beta",false,"beta --tray"]]' \
  "$(run '{"cmd":"list_startup_items"}' | user_items)"
expect "on again with the listed id" '{"reply":null}' "$(run "$on")"
[ -f "$auto/b.desktop" ] || fail "not moved back"

expect "system entry" \
  '{"error":"path outside allowed scope: /etc/xdg/autostart/x.desktop"}' \
  "$(run '{"cmd":"set_startup_enabled","args":{"id":"/etc/xdg/autostart/x.desktop","enabled":false}}')"
expect "missing entry" '{"error":"io error: No such file or directory (os error 2)"}' \
  "$(run '{"cmd":"set_startup_enabled","args":{"id":"'"$auto"'/gone.desktop","enabled":true}}')"
expect "missing id" \
  '{"error":"invalid args `id` for command `set_startup_enabled`: command set_startup_enabled missing required key id"}' \
  "$(run '{"cmd":"set_startup_enabled","args":{"enabled":true}}')"
expect "enabled of the wrong type" \
  '{"error":"invalid args `enabled` for command `set_startup_enabled`: invalid type: string \"no\", expected a boolean"}' \
  "$(run '{"cmd":"set_startup_enabled","args":{"id":"x","enabled":"no"}}')"

finish "startup verbs"
