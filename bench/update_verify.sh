#!/usr/bin/env bash
# The updater's signature check of a 100 MiB package in the page cache
# against minisign -V on the same file and signature, for "ED" (the default,
# prehashed) and "Ed" (legacy, signed whole).
#   bench/update_verify.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
runs=${1:-7}
scripts/build dev verify-bench >/dev/null
dir=$bench_dir/update-verify
mkdir -p "$dir"
file=$dir/package.AppImage
if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" -ne 104857600 ]; then
  head -c 104857600 /dev/urandom >"$file.part" && mv "$file.part" "$file"
fi
# A key pair of this run only.
minisign -G -W -f -p "$dir/key.pub" -s "$dir/key.sec" >/dev/null
minisign -S -s "$dir/key.sec" -m "$file" -x "$dir/ED.minisig" >/dev/null
minisign -S -l -s "$dir/key.sec" -m "$file" -x "$dir/Ed.minisig" >/dev/null
cat "$file" >/dev/null  # into the page cache
for alg in ED Ed; do
  build/dev/bench/verify-bench "$dir/key.pub" "$file" "$dir/$alg.minisig" ||
    { echo "our check refused a good $alg signature"; exit 1; }
  bench/compare.py --name "verify 100 MiB ($alg) vs minisign -V" --runs "$runs" \
    --ours "build/dev/bench/verify-bench '$dir/key.pub' '$file' '$dir/$alg.minisig'" \
    --theirs "minisign -V -q -p '$dir/key.pub' -m '$file' -x '$dir/$alg.minisig'"
done
rm -f "$dir/key.sec"
