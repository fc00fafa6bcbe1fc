#!/usr/bin/python3
"""Times our command against a peer on the same input, several runs each.

    compare.py --name NAME --ours 'CMD' --theirs 'CMD' [--runs 5] [--stdin FILE]
               [--setup-ours 'CMD'] [--setup-theirs 'CMD'] [--cpu]

Runs are interleaved (ours, theirs, ours, ...) after one warm-up run of each,
so both see the same warm page cache. A setup command runs before every run
of its side, untimed (for benchmarks that consume their input, such as
deletion). Prints the medians, the ratio ours/theirs and both peak memories
(maximum resident set, from GNU time). --cpu adds a line with the medians of
the CPU time (user + system) and of the context switches (voluntary and
involuntary) of each side.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile


def timed(cmd, stdin_path):
    with tempfile.NamedTemporaryFile(mode="r", suffix=".time") as report:
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
        try:
            proc = subprocess.run(
                ["/usr/bin/time", "-f", "%e %M %U %S %w %c", "-o", report.name, "bash", "-c",
                 cmd],
                stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        finally:
            if stdin_path:
                stdin.close()
        if proc.returncode != 0:
            sys.exit(f"compare: command failed ({proc.returncode}): {cmd}\n"
                     + proc.stderr.decode(errors="replace")[-2000:])
        seconds, kib, user, system, waits, preempted = report.read().split()[-6:]
        return (float(seconds), int(kib), float(user) + float(system),
                int(waits) + int(preempted))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True)
    ap.add_argument("--ours", required=True)
    ap.add_argument("--theirs", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--stdin")
    ap.add_argument("--setup-ours")
    ap.add_argument("--setup-theirs")
    ap.add_argument("--cpu", action="store_true")
    args = ap.parse_args()

    results = {"ours": [], "theirs": []}
    cpu = {"ours": [], "theirs": []}
    switches = {"ours": [], "theirs": []}
    mem = {"ours": 0, "theirs": 0}
    for i in range(args.runs + 1):
        for side in ("ours", "theirs"):
            setup = getattr(args, f"setup_{side}")
            if setup:
                subprocess.run(["bash", "-c", setup], check=True)
            seconds, kib, cpu_seconds, switched = timed(getattr(args, side), args.stdin)
            if i > 0:  # the first round warms the cache
                results[side].append(seconds)
                cpu[side].append(cpu_seconds)
                switches[side].append(switched)
                mem[side] = max(mem[side], kib)
    ours = statistics.median(results["ours"])
    theirs = statistics.median(results["theirs"])
    ratio = ours / theirs if theirs > 0 else float("inf")
    print(f"{args.name}: ours {ours:.3f} s, theirs {theirs:.3f} s, ratio {ratio:.2f}; "
          f"peak memory ours {mem['ours'] / 1024:.1f} MiB, theirs {mem['theirs'] / 1024:.1f} MiB "
          f"(median of {args.runs})")
    if args.cpu:
        ours_cpu = statistics.median(cpu["ours"])
        theirs_cpu = statistics.median(cpu["theirs"])
        cpu_ratio = ours_cpu / theirs_cpu if theirs_cpu > 0 else float("inf")
        print(f"{args.name}: cpu ours {ours_cpu:.3f} s, theirs {theirs_cpu:.3f} s, "
              f"ratio {cpu_ratio:.2f}; context switches ours "
              f"{statistics.median(switches['ours']):.0f}, "
              f"theirs {statistics.median(switches['theirs']):.0f}")


if __name__ == "__main__":
    main()
