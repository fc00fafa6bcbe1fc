#!/usr/bin/python3
"""Process start to its first top-level window being mapped, ours against a
peer, interleaved, seen the same way for both: MapNotify events on the root
window's substructure, reported by xev. Runs under the display and bus that
window_map.sh provides. Args: PROGRAM PEER RUNS"""
import os, shutil, statistics, subprocess, sys, tempfile, threading, time

program, peer, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
maps = []
lock = threading.Condition()
xev = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure"],
                       stdout=subprocess.PIPE, text=True)


def watch():
    for line in xev.stdout:
        if line.startswith("MapNotify"):
            with lock:
                maps.append(time.monotonic())
                lock.notify_all()


threading.Thread(target=watch, daemon=True).start()
time.sleep(0.5)  # xev selects its events before the first run starts


def time_to_map(command, env):
    with lock:
        seen = len(maps)
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with lock:
        lock.wait_for(lambda: len(maps) > seen, timeout=30)
        mapped = maps[seen] if len(maps) > seen else None
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    time.sleep(0.3)  # let the windows go before the next start
    if mapped is None:
        sys.exit(f"{command[0]}: no window mapped within 30 s")
    return (mapped - start) * 1000


ours, theirs = [], []
for run in range(runs + 1):  # the first round warms the page cache
    home = tempfile.mkdtemp(prefix="brumlet-bench-home.")
    env = dict(os.environ, HOME=home, LANG="en_US.UTF-8", BRUMLET_TEST_SECRET_STORE="none",
               XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"))
    a = time_to_map([program], env)
    b = time_to_map([peer], env)
    shutil.rmtree(home, ignore_errors=True)
    if run == 0:
        continue
    ours.append(a)
    theirs.append(b)
xev.terminate()
ratios = [a / b for a, b in zip(ours, theirs)]
print(f"ours  median {statistics.median(ours):7.1f} ms  (min {min(ours):.1f}, max {max(ours):.1f})")
print(f"peer  median {statistics.median(theirs):7.1f} ms  (min {min(theirs):.1f}, max {max(theirs):.1f})")
print(f"ratio median {statistics.median(ratios):.2f} (ours / peer, {len(ratios)} interleaved runs)")
