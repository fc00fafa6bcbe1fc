#!/usr/bin/env bash
# Cleaning against the tools a user would pick instead, on identical copies
# recreated before every run (hard-linked, so setup is quick and both sides
# pay only for walking and unlinking; synced, so neither run inherits the
# other's journal work, which otherwise swings single runs by a factor of 3):
#   - a permanent clean of a generated tree against rm -rf;
#   - a trash clean of many folders against gio trash.
#   bench/clean.sh [FILES] [FOLDERS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
files=${1:-200000}
folders=${2:-1000}
runs=${3:-5}
scripts/build dev gen-tree brumlet-headless >/dev/null
driver=$PWD/build/dev/tools/brumlet-headless/brumlet-headless
base=$bench_dir
work=$base/clean-work
mkdir -p "$base"

# Permanent: one target holding the whole tree.
source_tree=$base/walk-$files
generated_tree "$source_tree" "$files" 1 --large 0
rm -rf "$work" && mkdir -p "$work"
printf '{"cmd":"engine:clean_files_job","args":{"targets":["%s"],"allowedRoots":["%s"],"mode":"permanent"}}\n' \
  "$work/ours/tree" "$work/ours" >"$work/permanent.json"
bench/compare.py --name "permanent clean of $files files vs rm -rf" --runs "$runs" \
  --stdin "$work/permanent.json" \
  --setup-ours "rm -rf '$work/ours' && mkdir '$work/ours' && cp -al '$source_tree' '$work/ours/tree' && sync" \
  --setup-theirs "rm -rf '$work/theirs' && mkdir '$work/theirs' && cp -al '$source_tree' '$work/theirs/tree' && sync" \
  --ours "'$driver'" --theirs "rm -rf '$work/theirs/tree'"

# Trash: many folders of a few small files each, one target per folder. Both
# sides share a private trash on the same device, emptied before each run.
folder_source=$base/folders-$folders
if [ ! -d "$folder_source" ]; then
  mkdir -p "$folder_source.tmp"
  for ((i = 0; i < folders; i++)); do
    mkdir -p "$folder_source.tmp/dir$i/sub"
    for ((j = 0; j < 8; j++)); do
      head -c $((100 + (i * 7 + j * 131) % 4000)) /dev/zero >"$folder_source.tmp/dir$i/file$j.txt"
    done
    printf 'x' >"$folder_source.tmp/dir$i/sub/leaf"
  done
  mv "$folder_source.tmp" "$folder_source"
fi
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share
mkdir -p "$XDG_DATA_HOME"
/usr/bin/python3 - "$work/ours/folders" "$folders" >"$work/trash.json" <<'PY'
import json, sys
root, count = sys.argv[1], int(sys.argv[2])
targets = [f"{root}/dir{i}" for i in range(count)]
print(json.dumps({"cmd": "engine:clean_files_job",
                  "args": {"targets": targets, "allowedRoots": [root], "mode": "trash"}}))
PY
bench/compare.py --name "trash clean of $folders folders vs gio trash" --runs "$runs" \
  --stdin "$work/trash.json" \
  --setup-ours "rm -rf '$work/ours' '$XDG_DATA_HOME/Trash' && mkdir '$work/ours' && cp -al '$folder_source' '$work/ours/folders' && sync" \
  --setup-theirs "rm -rf '$work/theirs' '$XDG_DATA_HOME/Trash' && mkdir '$work/theirs' && cp -al '$folder_source' '$work/theirs/folders' && sync" \
  --ours "'$driver'" --theirs "gio trash '$work/theirs/folders'/dir*"
rm -rf "$work"
