#!/usr/bin/env bash
# A permanent clean of one deep chain of folders against rm -rf of the same
# chain, made afresh before every run; what matters here is that the time,
# the CPU time and the peak memory grow with the depth, not with its square
# (the CPU time per level is printed for each depth, and at the end the
# deepest depth's against the shallowest's). The removal holds at most half
# the open-file limit (ulimit -n) in descriptors and gives the oldest up as
# it goes deeper, so a chain deeper than the limit goes whole, as with rm.
#   bench/deep_clean.sh [RUNS] [DEPTH...]   (depths 19000, 50000 and 100000 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
runs=${1:-3}
shift || true
depths=("$@")
[ ${#depths[@]} -eq 0 ] && depths=(19000 50000 100000)
scripts/build dev brumlet-headless >/dev/null
driver=$PWD/build/dev/tools/brumlet-headless/brumlet-headless
mkdir -p "$bench_dir"
work=$(mktemp -d "$bench_dir/deep-clean.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config \
  XDG_CACHE_HOME=$work/home/.cache BRUMLET_TEST_SECRET_STORE=none
mkdir -p "$HOME"
for depth in "${depths[@]}"; do
  printf '{"cmd":"engine:clean_files_job","args":{"targets":["%s"],"allowedRoots":["%s"],"mode":"permanent"}}\n' \
    "$work/ours/chain" "$work/ours" >"$work/permanent.json"
  bench/compare.py --name "permanent clean of a $depth-level chain vs rm -rf" --runs "$runs" \
    --stdin "$work/permanent.json" \
    --setup-ours "rm -rf '$work/ours' && mkdir '$work/ours' && bench/chain.py '$work/ours/chain' $depth && sync" \
    --setup-theirs "rm -rf '$work/theirs' && mkdir '$work/theirs' && bench/chain.py '$work/theirs/chain' $depth && sync" \
    --ours "'$driver'" --theirs "rm -rf '$work/theirs/chain'" --cpu | tee "$work/figures"
  awk -v depth="$depth" '/: cpu ours/ { sub(/.*cpu ours /, ""); printf "cpu per level ours %.1f us\n", $1 * 1e6 / depth }' \
    "$work/figures" | tee -a "$work/per-level"
  # The driver answers a failed clean with status 0 too.
  [ ! -e "$work/ours/chain" ] || { echo "deep_clean: the chain is still there" >&2; exit 1; }
done
[ ${#depths[@]} -lt 2 ] && exit 0
awk -v first="${depths[0]}" -v last="${depths[-1]}" '{ us[NR] = $5 }
  END { printf "cpu per level at %s levels / at %s: %.2f\n", last, first, us[NR] / us[1] }' "$work/per-level"
