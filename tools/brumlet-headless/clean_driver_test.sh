#!/usr/bin/env bash
# engine:clean_files_job through the driver: the events, the reply, and the
# exact set of paths left in the tree afterwards.
set -euo pipefail
driver=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/home/data
mkdir -p "$XDG_DATA_HOME"
source "$(dirname "$0")/check.sh"

make_tree() {
  rm -rf "$work/t"
  mkdir -p "$work/t/root/dir/sub" "$work/t/out"
  printf 'abcd' >"$work/t/root/dir/sub/f"
  printf 'xy' >"$work/t/root/file"
  printf 'keep' >"$work/t/out/secret"
  ln -s "$work/t/out/secret" "$work/t/root/to-out"
}
tree_now() { (cd "$work/t" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' '); }
request() {  # mode, targets (JSON list)
  printf '{"cmd":"engine:clean_files_job","args":{"targets":%s,"allowedRoots":["%s"],"mode":"%s"}}\n' \
    "$2" "$work/t/root" "$1"
}
targets='["'$work/t/root/dir'","'$work/t/root/file'","'$work/t/root/to-out'","'$work/t/root/gone'"]'
for mode in permanent trash; do
  make_tree
  got=$(request "$mode" "$targets" | "$driver")
  expect "$mode reply" '{"event":"clean-progress","payload":{"done":1,"total":4}}
{"event":"clean-progress","payload":{"done":4,"total":4}}
{"reply":{"freedBytes":6,"deletedCount":2,"failedCount":1,"skippedCount":1,"failures":{"denied":0,"outsideFence":1,"other":0,"osErrors":[]},"failedPaths":["'$work/t/root/to-out'"],"heldBack":0}}' "$got"
  expect "$mode tree" './out ./out/secret ./root ./root/to-out ' "$(tree_now)"
done
expect "trash contents" \
  './files ./files/dir ./files/dir/sub ./files/dir/sub/f ./files/file ./info ./info/dir.trashinfo ./info/file.trashinfo ' \
  "$(cd "$XDG_DATA_HOME/Trash" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')"

make_tree
expect "mode" '{"error":"invalid clean mode"}' "$(request Trash '[]' | "$driver")"
expect "untouched" './out ./out/secret ./root ./root/dir ./root/dir/sub ./root/dir/sub/f ./root/file ./root/to-out ' "$(tree_now)"

finish "clean driver"
