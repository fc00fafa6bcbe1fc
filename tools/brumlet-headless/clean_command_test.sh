#!/usr/bin/env bash
# The clean_files command end to end: a junk clean with a running tool's
# cache held back, its reply, the paths left in the tree, its log line and
# the lifetime totals (rebuilt once, as the file was missing); refusals; a clean fenced to the last duplicate scan;
# argument errors in the dispatcher's words.
set -euo pipefail
driver=$1
work=$(realpath "$(mktemp -d)")
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/check.sh"
H=$work/home
export HOME=$H XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$H/.local/share TMPDIR=$work/tmp
unset XDG_CACHE_HOME CARGO_HOME
mkdir -p "$H/.cache/app" "$H/.cargo/registry/cache/crate" "$TMPDIR" "$work/scanned" "$work/bin"
head -c 2048 /dev/zero >"$H/.cache/app/blob"
printf 'x' >"$H/.cargo/registry/cache/crate/c"
printf 'keep' >"$work/scanned/a"
printf 'out' >"$work/other"
printf '#!/bin/sh\necho "cargo build"\n' >"$work/bin/ps"
chmod 755 "$work/bin/ps"
export PATH="$work/bin:$PATH"
tree_now() { (cd "$work" && find home scanned other -mindepth 0 | LC_ALL=C sort | tr '\n' ' '); }
log_now() { cut -d' ' -f2- "$XDG_CONFIG_HOME/Brumlet/brumlet.log"; }

check_like '{"cmd":"clean_files","args":{"paths":["'"$H"'/.cache/app","'"$H"'/.cargo/registry/cache"],"mode":"permanent","scope":"junk"}}' \
  '{"event":"clean-progress","payload":{"done":1,"total":1}}
{"event":"clean-progress","payload":{"done":1,"total":1}}
{"reply":{"freedBytes":2048,"deletedCount":1,"failedCount":0,"skippedCount":0,"failures":{"denied":0,"outsideFence":0,"other":0,"osErrors":[]},"failedPaths":[],"heldBack":1,"freeBefore":*,"freeAfter":*}}'
expect "tree after the junk clean" \
  'home home/.cache home/.cargo home/.cargo/registry home/.cargo/registry/cache home/.cargo/registry/cache/crate home/.cargo/registry/cache/crate/c other scanned scanned/a ' \
  "$(tree_now)"

check '{"cmd":"clean_files","args":{"paths":["'"$work"'/scanned/a"],"mode":"Trash","scope":"duplicates"}}' \
  '{"error":"invalid clean mode"}'
check '{"cmd":"clean_files","args":{"paths":["'"$work"'/scanned/a"],"mode":"trash","scope":"duplicates"}}' \
  '{"error":"Nothing is allowed to be cleaned in this scope."}'
check '{"cmd":"clean_files","args":{"paths":[],"mode":"trash","scope":"large-files"}}' \
  '{"error":"invalid scope"}'
# One driver run: the scan's root is the fence of the clean that follows.
check_like "$(printf '%s\n' '{"cmd":"scan_duplicates","args":{"root":"'"$work"'/scanned"}}' \
  '{"cmd":"clean_files","args":{"paths":["'"$work"'/scanned/a","'"$work"'/other"],"mode":"trash","scope":"duplicates"}}')" \
  '{"reply":{"root":"'"$work"'/scanned","scannedFiles":0,"wastedBytes":0,"groups":[]}}
{"event":"clean-progress","payload":{"done":1,"total":2}}
{"event":"clean-progress","payload":{"done":2,"total":2}}
{"reply":{"freedBytes":4,"deletedCount":1,"failedCount":1,"skippedCount":0,"failures":{"denied":0,"outsideFence":1,"other":0,"osErrors":[]},"failedPaths":["'"$work"'/other"],"heldBack":0,"freeBefore":*,"freeAfter":*}}'
expect "trash" './files ./files/a ./info ./info/a.trashinfo ' \
  "$(cd "$XDG_DATA_HOME/Trash" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')"

expect "log" 'INFO [clean] scope=junk mode=permanent removed=1 skipped=0 failed=0  freed=2048B
ERROR [clean] scope=duplicates rejected: invalid clean mode
ERROR [clean] scope=duplicates rejected: no allowed roots
ERROR [clean] scope=large-files rejected: unknown scope
INFO [clean] scope=duplicates mode=trash removed=1 skipped=0 failed=1 outsideFence=1 freed=4B' "$(log_now)"
check_like '{"cmd":"lifetime_stats"}' \
  '{"reply":{"freedBytes":2048,"binnedBytes":4,"cleans":2,"since":"*","last":"*","fromLog":true}}'

check '{"cmd":"clean_files","args":{"mode":"trash","scope":"junk"}}' \
  '{"error":"invalid args `paths` for command `clean_files`: command clean_files missing required key paths"}'
check '{"cmd":"clean_files","args":{"paths":["a"],"mode":"trash"}}' \
  '{"error":"invalid args `scope` for command `clean_files`: command clean_files missing required key scope"}'
check '{"cmd":"clean_files","args":{"paths":"a","mode":"trash","scope":"junk"}}' \
  '{"error":"invalid args `paths` for command `clean_files`: invalid type: string \"a\", expected a sequence"}'

finish "clean_files command"
