#!/usr/bin/python3
"""Close to the tray, TRIALS times: the window closed as soon as the program
says it mapped, opened again from the tray and closed again as soon as it
mapped; each close counts as hidden when the window is unmapped within 5 s
and nothing showed it again. Runs under the display and bus close_check.sh
provides. Args: PROGRAM TRIALS WM(none|openbox) LOAD(quiet|busy)"""
import os, shutil, subprocess, sys, tempfile, threading, time

here = os.path.dirname(os.path.abspath(__file__))
helpers = os.path.join(here, "..", "tests", "e2e", "helpers")
python = "/usr/bin/python3"
program, trials, wm, load = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]


class Lines:
    """What a child writes, line by line, collected on a thread."""

    def __init__(self, stream):
        self.lines = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.lines.append(line.rstrip("\n"))

    def count(self, prefix):
        return sum(1 for line in self.lines if line.startswith(prefix))


def until(check, seconds):
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def out(*args):
    result = subprocess.run(args, capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else None


def window_of(pid):
    found = out("xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Brumlet$")
    return found.split("\n")[0] if found else None


def unmapped(window):
    info = out("xwininfo", "-id", window)
    return info is not None and "Map State: IsUnMapped" in info


def tray(service, path, label):
    subprocess.run([python, os.path.join(helpers, "tray.py"), "click", service, path, label],
                   check=True, capture_output=True)


def start_openbox():
    box = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Managing once it names itself on the root window.
    if not until(lambda: "window id" in (out("xprop", "-root", "_NET_SUPPORTING_WM_CHECK") or ""), 15):
        sys.exit("openbox did not start")
    return box


def trial(watcher):
    """Answers (first close hidden, after-Open close hidden or None when not
    sent, quit ended with 0) and the program's trace on a failure."""
    home = tempfile.mkdtemp(prefix="brumlet-close.", dir=os.environ.get("HOME"))
    os.mkdir(os.path.join(home, "run"), 0o700)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"), LANG="en_US.UTF-8",
               BRUMLET_TEST_SECRET_STORE="none", NO_PROXY="127.0.0.1,localhost")
    for key in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "BRUMLET_AUTOMATION"):
        env.pop(key, None)
    items = watcher.count("")
    app = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    said = Lines(app.stderr)
    maps = lambda: said.count("brumlet: window mapped")
    trace = lambda: "\n".join(f"    {l}" for l in said.lines if not l.startswith("brumlet: page served"))
    first = again = quit_ok = None
    try:
        if not until(lambda: len(watcher.lines) > items, 30):
            return False, None, False, "no tray item registered\n" + trace()
        service, path = watcher.lines[items].split(" ")
        if not until(lambda: said.count("brumlet: tray connected") and maps() >= 1, 30):
            return False, None, False, "no tray connected and map\n" + trace()
        window = until(lambda: window_of(app.pid), 15)
        if not window:
            return False, None, False, "no visible window\n" + trace()
        # Under a window manager the window sits in its frame, not on the root.
        parent = [l for l in (out("xwininfo", "-tree", "-id", window) or "").split("\n")
                  if "Parent window id" in l]
        framed = bool(parent) and "(the root window)" not in parent[0]
        if framed != (wm != "none"):
            return False, None, False, f"window manager {wm}, yet framed: {framed}\n" + trace()
        subprocess.run([python, os.path.join(helpers, "close_window.py"), window], check=True)
        first = bool(until(lambda: unmapped(window), 5)) and maps() == 1
        if not first:
            return False, None, False, "first close not hidden\n" + trace()
        tray(service, path, "Open Brumlet")
        if not until(lambda: maps() >= 2, 15):
            return True, None, False, "Open Brumlet did not map the window\n" + trace()
        subprocess.run([python, os.path.join(helpers, "close_window.py"), window], check=True)
        again = bool(until(lambda: unmapped(window), 5)) and maps() == 2
        if not again:
            return True, False, False, "close after Open not hidden\n" + trace()
        tray(service, path, "Quit Brumlet")
        try:
            quit_ok = app.wait(15) == 0
        except subprocess.TimeoutExpired:
            quit_ok = False
        return True, True, quit_ok, None if quit_ok else f"Quit: {app.poll()}\n" + trace()
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    box = start_openbox() if wm == "openbox" else None
    watcher_proc = subprocess.Popen([python, os.path.join(helpers, "sni_watcher.py")],
                                    stdout=subprocess.PIPE, text=True)
    first_line = watcher_proc.stdout.readline().strip()
    if first_line != "ready":
        sys.exit(f"the watcher said {first_line!r}")
    watcher = Lines(watcher_proc.stdout)
    counts = {"first": [0, 0], "again": [0, 0], "quit": [0, 0]}
    try:
        for number in range(1, trials + 1):
            first, again, quit_ok, failure = trial(watcher)
            counts["first"][1] += 1
            counts["first"][0] += bool(first)
            if again is not None:
                counts["again"][1] += 1
                counts["again"][0] += again
            if first and again:
                counts["quit"][1] += 1
                counts["quit"][0] += bool(quit_ok)
            if failure:
                print(f"trial {number}: {failure}", flush=True)
    finally:
        watcher_proc.terminate()
        if box:
            box.terminate()
    f, a, q = counts["first"], counts["again"], counts["quit"]
    print(f"{wm} {load}: closes hidden at the first map {f[0]}/{f[1]}, after Open {a[0]}/{a[1]}; "
          f"Quit ended with 0 {q[0]}/{q[1]}")
    return 0 if f[0] == f[1] == trials and a[0] == a[1] == trials and q[0] == q[1] else 1


if __name__ == "__main__":
    sys.exit(main())
