#!/usr/bin/python3
"""Start-up of the window: from starting the process to the window's map, the
last page file served and the page's first frame (the mounted root's beacon),
read from the lines a test build writes to standard error. Runs under the
display and bus that window_start.sh provides. Args: PROGRAM RUNS"""
import os, re, shutil, statistics, subprocess, sys, tempfile, time

program, runs = sys.argv[1], int(sys.argv[2])
marks = {"mapped": [], "last file": [], "first frame": []}
for run in range(runs + 1):  # the first run warms the page cache
    home = tempfile.mkdtemp(prefix="brumlet-bench-home.")
    env = dict(os.environ, HOME=home, LANG="en_US.UTF-8", BRUMLET_TEST_SECRET_STORE="none")
    start = time.monotonic()
    proc = subprocess.Popen([program], stderr=subprocess.PIPE, env=env, text=True)
    seen = {}
    for line in proc.stderr:
        now = (time.monotonic() - start) * 1000
        # Without the time the program adds to each line.
        line = re.sub(r" \(\+[0-9.]+ s\)$", "", line.strip())
        if line == "brumlet: window mapped":
            seen["mapped"] = now
        elif line.startswith("brumlet: page served "):
            seen["last file"] = now
        elif line == "brumlet: page mounted":
            seen["first frame"] = now
            break
    proc.terminate()
    proc.wait()
    shutil.rmtree(home, ignore_errors=True)
    if run == 0:
        continue
    for key, value in seen.items():
        marks[key].append(value)
for key, values in marks.items():
    if not values:
        sys.exit(f"no '{key}' mark seen")
    print(f"{key:12} median {statistics.median(values):7.1f} ms  "
          f"(min {min(values):.1f}, max {max(values):.1f}, {len(values)} runs)")
print(f"target: first frame under 1500 ms")
