#!/usr/bin/env bash
# Startup-item, application and uninstall-preparation commands through the
# driver's dispatcher, on a fixture home.
set -euo pipefail
driver=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.config/autostart"
printf 'Name=Beta\nExec=beta --tray\n' >"$home/.config/autostart/b.desktop"
printf 'Name=alpha\n' >"$home/.config/autostart/z.desktop"
auto=$home/.config/autostart
source "$(dirname "$0")/check.sh"
# The desktop's handler: a stand-in that records its arguments.
mkdir -p "$home/bin"
printf '#!/bin/sh\nprintf "%%s|" "$#" "$@" >"%s/opened"\n' "$home" >"$home/bin/xdg-open"
chmod +x "$home/bin/xdg-open"
run() { printf '%s\n' "$@" | HOME=$home XDG_CONFIG_HOME= PATH="$home/bin:$PATH" "$driver"; }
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

expect "uninstall command handed over whole" \
  '{"host":"open_target","args":{"target":"/opt/x/uninstall --all \"a b\""}}
{"reply":null}' \
  "$(run '{"cmd":"run_uninstaller","args":{"command":"/opt/x/uninstall --all \"a b\""}}')"
for _ in $(seq 100); do [ -s "$home/opened" ] && break; sleep 0.05; done
expect "the handler got it as one argument" '1|/opt/x/uninstall --all "a b"|' "$(cat "$home/opened")"
expect "option-like uninstall command" '{"error":"invalid uninstall command"}' \
  "$(run '{"cmd":"run_uninstaller","args":{"command":"--version"}}')"

# Brumlet's own entry switched off in Startup Items, then "Open at login" off
# and on in Settings: listed once, on, and the other entries as they were.
settings() {
  printf '{"cmd":"save_settings","args":{"newSettings":{"scheduleEnabled":false,"intervalHours":168,"thresholdBytes":1,"launchAtLogin":%s,"minimiseToTray":true,"defaultCleanMode":"trash","telemetryEnabled":false,"autoCheckUpdates":true,"syncActivity":false,"reminders":false}}}' "$1"
}
run "$(settings true)" '{"cmd":"set_startup_enabled","args":{"id":"'"$auto"'/brumlet.desktop","enabled":false}}' >/dev/null
[ -f "$auto/.brumlet-disabled/brumlet.desktop" ] || fail "own entry not switched off"
run "$(settings false)" "$(settings true)" >/dev/null
expect "own entry listed once" '[["alpha",true],["Beta",true],["Brumlet",true]]' \
  "$(run '{"cmd":"list_startup_items"}' | jq -c '[.reply.items[] | select(.source == "Autostart") | [.name, .enabled]]')"
run "$(settings false)" >/dev/null
[ ! -e "$auto/brumlet.desktop" ] || fail "launch at login left on"
rm -r "$home/.config/Brumlet"

# A linked autostart folder, as dotfile managers make it.
mv "$auto" "$home/dotfiles-autostart"
ln -s ../dotfiles-autostart "$auto"
expect "off in a linked folder" '{"reply":null}' "$(run "$off")"
[ -f "$home/dotfiles-autostart/.brumlet-disabled/b.desktop" ] || fail "not moved in the linked folder"

# The preparation brings b back, drops the emptied disabled folder, the
# launch-at-login entry and the data folder, and keeps its sibling.
mkdir -p "$home/.config/Brumlet/logs" "$home/.config/other"
printf '{}' >"$home/.config/Brumlet/settings.json"
printf 'x' >"$home/.config/other/keep"
printf 'x' >"$home/.config/autostart/brumlet.desktop"
prepared=$(run '{"cmd":"prepare_uninstall"}')
expect "prepared" '{"host":"set_launch_at_login","args":{"enabled":false}}' "$(head -1 <<<"$prepared")"
expect "record" '[["Beta"],true,true]' \
  "$(tail -1 <<<"$prepared" | jq -c '.reply | [.restoredStartupItems, .settingsRemoved, .signedOut]')"
[ -f "$home/dotfiles-autostart/b.desktop" ] || fail "not restored"
[ ! -e "$home/dotfiles-autostart/.brumlet-disabled" ] || fail "empty disabled folder left"
[ ! -e "$home/dotfiles-autostart/brumlet.desktop" ] || fail "launch at login left on"
[ ! -e "$home/.config/Brumlet" ] || fail "data folder left"
[ -f "$home/.config/other/keep" ] || fail "sibling removed"
expect "second preparation" '[]' \
  "$(run '{"cmd":"prepare_uninstall"}' | tail -1 | jq -c '.reply.restoredStartupItems')"

finish "startup commands"
