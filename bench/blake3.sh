#!/usr/bin/env bash
# BLAKE3 throughput on a 1 GiB file in the page cache against b3sum: one
# thread each, then every core each. Ours reads in 1 MiB pieces, as the
# duplicate finder does.
#   bench/blake3.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
runs=${1:-5}
scripts/build dev blake3-bench >/dev/null
dir=$bench_dir
file=$dir/blake3-1g.bin
mkdir -p "$dir"
if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" -ne 1073741824 ]; then
  head -c 1073741824 /dev/urandom >"$file"
fi
cat "$file" >/dev/null  # into the page cache
ours=$(build/dev/bench/blake3-bench "$file" | cut -d' ' -f1)
theirs=$(b3sum --no-names --num-threads 1 "$file")
[ "$ours" = "$theirs" ] || { echo "digests differ: $ours vs $theirs"; exit 1; }
echo "back end: $(build/dev/bench/blake3-bench "$file" | sed 's/.*(\(.*\))/\1/')"
bench/compare.py --name "blake3 1 GiB vs b3sum --num-threads 1 (time ratio; throughput ratio is its inverse)" \
  --runs "$runs" --ours "build/dev/bench/blake3-bench '$file'" \
  --theirs "b3sum --num-threads 1 '$file'"
# b3sum maps the file by default; reading it, as we do, is the closer match.
bench/compare.py --name "blake3 1 GiB vs b3sum --no-mmap --num-threads 1" \
  --runs "$runs" --ours "build/dev/bench/blake3-bench '$file'" \
  --theirs "b3sum --no-mmap --num-threads 1 '$file'"
cores=$(nproc)
bench/compare.py --name "blake3 1 GiB on $cores threads vs b3sum (all threads)" \
  --runs "$runs" --ours "build/dev/bench/blake3-bench '$file' $cores" \
  --theirs "b3sum '$file'"
bench/compare.py --name "blake3 1 GiB on $cores threads vs b3sum --no-mmap (all threads)" \
  --runs "$runs" --ours "build/dev/bench/blake3-bench '$file' $cores" \
  --theirs "b3sum --no-mmap '$file'"
