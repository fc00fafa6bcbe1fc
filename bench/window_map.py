#!/usr/bin/python3
"""Process start to its main window's map and to that window's first painted
frame, ours against a peer, interleaved, seen the same way for both from
outside the programs. The map: the first MapNotify on the root window's
substructure (reported by xev) of a window that is not override-redirect, so
helper windows (a 1x1 one off screen) do not count. The first frame: the
window's pixels read back from the X server every 25 ms; painted once a
tenth of its area differs from the screen's colour before the start (the
unpainted window shows it, as nothing draws its background). Each read takes
a few milliseconds, so a frame is seen within about 30 ms of being drawn.
Runs under the display and bus that window_map.sh provides.
Args: PROGRAM PEER RUNS"""
import array, collections, os, shutil, statistics, subprocess, sys, tempfile, threading, time

from Xlib import X, display, error

POLL = 0.025
PAINTED_SHARE = 0.1

program, peer, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
screen = display.Display()
root = screen.screen().root
ALPHA = 3 if screen.display.info.image_byte_order == X.LSBFirst else 0
maps = []  # (time, window id) of each window that is not override-redirect
lock = threading.Condition()
xev = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure"],
                       stdout=subprocess.PIPE, text=True)


def watch():
    # "MapNotify event, serial N, synthetic NO, window ROOT," then
    # "    event ROOT, window ID, override YES|NO" on the next line.
    seen_at = None
    for line in xev.stdout:
        if line.startswith("MapNotify"):
            seen_at = time.monotonic()
        elif seen_at is not None:
            words = line.replace(",", " ").split()
            if words[words.index("override") + 1] == "NO":
                with lock:
                    maps.append((seen_at, int(words[words.index("window") + 1], 16)))
                    lock.notify_all()
            seen_at = None


threading.Thread(target=watch, daemon=True).start()
time.sleep(0.5)  # xev selects its events before the first run starts


def pixels(window):
    """The colours, without the alpha byte that a 32-bit window's pixels carry
    and the screen's lack."""
    geometry = window.get_geometry()
    data = bytearray(window.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap,
                                      0xffffffff).data)
    data[ALPHA::4] = bytes(len(data) // 4)
    return array.array("I", data)


def screen_colour():
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:  # the last run's windows may still be going
        values = pixels(root)
        colour = collections.Counter(values[::97]).most_common(1)[0][0]
        if values.count(colour) == len(values):
            return colour
        time.sleep(0.1)
    sys.exit("the screen is not one colour before the start")


def first_paint(window, unpainted, deadline):
    while time.monotonic() < deadline:
        began = time.monotonic()
        values = pixels(window)
        if len(values) - values.count(unpainted) >= PAINTED_SHARE * len(values):
            return time.monotonic()
        time.sleep(max(0.0, POLL - (time.monotonic() - began)))
    return None


def time_to_map_and_paint(command, env):
    unpainted = screen_colour()
    with lock:
        seen = len(maps)
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        with lock:
            lock.wait_for(lambda: len(maps) > seen, timeout=30)
            mapped = maps[seen] if len(maps) > seen else None
        if mapped is None:
            sys.exit(f"{command[0]}: no window mapped within 30 s")
        try:
            painted = first_paint(screen.create_resource_object("window", mapped[1]), unpainted,
                                  start + 30)
        except error.XError as e:
            sys.exit(f"{command[0]}: its window could not be read ({e})")
        if painted is None:
            sys.exit(f"{command[0]}: its window was not painted within 30 s")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    time.sleep(0.3)  # let the windows go before the next start
    return (mapped[0] - start) * 1000, (painted - start) * 1000


figures = {"map": ([], []), "first paint": ([], [])}
for run in range(runs + 1):  # the first round warms the page cache
    home = tempfile.mkdtemp(prefix="brumlet-bench-home.")
    env = dict(os.environ, HOME=home, LANG="en_US.UTF-8", BRUMLET_TEST_SECRET_STORE="none",
               XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"))
    ours = time_to_map_and_paint([program], env)
    theirs = time_to_map_and_paint([peer], env)
    shutil.rmtree(home, ignore_errors=True)
    if run == 0:
        continue
    for i, (a, b) in enumerate(figures.values()):
        a.append(ours[i])
        b.append(theirs[i])
xev.terminate()
for mark, (ours, theirs) in figures.items():
    ratios = [a / b for a, b in zip(ours, theirs)]
    print(f"{mark}: ours median {statistics.median(ours):7.1f} ms "
          f"(min {min(ours):.1f}, max {max(ours):.1f}), "
          f"peer median {statistics.median(theirs):7.1f} ms "
          f"(min {min(theirs):.1f}, max {max(theirs):.1f}), "
          f"ratio median {statistics.median(ratios):.2f}")
print(f"(ours / peer, {runs} interleaved runs; first paint seen within about 30 ms)")
