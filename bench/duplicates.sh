#!/usr/bin/env bash
# scan_duplicates against jdupes, rdfind, rmlint and fdupes on a generated
# 60,000-file tree with 20 % copies (warm cache, same tree, same run); then
# against jdupes with BRUMLET_HASH_THREADS at the core count and at 1, and
# cold (the page cache dropped before every run, when this machine allows it).
#   bench/duplicates.sh [FILES] [RUNS]
# Or an older build against this one's release build (or --new DRIVER) and
# jdupes, at the automatic setting, on such trees of each size, in rotated
# rounds (bench/dup_rounds.py); --cold drops the page cache before each run,
# --cold-files only the tree's file data:
#   bench/duplicates.sh --against DRIVER [--new DRIVER] [--rounds N] [--cold | --cold-files]
#                       [FILES...]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
if [ "${1:-}" = --against ]; then
  old=$2
  shift 2
  new=
  rounds=(--rounds 9)
  cold=()
  while [ $# -gt 0 ]; do
    case $1 in
      --new) new=$2; shift 2 ;;
      --rounds) rounds=(--rounds "$2"); shift 2 ;;
      --cold | --cold-files) cold=("$1"); shift ;;
      *) break ;;
    esac
  done
  [ $# -gt 0 ] || set -- 20000 60000 180000
  [ -x build/dev/bench/gen-tree ] || scripts/build dev gen-tree >/dev/null
  if [ -z "$new" ]; then
    scripts/build release brumlet-headless >/dev/null
    new=build/release/tools/brumlet-headless/brumlet-headless
  fi
  trees=()
  for files in "$@"; do
    generated_tree "$bench_dir/dups-$files" "$files" 3 --copies 20
    trees+=("$bench_dir/dups-$files")
  done
  exec bench/dup_rounds.py --old "$old" --new "$new" "${rounds[@]}" "${cold[@]}" "${trees[@]}"
fi
files=${1:-60000}
runs=${2:-5}
scripts/build dev gen-tree brumlet-headless >/dev/null
tree=$bench_dir/dups-$files
generated_tree "$tree" "$files" 3 --copies 20
request=$(mktemp)
scratch=$(mktemp -d)  # rdfind and rmlint write their reports into the working folder (rmlint
# renames an existing output file aside, so it must never be /dev/null)
trap 'rm -rf "$request" "$scratch"' EXIT
printf '{"cmd":"scan_duplicates","args":{"root":"%s"}}\n' "$tree" >"$request"
ours="build/dev/tools/brumlet-headless/brumlet-headless"
build/dev/tools/brumlet-headless/brumlet-headless <"$request" | tail -1 |
  /usr/bin/python3 -c '
import json, sys
r = json.load(sys.stdin)["reply"]
print("ours:", r["scannedFiles"], "files of 1 KiB or more,", len(r["groups"]),
      "groups (at most 1000),", r["wastedBytes"], "bytes wasted in them")'
jdupes -r -q -m "$tree" | sed 's/^/jdupes: /'
for peer in "jdupes -r -q -m '$tree'" \
            "cd '$scratch' && rdfind -dryrun true '$tree'" \
            "cd '$scratch' && rmlint -o fdupes:rmlint.out '$tree'" \
            "fdupes -r -m '$tree'"; do
  bench/compare.py --name "duplicates $files files vs ${peer#cd * && }" --runs "$runs" \
    --stdin "$request" --ours "$ours" --theirs "$peer"
done
cores=$(nproc)
/usr/bin/python3 - "$tree" <<'PY'
import os, sys
# What the automatic choice would pick for the tree's device.
st = os.stat(sys.argv[1])
base = f"/sys/dev/block/{os.major(st.st_dev)}:{os.minor(st.st_dev)}"
for path in (base + "/queue/rotational", base + "/../queue/rotational"):
    try:
        flag = open(path).read().strip()
        break
    except OSError:
        flag = None
print("tree's device:", f"{os.major(st.st_dev)}:{os.minor(st.st_dev)}",
      {"0": "solid state: one reader per core", "1": "rotational: one reader"}.get(
          flag, "no disk queue: one reader"))
PY
for threads in "$cores" 1; do
  bench/compare.py --name "duplicates $files files, BRUMLET_HASH_THREADS=$threads, vs jdupes" \
    --runs "$runs" --stdin "$request" --ours "BRUMLET_HASH_THREADS=$threads $ours" \
    --theirs "jdupes -r -q -m '$tree'"
done
if (sync && echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
  drop="sync && echo 3 >/proc/sys/vm/drop_caches"
  for threads in "$cores" 1; do
    bench/compare.py --name "duplicates $files files cold, BRUMLET_HASH_THREADS=$threads, vs jdupes" \
      --runs "$runs" --stdin "$request" --ours "BRUMLET_HASH_THREADS=$threads $ours" \
      --theirs "jdupes -r -q -m '$tree'" --setup-ours "$drop" --setup-theirs "$drop"
  done
else
  echo "cold runs skipped: this machine does not let us drop the page cache"
fi
