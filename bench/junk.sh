#!/usr/bin/env bash
# The scan_junk command (through brumlet-headless) against du -s on the
# same folders, on a home whose cache folder holds a generated tree (warm cache).
#   bench/junk.sh [FILES] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
files=${1:-200000}
runs=${2:-5}
scripts/build dev gen-tree brumlet-headless >/dev/null
base=$bench_dir/junk-$files
home=$base/home
if [ ! -d "$base" ]; then
  # Built beside its place and moved in when complete (see lib.sh).
  partial=$base.partial
  rm -rf "$partial"
  mkdir -p "$partial/home/.local/state" "$partial/tmp"
  build/dev/bench/gen-tree "$partial/home/.cache/tree" "$files" 1 --large 0
  # Old enough to be counted, as a cache that has sat for a while is.
  find "$partial" -exec touch -h -d '2 hours ago' {} +
  mv "$partial" "$base"
fi
driver=$PWD/build/dev/tools/brumlet-headless/brumlet-headless
bench/compare.py --name "scan_junk $files files vs du -s" --runs "$runs" \
  --ours "echo '{\"cmd\":\"scan_junk\"}' | env -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u CARGO_HOME HOME='$home' TMPDIR='$base/tmp' '$driver'" \
  --theirs "du -s '$home/.cache' '$base/tmp' '$home/.local/state'"
