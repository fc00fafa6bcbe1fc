#!/usr/bin/env bash
# The finder commands end to end: replies for the canonical root, refused
# roots, argument errors, and a cancel that lands during the walk (an event
# line, then the error, nothing after) or before the scan (forgotten).
set -euo pipefail
driver=$1
tree=$(realpath "$(mktemp -d)")
trap 'rm -rf "$tree"' EXIT
source "$(dirname "$0")/check.sh"
head -c 3000 /dev/urandom >"$tree/a"
cp "$tree/a" "$tree/b"
head -c 4000 /dev/urandom >"$tree/big.ISO"
mkdir -p "$tree/node_modules" "$tree/many"
cp "$tree/a" "$tree/node_modules/c"
for i in $(seq 1 300); do head -c $((1024 + i)) /dev/zero >"$tree/many/$i"; done
ln -s . "$tree/here"

check '{"cmd":"scan_duplicates","args":{"root":"'"$tree"'"}}' \
  '{"event":"dup-progress","payload":{"phase":"walking","scannedFiles":256,"hashedFiles":0,"totalToHash":0}}
{"reply":{"root":"'"$tree"'","scannedFiles":304,"wastedBytes":6000,"groups":[{"bytesEach":3000,"paths":["'"$tree"'/a","'"$tree"'/b","'"$tree"'/node_modules/c"]}]}}'
check '{"cmd":"scan_large_files","args":{"root":"'"$tree"'","minBytes":4000}}' \
  '{"reply":{"root":"'"$tree"'","scannedFiles":303,"totalBytes":4000,"files":[{"path":"'"$tree"'/big.ISO","name":"big.ISO","bytes":4000,"modifiedDaysAgo":0,"kind":"Installer or disk image"}]}}'
check '{"cmd":"scan_large_files","args":{"root":"'"$tree"'"}}' \
  '{"reply":{"root":"'"$tree"'","scannedFiles":303,"totalBytes":0,"files":[]}}'
check '{"cmd":"scan_duplicates","args":{"root":"'"$tree"'"},"cancelAfterEvents":1}' \
  '{"event":"dup-progress","payload":{"phase":"walking","scannedFiles":256,"hashedFiles":0,"totalToHash":0}}
{"error":"operation cancelled"}'
check '{"cmd":"scan_large_files","args":{"root":"'"$tree"'/here/here"}}' \
  '{"reply":{"root":"'"$tree"'","scannedFiles":303,"totalBytes":0,"files":[]}}'
check "$(printf '%s\n' '{"cmd":"cancel_scan"}' '{"cmd":"scan_large_files","args":{"root":"'"$tree"'","minBytes":4000}}')" \
  '{"reply":null}
{"reply":{"root":"'"$tree"'","scannedFiles":303,"totalBytes":4000,"files":[{"path":"'"$tree"'/big.ISO","name":"big.ISO","bytes":4000,"modifiedDaysAgo":0,"kind":"Installer or disk image"}]}}'
check '{"cmd":"scan_large_files","args":{"root":"'"$tree"'/a"}}' \
  '{"error":"'"$tree"'/a is not a folder"}'
check '{"cmd":"scan_duplicates","args":{"root":""}}' \
  '{"error":" is not a folder"}'
check '{"cmd":"scan_duplicates","args":{}}' \
  '{"error":"invalid args `root` for command `scan_duplicates`: command scan_duplicates missing required key root"}'
check '{"cmd":"scan_duplicates","args":{"root":7}}' \
  '{"error":"invalid args `root` for command `scan_duplicates`: invalid type: integer `7`, expected a string"}'
check '{"cmd":"scan_large_files","args":{"root":"/","minBytes":1.5}}' \
  '{"error":"invalid args `minBytes` for command `scan_large_files`: invalid type: floating point `1.5`, expected u64"}'
got=$(echo '{"cmd":"default_scan_root"}' | HOME="$tree/many" "$driver")
expect "default_scan_root" '{"reply":"'"$tree"'/many"}' "$got"
finish "finder commands"
