#!/usr/bin/env bash
# Names that are not UTF-8, end to end: the scans report them as lossy text
# (U+FFFD), and clean_files given those very paths removes the real entries
# in the junk, duplicates and large-files scopes, permanently and to the
# trash; the trash lists each under its real name, and its info file leads
# a restore back to that name.
# Two names that read alike fail the clean of that text, and both stay.
# Fails, never skips, when jq, gio, dbus-run-session or the gvfs trash is missing.
set -euo pipefail
driver=$1
source "$(dirname "$0")/gio_trash.sh"
need_gio_trash jq
work=$(realpath "$(mktemp -d)")
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/check.sh"
H=$work/home
export HOME=$H XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$H/.local/share \
  XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp
unset XDG_CACHE_HOME CARGO_HOME
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
FF=$(printf '\xff') FE=$(printf '\xfe')

# The driver as a coprocess, so each clean can use the reply of the scan
# before it (the fence of a duplicates or large-files clean is the root of
# the last such scan of the same process).
ask() {  # request line; prints the reply line
  local line
  printf '%s\n' "$1" >&"${DRIVER[1]}"
  while IFS= read -r line <&"${DRIVER[0]}"; do
    case $line in '{"reply"'* | '{"error"'*)
      printf '%s\n' "$line"
      return
      ;;
    esac
  done
  fail "the driver ended before answering $1"
}
# Bash closes the coprocess's descriptors in a pipeline: a reply is taken
# whole before jq sees it.
clean() {  # paths as a JSON list, mode, scope; prints the outcome without free space
  local answer
  answer=$(ask "$(jq -nc --argjson p "$1" --arg m "$2" --arg s "$3" \
    '{cmd: "clean_files", args: {paths: $p, mode: $m, scope: $s}}')")
  jq -c '.reply // . | del(.freeBefore, .freeAfter)' <<<"$answer"
}
outcome() {  # freed, deleted, failed, other, failedPaths (JSON)
  printf '{"freedBytes":%s,"deletedCount":%s,"failedCount":%s,"skippedCount":0,"failures":{"denied":0,"outsideFence":0,"other":%s,"osErrors":[]},"failedPaths":%s,"heldBack":0}' "$@"
}
listing() { (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' '); }

for mode in permanent trash; do
  rm -rf "$H" "$TMPDIR" "$work/photos" "$work/big"
  mkdir -p "$H/.cache/dir${FE}" "$TMPDIR" "$work/photos" "$work/big"
  printf '0123456789' >"$H/.cache/bad${FF}name.tmp"
  printf '12345678901234567890' >"$H/.cache/dir${FE}/inner"
  printf '1' >"$TMPDIR/twin${FF}"
  printf '2' >"$TMPDIR/twin${FE}"
  find "$H" "$TMPDIR" -exec touch -h -d '2 hours ago' {} +
  head -c 5000 /dev/urandom >"$work/photos/a.jpg"
  cp "$work/photos/a.jpg" "$work/photos/copy${FF}.jpg"
  head -c 6000 /dev/urandom >"$work/big/big${FE}.iso"

  coproc DRIVER { "$driver"; }
  pid=$DRIVER_PID input=${DRIVER[1]}
  junk=$(ask '{"cmd":"scan_junk"}')
  # Both twins read the same; one of the two texts is asked for.
  picked=$(jq -c '[.reply.categories[] | select(.id == "app_caches" or .id == "junk_files")
    | .entries[].path] | unique' <<<"$junk")
  expect "$mode: junk paths" \
    "$(jq -nc --arg c "$H/.cache" --arg t "$TMPDIR" '[$c + "/bad\ufffdname.tmp", $c + "/dir\ufffd", $t + "/twin\ufffd"]')" \
    "$picked"
  expect "$mode: junk clean" "$(outcome 30 2 1 1 "$(jq -nc --arg t "$TMPDIR" '[$t + "/twin\ufffd"]')")" \
    "$(clean "$picked" "$mode" junk)"
  expect "$mode: junk left" "./twin$FE ./twin$FF " "$(listing "$TMPDIR")"
  expect "$mode: cache left" "" "$(listing "$H/.cache")"

  copy=$(ask '{"cmd":"scan_duplicates","args":{"root":"'"$work"'/photos"}}')
  copy=$(jq -c '[.reply.groups[0].paths[] | select(contains("\ufffd"))]' <<<"$copy")
  expect "$mode: duplicate clean" "$(outcome 5000 1 0 0 '[]')" "$(clean "$copy" "$mode" duplicates)"
  expect "$mode: duplicates left" "./a.jpg " "$(listing "$work/photos")"

  large=$(ask '{"cmd":"scan_large_files","args":{"root":"'"$work"'/big","minBytes":1000}}')
  large=$(jq -c '[.reply.files[].path]' <<<"$large")
  expect "$mode: large clean" "$(outcome 6000 1 0 0 '[]')" "$(clean "$large" "$mode" largeFiles)"
  expect "$mode: large left" "" "$(listing "$work/big")"
  exec {input}>&-
  wait "$pid"
done

# gio prints a byte that is not UTF-8 of an original path as \xNN; its
# trash URIs carry the name percent-encoded.
listed=$(dbus-run-session -- gio trash --list 2>/dev/null | LC_ALL=C sort)
expect "trash list" "$(LC_ALL=C sort <<EOF
trash:///bad%FFname.tmp	$H/.cache/bad\xffname.tmp
trash:///big%FE.iso	$work/big/big\xfe.iso
trash:///copy%FF.jpg	$work/photos/copy\xff.jpg
trash:///dir%FE	$H/.cache/dir\xfe
EOF
)" "$listed"
# gio's own restore writes such a byte back as the text \xNN, so the
# restore here is a desktop's: the info file's Path=, percent-decoded.
trash=$XDG_DATA_HOME/Trash
for info in "$trash"/info/*.trashinfo; do
  name=$(basename "$info" .trashinfo)
  original=$(sed -n 's/^Path=//p' "$info")
  mv "$trash/files/$name" "$(printf '%b' "${original//%/\\x}")"
done
expect "restored" "./bad${FF}name.tmp ./dir${FE} ./dir${FE}/inner " "$(listing "$H/.cache")"
expect "restored copy" "./a.jpg ./copy${FF}.jpg " "$(listing "$work/photos")"
expect "restored large file" "./big${FE}.iso " "$(listing "$work/big")"
expect "restored contents" "012345678912345678901234567890" \
  "$(cat "$H/.cache/bad${FF}name.tmp" "$H/.cache/dir${FE}/inner")"

finish "names that are not UTF-8"
