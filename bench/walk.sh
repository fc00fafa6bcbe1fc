#!/usr/bin/env bash
# The walker against du -s on a generated 200,000-file tree (warm cache):
# first reading every entry's metadata as du does, then only the files' (what
# the finders ask for), then every entry's again on a walk pool's threads
# (BRUMLET_WALK_THREADS sets their number).
#   bench/walk.sh [FILES] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
files=${1:-200000}
runs=${2:-5}
scripts/build dev gen-tree walk-bench >/dev/null
tree=$bench_dir/walk-$files
generated_tree "$tree" "$files" 1 --large 0
bench/compare.py --name "walk $files files vs du -s" --runs "$runs" \
  --ours "build/dev/bench/walk-bench '$tree'" --theirs "du -s '$tree'"
bench/compare.py --name "walk $files files, file metadata only, vs du -s" --runs "$runs" \
  --ours "build/dev/bench/walk-bench '$tree' files" --theirs "du -s '$tree'"
bench/compare.py --name "parallel walk $files files vs du -s" --runs "$runs" \
  --ours "build/dev/bench/walk-bench '$tree' parallel" --theirs "du -s '$tree'"
