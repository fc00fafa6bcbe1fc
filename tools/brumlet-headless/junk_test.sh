#!/usr/bin/env bash
# The scan_junk command end to end: progress events, the final 100 event,
# the reply as the page reads it, cancellation after the first event, and a
# cancel sent before the scan (forgotten: the scan clears the flag).
set -euo pipefail
driver=$1
root=$(mktemp -d /tmp/brumlet-junk-XXXXXX)
trap 'rm -rf "$root"' EXIT
H=$root/home T=$root/tmp
mkdir -p "$H/.cache/app" "$T" "$H/.local/state" "$H/Downloads" "$H/.config" \
  "$H/.cargo/registry/cache" "$root/bin"
head -c 2048 /dev/zero >"$H/.cache/app/blob"
printf '12345' >"$T/old.txt"
printf '1234567' >"$H/.local/state/x.log"
printf '123' >"$H/Downloads/a.part"
printf 'x' >"$H/.cargo/registry/cache/crate"
echo 'XDG_DOWNLOAD_DIR="$HOME/Downloads"' >"$H/.config/user-dirs.dirs"
find "$root" -exec touch -h -d '2 hours ago' {} +
printf '#!/bin/sh\necho "cargo build"\n' >"$root/bin/ps"
chmod 755 "$root/bin/ps"

run() {
  printf '%s\n' "$1" | env -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u CARGO_HOME \
    HOME="$H" TMPDIR="$T" PATH="$root/bin:$PATH" "$driver"
}
source "$(dirname "$0")/check.sh"

out=$(run '{"cmd":"scan_junk"}')
reply=$(tail -n 1 <<<"$out")
expected='{"reply":{"categories":['\
'{"id":"app_caches","name":"Application caches","totalBytes":2048,"lockedCount":0,"entries":[{"path":"'$H'/.cache/app","name":"app","bytes":2048,"files":1,"isDir":true}],"defaultSelected":false},'\
'{"id":"junk_files","name":"Junk & temporary files","totalBytes":5,"lockedCount":0,"entries":[{"path":"'$T'/old.txt","name":"old.txt","bytes":5,"files":1,"isDir":false}],"defaultSelected":false},'\
'{"id":"logs","name":"Logs","totalBytes":7,"lockedCount":0,"entries":[{"path":"'$H'/.local/state/x.log","name":"x.log","bytes":7,"files":1,"isDir":false}],"defaultSelected":false},'\
'{"id":"downloads","name":"Incomplete downloads","totalBytes":3,"lockedCount":0,"entries":[{"path":"'$H'/Downloads/a.part","name":"a.part","bytes":3,"files":1,"isDir":false}],"defaultSelected":true},'\
'{"id":"dev_caches","name":"Developer caches","totalBytes":0,"lockedCount":0,"entries":[],"defaultSelected":false,"note":"Cargo is running, so its caches are not listed. Quit it and scan again to include them."}'\
'],"totalBytes":2063}}'
[ "$reply" = "$expected" ] || fail "reply: $reply"
final=$(tail -n 2 <<<"$out" | head -n 1)
[ "$final" = '{"event":"scan-progress","payload":{"percent":100,"currentPath":""}}' ] ||
  fail "final event: $final"
first=$(head -n 1 <<<"$out")
[ "$first" = '{"event":"scan-progress","payload":{"percent":0,"currentPath":"'$H'/.cache/app"}}' ] ||
  fail "first event: $first"
others=$(head -n -1 <<<"$out" | grep -vc '^{"event":"scan-progress","payload":{"percent":[0-9]*,"currentPath":' || true)
[ "$others" = 0 ] || fail "lines that are not progress events: $out"

out=$(run '{"cmd":"scan_junk","cancelAfterEvents":1}')
[ "$(wc -l <<<"$out")" = 2 ] || fail "cancelled scan sent more than one event: $out"
[ "$(tail -n 1 <<<"$out")" = '{"error":"operation cancelled"}' ] || fail "cancelled: $out"

out=$(run "$(printf '%s\n' '{"cmd":"cancel_scan"}' '{"cmd":"scan_junk"}')")
[ "$(head -n 1 <<<"$out")" = '{"reply":null}' ] || fail "cancel_scan: $out"
[ "$(tail -n 1 <<<"$out")" = "$expected" ] || fail "scan after a cancel: $(tail -n 1 <<<"$out")"

finish "scan_junk command"
