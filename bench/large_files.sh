#!/usr/bin/env bash
# scan_large_files (default 50 MiB) against find -size +50M on a generated
# 200,000-file tree (warm cache), then our peak memory with minBytes 0.
#   bench/large_files.sh [FILES] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
files=${1:-200000}
runs=${2:-5}
scripts/build dev gen-tree brumlet-headless >/dev/null
tree=$bench_dir/large-$files
generated_tree "$tree" "$files" 5 --large 30
request=$(mktemp)
all=$(mktemp)
trap 'rm -f "$request" "$all"' EXIT
printf '{"cmd":"scan_large_files","args":{"root":"%s","minBytes":52428800}}\n' "$tree" >"$request"
printf '{"cmd":"scan_large_files","args":{"root":"%s","minBytes":0}}\n' "$tree" >"$all"
ours="build/dev/tools/brumlet-headless/brumlet-headless"
bench/compare.py --name "large files $files files vs find -size +50M" --runs "$runs" \
  --stdin "$request" --ours "$ours" --theirs "find '$tree' -type f -size +50M"
for i in 1 2 3; do
  /usr/bin/time -f "%M" -o /dev/stdout "$ours" <"$all" | tail -1
done | sort -n | tail -1 | awk '{printf "large files minBytes 0: peak memory %.1f MiB\n", $1 / 1024}'
