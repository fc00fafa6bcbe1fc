#!/usr/bin/env bash
# The walker on four tree shapes, warm cache: about one file per folder
# (20,000 files in some 23,000 folders), wide folders (200,000 files in 100),
# a chain 10,000 folders deep, and a home (200,000 files in nested folders of
# 20 to 200, the tree bench/large_files.sh walks). Each walks as the
# large-file scan does (walk-bench scan) on 1, 2, 4 and 8 threads and the
# default, against find -size, du -s and fdfind -u (Debian's fd-find), in
# rotated rounds of one run; prints medians, the ratios to one thread, to
# find, to du and to fdfind, and context switches.
#   bench/walk.sh [ROUNDS]
# The older comparison, every entry's metadata against du -s on a generated
# home of FILES files:
#   bench/walk.sh --home [FILES] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
scripts/build dev gen-tree walk-bench >/dev/null
ours=build/dev/bench/walk-bench

if [ "${1:-}" = --home ]; then
  files=${2:-200000}
  runs=${3:-5}
  tree=$bench_dir/walk-$files
  generated_tree "$tree" "$files" 1 --large 0
  bench/compare.py --name "walk $files files vs du -s" --runs "$runs" \
    --ours "$ours '$tree'" --theirs "du -s '$tree'"
  bench/compare.py --name "walk $files files, file metadata only, vs du -s" --runs "$runs" \
    --ours "$ours '$tree' files" --theirs "du -s '$tree'"
  bench/compare.py --name "parallel walk $files files vs du -s" --runs "$runs" \
    --ours "$ours '$tree' parallel" --theirs "du -s '$tree'"
  exit 0
fi

rounds=${1:-7}
spread=$bench_dir/walk-spread-20000
wide=$bench_dir/walk-wide-200000
chain=$bench_dir/walk-chain-10000
home=$bench_dir/large-200000
generated_tree "$spread" 20000 1 --large 0 --per-folder 1 --size 0
generated_tree "$wide" 200000 1 --large 0 --per-folder 2000 --flat --size 0
generated_tree "$chain" 10000 1 --chain
generated_tree "$home" 200000 5 --large 30

/usr/bin/python3 - "$rounds" "$ours" "$spread" "$wide" "$chain" "$home" <<'PY'
import os, resource, statistics, subprocess, sys, time

rounds, ours, trees = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
shapes = dict(zip(["one file per folder", "wide", "chain", "home"], trees))

def run(argv, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    switches = (after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw)
    return seconds, switches

base = {k: v for k, v in os.environ.items() if k != "BRUMLET_WALK_THREADS"}
print(f"load before: {os.getloadavg()[0]:.2f}, {rounds} rounds, medians")
for shape, tree in shapes.items():
    sides = [(f"{n} thread{'s' if n > 1 else ''}", [ours, tree, "scan"],
              dict(base, BRUMLET_WALK_THREADS=str(n))) for n in (1, 2, 4, 8)]
    sides.append(("default", [ours, tree, "scan"], base))
    sides.append(("find", ["find", tree, "-type", "f", "-size", "+50M"], base))
    sides.append(("du", ["du", "-s", tree], base))
    sides.append(("fdfind", ["fdfind", "-u", ".", tree], base))
    times = {name: [] for name, _, _ in sides}
    switches = {name: [] for name, _, _ in sides}
    for r in range(rounds + 1):  # the first round warms the cache
        for i in range(len(sides)):
            name, argv, env = sides[(i + r) % len(sides)]
            seconds, cs = run(argv, env)
            if r > 0:
                times[name].append(seconds)
                switches[name].append(cs)
    med = {name: statistics.median(v) for name, v in times.items()}
    print(f"\n{shape} ({tree})")
    print(f"  {'':10} {'ms':>8} {'/1 thread':>10} {'/find':>7} {'/du':>7} {'/fdfind':>8} "
          f"{'switches':>9}")
    for name, _, _ in sides:
        print(f"  {name:10} {med[name] * 1000:8.1f} {med[name] / med['1 thread']:10.2f} "
              f"{med[name] / med['find']:7.2f} {med[name] / med['du']:7.2f} "
              f"{med[name] / med['fdfind']:8.2f} {statistics.median(switches[name]):9.0f}")
print(f"\nload after: {os.getloadavg()[0]:.2f}")
PY
