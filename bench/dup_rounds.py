#!/usr/bin/python3
"""Two builds of scan_duplicates and jdupes on the same trees, in rotated rounds.

    dup_rounds.py --old DRIVER --new DRIVER [--rounds 9] [--cold | --cold-files] TREE...

Each round runs the old build, the new one and jdupes on every tree, the
order turned by one each round (old, new, jdupes; new, jdupes, old; ...),
after one warm-up round that is not counted. Prints per tree the medians
of the wall time, the ratios to jdupes and of new to old, the microseconds
per file, the peak memory (maximum resident set, from GNU time), and
whether the two builds' replies were byte-identical in every round; then
each build's microseconds per file at the largest tree over the smallest,
against jdupes's; and the medians of the CPU time (user + system) with
their ratios. --cold drops the page cache before every run: the whole
machine's (/proc/sys/vm/drop_caches) where this machine allows it, else only
the tree's file data (posix_fadvise), which it says; --cold-files drops only
that, leaving other benchmarks on the machine their warm cache.
"""
import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile


def drop_machine_cache():
    try:
        subprocess.run(["sync"], check=True)
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def drop_tree_cache(tree):
    for folder, _, names in os.walk(tree):
        for name in names:
            try:
                fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NOFOLLOW)
            except OSError:
                continue
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def run(cmd, stdin_text):
    """Wall seconds, peak KiB, CPU seconds (user + system) and the last line of standard output."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".time") as report:
        proc = subprocess.run(["/usr/bin/time", "-f", "%e %M %U %S", "-o", report.name] + cmd,
                              input=stdin_text.encode() if stdin_text else None,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if proc.returncode != 0:
            sys.exit(f"dup_rounds: {cmd[0]} failed ({proc.returncode}): "
                     + proc.stderr.decode(errors="replace")[-2000:])
        seconds, kib, user, system = report.read().split()[-4:]
    lines = proc.stdout.splitlines()
    return float(seconds), int(kib), float(user) + float(system), lines[-1] if lines else b""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--old", required=True)
    ap.add_argument("--new", required=True)
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--cold", action="store_true")
    ap.add_argument("--cold-files", action="store_true")
    ap.add_argument("trees", nargs="+")
    args = ap.parse_args()

    cold_mode = None
    if args.cold:
        cold_mode = "machine" if drop_machine_cache() else "tree"
        if cold_mode == "tree":
            print("cold: this machine does not let us drop the page cache")
    elif args.cold_files:
        cold_mode = "tree"
    if cold_mode == "machine":
        print("cold: the page cache dropped before every run")
    elif cold_mode == "tree":
        print("cold: the tree's file data dropped before every run (posix_fadvise); "
              "folders and inodes stay cached")

    sides = ["old", "new", "jdupes"]
    times = {t: {s: [] for s in sides} for t in args.trees}
    peaks = {t: {s: [] for s in sides} for t in args.trees}
    cpus = {t: {s: [] for s in sides} for t in args.trees}
    same = {t: True for t in args.trees}
    files = {}
    for tree in args.trees:
        files[tree] = sum(len(names) for _, _, names in os.walk(tree))
    for round_no in range(args.rounds + 1):
        for tree in args.trees:
            request = '{"cmd":"scan_duplicates","args":{"root":"%s"}}\n' % tree
            order = sides[round_no % 3:] + sides[:round_no % 3]
            replies = {}
            for side in order:
                if cold_mode == "machine":
                    drop_machine_cache()
                elif cold_mode == "tree":
                    drop_tree_cache(tree)
                if side == "jdupes":
                    seconds, kib, cpu, _ = run(["jdupes", "-r", "-q", "-m", tree], None)
                else:
                    driver = args.old if side == "old" else args.new
                    seconds, kib, cpu, last = run([driver], request)
                    replies[side] = hashlib.sha256(last).hexdigest()
                if round_no > 0:  # the first round warms the cache
                    times[tree][side].append(seconds)
                    peaks[tree][side].append(kib)
                    cpus[tree][side].append(cpu)
            if replies["old"] != replies["new"]:
                same[tree] = False

    med = {t: {s: statistics.median(times[t][s]) for s in sides} for t in args.trees}
    for tree in args.trees:
        m = med[tree]
        us = {s: m[s] / files[tree] * 1e6 for s in sides}
        print(f"{tree} ({files[tree]} files): old {m['old']:.3f} s, new {m['new']:.3f} s, "
              f"jdupes {m['jdupes']:.3f} s; old/jdupes {m['old'] / m['jdupes']:.2f}, "
              f"new/jdupes {m['new'] / m['jdupes']:.2f}, new/old {m['new'] / m['old']:.2f}; "
              f"us per file old {us['old']:.1f}, new {us['new']:.1f}, jdupes {us['jdupes']:.1f}; "
              f"peak memory old {max(peaks[tree]['old']) / 1024:.1f} MiB, "
              f"new {max(peaks[tree]['new']) / 1024:.1f} MiB, "
              f"jdupes {max(peaks[tree]['jdupes']) / 1024:.1f} MiB; replies "
              f"{'identical' if same[tree] else 'DIFFER'} (medians of {args.rounds})")
        c = {s: statistics.median(cpus[tree][s]) for s in sides}
        print(f"  cpu (user + system): old {c['old']:.3f} s, new {c['new']:.3f} s, "
              f"jdupes {c['jdupes']:.3f} s; old/jdupes {c['old'] / c['jdupes']:.2f}, "
              f"new/jdupes {c['new'] / c['jdupes']:.2f}, new/old {c['new'] / c['old']:.2f}")
    if len(args.trees) > 1:
        small, large = args.trees[0], args.trees[-1]
        growth = {s: (med[large][s] / files[large]) / (med[small][s] / files[small]) for s in sides}
        print(f"us per file at {files[large]} files / at {files[small]}: old {growth['old']:.2f}, "
              f"new {growth['new']:.2f}, jdupes {growth['jdupes']:.2f}; new / jdupes "
              f"{growth['new'] / growth['jdupes']:.2f}, old / jdupes "
              f"{growth['old'] / growth['jdupes']:.2f}")
    if not all(same.values()):
        sys.exit(1)


if __name__ == "__main__":
    main()
