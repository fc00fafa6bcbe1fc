#!/usr/bin/env bash
# The trash a clean writes is the desktop's: GIO, through gvfs on a private
# session bus, lists every item with its original path and restores it.
# Fails, never skips, when gio, dbus-run-session or the gvfs trash is missing.
set -euo pipefail
driver=$1
# Root's user keyring outlives every run: the driver gets no secure storage.
export BRUMLET_TEST_SECRET_STORE=none
source "$(dirname "$0")/gio_trash.sh"
need_gio_trash
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
fails=0
check() {  # name, got, expected
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s\n  expected: %s\n  got:      %s\n' "$1" "$3" "$2"
    fails=$((fails + 1))
  fi
}

root=$work/t/root
mkdir -p "$root/a" "$root/b" "$root/dir with space/inner"
printf 'one' >"$root/a/with space.txt"
printf 'two' >"$root/a/100% sure"
printf 'three' >"$root/a/résumé.txt"
printf '4' >"$root/a/same.tar.gz"
printf '5' >"$root/b/same.tar.gz"
printf '6' >"$root/dir with space/inner/f"
names=("a/with space.txt" "a/100% sure" "a/résumé.txt" "a/same.tar.gz" "b/same.tar.gz" "dir with space")
targets=$(for n in "${names[@]}"; do printf '%s\n' "$root/$n"; done | jq -R . | jq -sc .)
request=$(jq -nc --argjson t "$targets" --arg r "$root" \
  '{cmd: "engine:clean_files_job", args: {targets: $t, allowedRoots: [$r], mode: "trash"}}')
check "clean" "$(printf '%s\n' "$request" | "$driver" | tail -n 1)" \
  '{"reply":{"freedBytes":14,"deletedCount":6,"failedCount":0,"skippedCount":0,"failures":{"denied":0,"outsideFence":0,"other":0,"osErrors":[]},"failedPaths":[],"heldBack":0}}'
check "cleaned" "$(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')" './a ./b '

# gio prints a non-ASCII byte of an original path as \xNN.
listed=$(dbus-run-session -- gio trash --list 2>/dev/null | LC_ALL=C sort)
check "listed" "$listed" "$(LC_ALL=C sort <<EOF
trash:///100%25%20sure	$root/a/100% sure
trash:///dir%20with%20space	$root/dir with space
trash:///r%C3%A9sum%C3%A9.txt	$root/a/r\xc3\xa9sum\xc3\xa9.txt
trash:///same.2.tar.gz	$root/b/same.tar.gz
trash:///same.tar.gz	$root/a/same.tar.gz
trash:///with%20space.txt	$root/a/with space.txt
EOF
)"

# shellcheck disable=SC2016 # expanded by the inner shell
dbus-run-session -- sh -c 'for item; do gio trash --restore "trash:///$item"; done' restore \
  'with%20space.txt' '100%25%20sure' 'same.2.tar.gz' 'dir%20with%20space' 2>/dev/null
check "restored" "$(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')" \
  './a ./a/100% sure ./a/with space.txt ./b ./b/same.tar.gz ./dir with space ./dir with space/inner ./dir with space/inner/f '
check "contents" "$(cat "$root/a/with space.txt" "$root/b/same.tar.gz" "$root/dir with space/inner/f")" 'one56'
check "left in the trash" "$(cd "$XDG_DATA_HOME/Trash" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')" \
  './files ./files/résumé.txt ./files/same.tar.gz ./info ./info/résumé.txt.trashinfo ./info/same.tar.gz.trashinfo '

[ "$fails" -eq 0 ] && echo "gio trash: all checks passed"
exit "$fails"
