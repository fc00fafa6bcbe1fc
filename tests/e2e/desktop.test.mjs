// The desktop around the window: the tray read and clicked over the session
// bus (a stand-in status-notifier watcher), close to tray, notifications to
// a stand-in daemon, restart, folder drops, the title-bar strip, the
// scheduled scan's first cycle.
// Env: BRUMLET_PROGRAM, BRUMLET_ARTIFACTS.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { Window } from "./webdriver.mjs";

const program = process.env.BRUMLET_PROGRAM;
const helpers = join(dirname(fileURLToPath(import.meta.url)), "helpers");
const python = "/usr/bin/python3";
const run = promisify(execFile);

async function until(what, check, seconds = 15, said = () => "") {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${said()}`);
    await sleep(100);
  }
}

// A background helper whose standard output is collected.
function helper(args) {
  const child = spawn(python, args, { stdio: ["ignore", "pipe", "pipe"] });
  child.out = "";
  child.stdout.on("data", (d) => (child.out += d));
  child.stderr.on("data", (d) => (child.out += d));
  child.stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once("exit", resolve);
      child.kill("SIGTERM");
    });
  return child;
}

async function startWatcher() {
  const watcher = helper([join(helpers, "sni_watcher.py")]);
  await until("the watcher", () => watcher.out.split("\n").includes("ready"));
  return watcher;
}

function settingsFile(home, minimiseToTray) {
  mkdirSync(join(home, ".config/Brumlet"), { recursive: true });
  writeFileSync(join(home, ".config/Brumlet/settings.json"),
    JSON.stringify([false, 168, 1, false, minimiseToTray, "trash", false, true, false, true]));
}

// The program on its own (no WebDriver), so its exit status can be read.
function startProgram(home, extraEnv = {}) {
  const env = { ...process.env, HOME: home, LANG: "en_US.UTF-8", BRUMLET_TEST_SECRET_STORE: "none",
                NO_PROXY: "127.0.0.1,localhost" };
  for (const key of ["XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "BRUMLET_AUTOMATION"]) {
    delete env[key];
  }
  Object.assign(env, extraEnv);
  const child = spawn(program, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  child.err = "";
  child.stderr.on("data", (d) => (child.err += d));
  child.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return child;
}

async function xdotool(...args) {
  const { stdout } = await run("xdotool", args);
  return stdout.trim();
}

async function mainWindowOf(pid) {
  return until("a visible window", async () => {
    try {
      return (await xdotool("search", "--onlyvisible", "--pid", String(pid), "--name", "^Brumlet$")).split("\n")[0];
    } catch {
      return null;
    }
  });
}

// What the program said of its window and tray, for a failure's message.
const traceOf = (app) => () =>
  `; the program said:\n${app.err.split("\n").filter((l) => !l.includes("page served")).join("\n")}`;

// The window once the program has said it mapped `count` times: the first
// map at start, one more after each show.
const mapsOf = (app) => app.err.split("\n").filter((l) => l.startsWith("brumlet: window mapped")).length;
async function mappedWindowOf(app, count = 1) {
  await until(`map ${count}`, () => mapsOf(app) >= count, 30, traceOf(app));
  return mainWindowOf(app.pid);
}

// Closes the window as a user would, as soon as it shows, and answers how
// the program ended.
async function closeUntilEnded(app) {
  await closeWindow(await mappedWindowOf(app));
  const ended = await Promise.race([app.exited, sleep(15000).then(() => null)]);
  if (!ended) throw new Error(`the program did not end within 15 s of closing its window${traceOf(app)()}`);
  return ended;
}

async function mapState(id) {
  const { stdout } = await run("xwininfo", ["-id", id]);
  return /Map State: (\w+)/.exec(stdout)[1];
}

// python3-dbusmock's stand-in daemon, logging each call to `log`.
async function startNotificationDaemon(log) {
  const daemon = helper(["-m", "dbusmock", "--template", "notification_daemon", "-l", log]);
  await until("the notification daemon", async () => {
    try {
      await run("gdbus", ["introspect", "--session", "--dest", "org.freedesktop.Notifications",
                          "--object-path", "/org/freedesktop/Notifications"]);
      return true;
    } catch {
      return false;
    }
  });
  return daemon;
}

const closeWindow = (id) => run(python, [join(helpers, "close_window.py"), id]);
const tray = async (...args) => (await run(python, [join(helpers, "tray.py"), ...args])).stdout;

function scratchHome() {
  return mkdtempSync(join(tmpdir(), "brumlet-e2e-desktop."));
}

// A runtime folder of the user's own, as a session has, inside the home.
function runtimeFolder(home) {
  mkdirSync(join(home, "run"), { mode: 0o700 });
  return join(home, "run");
}

// The real program under record_exit.sh: the shell's child.
function realProgramPid(win) {
  const shell = win.programPid();
  return Number(readFileSync(`/proc/${shell}/task/${shell}/children`, "utf8").trim().split(/\s+/)[0]);
}

describe("tray and close", () => {
  let watcher;
  before(async () => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    watcher = await startWatcher();
  });
  after(async () => {
    await watcher?.stop();
  });

  test("the menu over the bus; close hides; open brings it back; quit ends with 0", async () => {
    const home = scratchHome();
    const app = startProgram(home, { XDG_RUNTIME_DIR: runtimeFolder(home) });
    try {
      const line = await until("the tray item", () =>
        watcher.out.split("\n").find((l) => l.includes("/NotificationItem/")));
      const [service, path] = line.trim().split(" ");
      const shown = JSON.parse(await tray("show", service, path));
      assert.equal(shown.title, "Brumlet");
      assert.deepEqual(shown.menu, [
        { type: "standard", label: "Open Brumlet" },
        { type: "standard", label: "Scan now" },
        { type: "separator", label: "" },
        { type: "standard", label: "Quit Brumlet" },
      ]);
      // The icon is a file in the user's one folder for it, which only we may enter.
      assert.equal(shown.iconName, join(home, "run", "brumlet", "brumlet.png"));
      assert.equal(statSync(dirname(shown.iconName)).mode & 0o777, 0o700);

      // A close counts as the tray's once the program knows a host shows it.
      await until("the tray connected", () => app.err.includes("brumlet: tray connected"), 15, traceOf(app));
      // No settings file: minimiseToTray is on by default. Each close comes
      // as soon as the window shows, before the page is up.
      const id = await mappedWindowOf(app, 1);
      await closeWindow(id);
      await until("the window hidden", async () => (await mapState(id)) === "IsUnMapped", 15, traceOf(app));
      assert.equal(app.exitCode, null, "still running");
      assert.equal(mapsOf(app), 1, "nothing showed the window again");
      await tray("click", service, path, "Open Brumlet");
      assert.equal(await mappedWindowOf(app, 2), id);
      await closeWindow(id);
      await until("hidden again", async () => (await mapState(id)) === "IsUnMapped", 15, traceOf(app));
      assert.equal(mapsOf(app), 2, "nothing showed the window again");
      await tray("click", service, path, "Scan now");
      assert.equal(await mappedWindowOf(app, 3), id);
      assert.equal(await mapState(id), "IsViewable");

      await tray("click", service, path, "Quit Brumlet");
      assert.deepEqual(await app.exited, { code: 0, signal: null });
      // Left in place: another copy may show the same file.
      assert.equal(existsSync(shown.iconName), true, "the icon stays at exit");
    } finally {
      app.kill("SIGKILL");
      rmSync(home, { recursive: true, force: true });
    }
  });

  test("Scan now reaches the page; Quit Brumlet while a job runs ends with 0", async () => {
    const scratch = mkdtempSync(join(tmpdir(), "brumlet-e2e-quit."));
    const exitFile = join(scratch, "exit-status");
    const before = watcher.out.split("\n").filter((l) => l.includes("/NotificationItem/")).length;
    const win = await Window.open(join(helpers, "record_exit.sh"), {
      BRUMLET_REAL_PROGRAM: program,
      BRUMLET_EXIT_FILE: exitFile,
    });
    try {
      const line = await until("the tray item", () =>
        watcher.out.split("\n").filter((l) => l.includes("/NotificationItem/"))[before]);
      const [service, path] = line.trim().split(" ");
      await win.execute(`window.__scans = [];
        window.__BRUMLET_SHELL__.listen("tray-scan-requested", (e) => window.__scans.push(e));`);
      await tray("click", service, path, "Scan now");
      assert.deepEqual(await until("the scan request", () => win.execute("return window.__scans[0]")),
        { event: "tray-scan-requested", payload: null });
      await win.execute(`window.__BRUMLET_SHELL__.invoke("test:emit_then_reply", { count: 2, delayMs: 60000 })
        .catch(() => {});`);
      await sleep(300);
      await tray("click", service, path, "Quit Brumlet");
      assert.equal(await until("the exit status", () => existsSync(exitFile) && readFileSync(exitFile, "utf8")), "0\n");
    } finally {
      await win.close();
      rmSync(scratch, { recursive: true, force: true });
    }
  });

  test("with minimiseToTray off, closing ends the program with 0", async () => {
    const home = scratchHome();
    settingsFile(home, false);
    const app = startProgram(home);
    try {
      assert.deepEqual(await closeUntilEnded(app), { code: 0, signal: null });
    } finally {
      app.kill("SIGKILL");
      rmSync(home, { recursive: true, force: true });
    }
  });
});

describe("ended by a signal", () => {
  let watcher;
  before(async () => {
    watcher = await startWatcher();
  });
  after(async () => {
    await watcher?.stop();
  });

  test("SIGTERM, SIGINT and SIGHUP end the program with 0; the icon stays in its one place", async () => {
    const cases = [
      // [signal, with a runtime folder, where the icon goes (under the home)]
      ["SIGTERM", true, "run/brumlet/brumlet.png"],
      ["SIGINT", true, "run/brumlet/brumlet.png"],
      ["SIGHUP", true, "run/brumlet/brumlet.png"],
      ["SIGTERM", false, ".cache/brumlet/brumlet.png"],
    ];
    for (const [signal, runtime, icon] of cases) {
      const home = scratchHome();
      mkdirSync(join(home, "tmp"));
      const env = { TMPDIR: join(home, "tmp"), XDG_RUNTIME_DIR: runtime ? runtimeFolder(home) : "" };
      const app = startProgram(home, env);
      try {
        await mainWindowOf(app.pid);
        await until("the icon", () => existsSync(join(home, icon)));
        app.kill(signal);
        assert.deepEqual(await app.exited, { code: 0, signal: null }, `${signal}: ${app.err}`);
        assert.deepEqual(readdirSync(join(home, "tmp")).filter((n) => n.startsWith("brumlet-tray-")), [], signal);
        assert.equal(statSync(join(home, icon)).mode & 0o777, 0o600, icon);
        assert.equal(statSync(dirname(join(home, icon))).mode & 0o777, 0o700, icon);
      } finally {
        app.kill("SIGKILL");
        rmSync(home, { recursive: true, force: true });
      }
    }
  });

  test("two copies share the icon: the first one's end leaves the second one's", async () => {
    const home = scratchHome();
    const env = { XDG_RUNTIME_DIR: runtimeFolder(home) };
    const icon = join(home, "run", "brumlet", "brumlet.png");
    const first = startProgram(home, env);
    const second = startProgram(home, env);
    try {
      await mainWindowOf(first.pid);
      await mainWindowOf(second.pid);
      await until("the icon", () => existsSync(icon));
      first.kill("SIGTERM");
      assert.deepEqual(await first.exited, { code: 0, signal: null });
      assert.equal(existsSync(icon), true);
      assert.equal(second.exitCode, null, "the second copy still runs");
      assert.deepEqual(readdirSync(join(home, "run", "brumlet")), ["brumlet.png"]);
      second.kill("SIGKILL");
      await second.exited;
      assert.deepEqual(readdirSync(join(home, "run", "brumlet")), ["brumlet.png"], "a killed copy adds nothing");
    } finally {
      first.kill("SIGKILL");
      second.kill("SIGKILL");
      rmSync(home, { recursive: true, force: true });
    }
  });

  test("a logout's SIGTERM and SIGHUP at once end the program with 0", async () => {
    // Several rounds: the second signal's default used to win in most.
    for (let round = 1; round <= 4; round++) {
      const home = scratchHome();
      const app = startProgram(home, { XDG_RUNTIME_DIR: runtimeFolder(home) });
      try {
        await mainWindowOf(app.pid);
        process.kill(app.pid, "SIGTERM");
        process.kill(app.pid, "SIGHUP");
        assert.deepEqual(await app.exited, { code: 0, signal: null }, `round ${round}: ${app.err}`);
      } finally {
        app.kill("SIGKILL");
        rmSync(home, { recursive: true, force: true });
      }
    }
  });

  test("a signal the program was started with ignored stays ignored; SIGTERM still ends it with 0", async () => {
    for (const ignored of ["SIGHUP", "SIGINT"]) {
      const scratch = mkdtempSync(join(tmpdir(), "brumlet-e2e-ignored."));
      const exitFile = join(scratch, "exit-status");
      const win = await Window.open(join(helpers, "record_exit.sh"), {
        BRUMLET_REAL_PROGRAM: program,
        BRUMLET_EXIT_FILE: exitFile,
        BRUMLET_IGNORED_SIGNALS: ignored.slice(3),
      });
      try {
        await until("the page", () => win.execute("return !!window.__BRUMLET_SHELL__"));
        const pid = realProgramPid(win);
        process.kill(pid, ignored);
        await sleep(500);
        const answer = await win.invoke("app_version");
        assert.equal(answer.ok, true, ignored);
        assert.equal(existsSync(exitFile), false, `${ignored} ended the program`);
        process.kill(pid, "SIGTERM");
        assert.equal(await until("the exit status", () => existsSync(exitFile) && readFileSync(exitFile, "utf8"), 30),
          "0\n", ignored);
      } finally {
        await win.close();
        rmSync(scratch, { recursive: true, force: true });
      }
    }
  });

  test("with the main loop held, the signal's own default ends the program", async () => {
    const cases = [
      // [signals sent, 200 ms apart; the status the shell records; whether it ends at once, not at the
      // end of the 5 s grace: the program says which, as a busy machine stretches either]
      [["SIGTERM"], "143\n", false],  // well before the loop is free
      [["SIGTERM", "SIGHUP"], "143\n", false],  // the second joins the quit on its way
      [["SIGINT", "SIGINT"], "130\n", true],  // a second Ctrl+C
    ];
    for (const [signals, status, atOnce] of cases) {
      const scratch = mkdtempSync(join(tmpdir(), "brumlet-e2e-wedged."));
      const exitFile = join(scratch, "exit-status");
      const win = await Window.open(join(helpers, "record_exit.sh"), {
        BRUMLET_REAL_PROGRAM: program,
        BRUMLET_EXIT_FILE: exitFile,
      });
      try {
        await until("the page", () => win.execute("return !!window.__BRUMLET_SHELL__"));
        const pid = realProgramPid(win);
        // The driver's own answer waits for the main loop: not awaited.
        win.execute(`window.__BRUMLET_SHELL__.invoke("test:block_main_loop", { ms: 60000 }).catch(() => {});`)
          .catch(() => {});
        await until("the loop held", () => win.log.join("").includes("brumlet: main loop held"));
        for (const signal of signals) {
          process.kill(pid, signal);
          await sleep(200);
        }
        assert.equal(await until("the exit status", () => existsSync(exitFile) && readFileSync(exitFile, "utf8"), 30),
          status, signals.join(" then "));
        // Written before the program ended, so it is on its way to us.
        const [line, other] = atOnce
          ? ["brumlet: quit signal repeated", "brumlet: quit grace over"]
          : ["brumlet: quit grace over", "brumlet: quit signal repeated"];
        await until(line, () => win.log.join("").includes(line), 15, () => `; the program said:\n${win.log.join("")}`);
        assert.equal(win.log.join("").includes(other), false, `${signals.join(" then ")}: ${other}`);
      } finally {
        await win.close();
        rmSync(scratch, { recursive: true, force: true });
      }
    }
  });
});

describe("without a tray", () => {
  test("closing ends the program even with minimiseToTray on", async () => {
    const home = scratchHome();
    settingsFile(home, true);
    const app = startProgram(home);
    try {
      assert.deepEqual(await closeUntilEnded(app), { code: 0, signal: null });
    } finally {
      app.kill("SIGKILL");
      rmSync(home, { recursive: true, force: true });
    }
  });
});

describe("services for the page", () => {
  let win, daemon, scratch, exitFile, watcher;
  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), "brumlet-e2e-services."));
    exitFile = join(scratch, "exit-status");
    daemon = await startNotificationDaemon(join(scratch, "notify.log"));
    watcher = await startWatcher();
    win = await Window.open(join(helpers, "record_exit.sh"), {
      BRUMLET_REAL_PROGRAM: program,
      BRUMLET_EXIT_FILE: exitFile,
      APPIMAGE: join(scratch, "Brumlet.AppImage"),
    });
    await until("the page", () => win.execute("return !!window.__BRUMLET_SHELL__"));
  });
  after(async () => {
    await win?.close();
    await daemon?.stop();
    await watcher?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  test("a notification reaches the desktop's daemon", async () => {
    const title = "Clutter is building up";
    const body = "Brumlet found 2.0 GB that could be cleaned up. Open the app to review it.";
    assert.deepEqual(await win.invoke("test:shell_notify", { title, body }), { ok: true, value: null });
    const log = await until("the Notify call", () => {
      const text = existsSync(join(scratch, "notify.log")) ? readFileSync(join(scratch, "notify.log"), "utf8") : "";
      return text.includes("Notify") && text;
    });
    assert.match(log, new RegExp(`Notify "Brumlet" 0 "" "${title}" "${body.replaceAll(".", "\\.")}"`));
  });

  test("drops reach shell:drag-drop with local paths only", async () => {
    const cases = [
      [["file:///home/u/Photos"], ["/home/u/Photos"]],
      [["file:///tmp/a%20b/c%23d", "file:///second"], ["/tmp/a b/c#d", "/second"]],
      [["file://localhost/srv/x"], ["/srv/x"]],
      [["https://example.com/x", "file://elsewhere/srv/x", "not a uri"], []],
      [["file:///tmp/%FFbad"], ["/tmp/\uFFFDbad"]],
    ];
    for (const [uris, paths] of cases) {
      const seen = await win.executeAsync(`
        const [uris, done] = arguments;
        const shell = window.__BRUMLET_SHELL__;
        const log = [];
        shell.listen("shell:drag-drop", (e) => log.push(e.payload)).then((unlisten) =>
          shell.invoke("test:shell_drop", { uris }).then(() =>
            setTimeout(() => { unlisten(); done(log); }, 100)));`, [uris]);
      assert.deepEqual(seen, [{ type: "enter", paths }, { type: "drop", paths }], JSON.stringify(seen));
    }
  });

  test("a folder dragged from another window arrives with its path", async () => {
    const folder = join(scratch, "dropped folder");
    mkdirSync(folder);
    const source = helper([join(helpers, "drag_source.py"), folder]);
    try {
      await until("the drag source", () => source.out.split("\n").includes("ready"));
      await win.execute(`window.__drops = [];
        window.__BRUMLET_SHELL__.listen("shell:drag-drop", (e) => window.__drops.push(e.payload));`);
      const target = await mainWindowOf(win.programPid());
      let drops = [];
      for (let attempt = 0; attempt < 4 && !drops.some((d) => d.type === "drop"); attempt++) {
        await xdotool("mousemove", "60", "60");
        await sleep(200);
        await xdotool("mousedown", "1");
        for (const [x, y] of [[70, 70], [90, 90], [150, 150]]) {
          await xdotool("mousemove", String(x), String(y));
          await sleep(100);
        }
        await xdotool("mousemove", "--window", target, "500", "400");
        await sleep(300);
        await xdotool("mousemove", "--window", target, "510", "410");
        await sleep(300);
        await xdotool("mouseup", "1");
        await sleep(500);
        drops = await win.execute("return window.__drops");
      }
      const drop = drops.find((d) => d.type === "drop");
      assert.ok(drop, `no drop among ${JSON.stringify(drops)}`);
      assert.deepEqual(drop.paths, [folder]);
      assert.equal(drops[0].type, "enter");
      assert.equal(await win.url(), "brumlet://localhost/index.html", "the view did not navigate");
    } finally {
      await source.stop();
    }
  });

  test("a left press on the strip moves the window", async () => {
    const id = await mainWindowOf(win.programPid());
    const where = async () => {
      const { stdout } = await run("xwininfo", ["-id", id]);
      return [/Absolute upper-left X:\s+(-?\d+)/.exec(stdout)[1], /Absolute upper-left Y:\s+(-?\d+)/.exec(stdout)[1]].map(Number);
    };
    await win.execute(`const strip = document.createElement("div");
      strip.setAttribute("data-brumlet-drag-region", "");
      strip.style.cssText = "position:fixed;left:0;top:0;width:100%;height:40px;z-index:99999";
      document.body.appendChild(strip);`);
    const [x0, y0] = await where();
    await xdotool("mousemove", "--window", id, "300", "20");
    await sleep(200);
    await xdotool("mousedown", "1");
    await sleep(300);
    for (const step of [10, 40, 80, 120]) {
      await xdotool("mousemove", String(x0 + 300 + step), String(y0 + 20 + step));
      await sleep(100);
    }
    await xdotool("mouseup", "1");
    const [x1, y1] = await until("the window moved", async () => {
      const at = await where();
      return at[0] !== x0 || at[1] !== y0 ? at : null;
    }, 5);
    assert.ok(x1 > x0 && y1 > y0, `moved from ${x0},${y0} to ${x1},${y1}`);
  });

  test("the folder picker answers null when cancelled", async () => {
    const main = await mainWindowOf(win.programPid());
    const answer = win.invoke("plugin:dialog|open", { options: { directory: true, multiple: false } });
    answer.catch(() => undefined);
    const dialog = await until("the picker", async () => {
      try {
        const ids = (await xdotool("search", "--onlyvisible", "--pid", String(win.programPid()), "--name", ".*")).split("\n");
        return ids.find((id) => id && id !== main);
      } catch {
        return null;
      }
    });
    // Synthetic key events are ignored; a real one goes to the focus.
    await sleep(500);
    await xdotool("windowfocus", "--sync", dialog);
    await xdotool("key", "Escape");
    assert.deepEqual(await answer, { ok: true, value: null });
  });

  test("restart starts the AppImage and ends the program with 0", async () => {
    const started = join(scratch, "started");
    writeFileSync(join(scratch, "Brumlet.AppImage"), `#!/bin/sh\necho "$#" >"${started}"\n`, { mode: 0o755 });
    await win.invoke("plugin:process|restart").catch(() => undefined);
    assert.equal(await until("the AppImage", () => existsSync(started) && readFileSync(started, "utf8")), "0\n");
    assert.equal(await until("the exit status", () => existsSync(exitFile) && readFileSync(exitFile, "utf8")), "0\n");
  });
});

describe("scheduled scan", () => {
  let daemon, scratch;
  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), "brumlet-e2e-schedule."));
    daemon = await startNotificationDaemon(join(scratch, "notify.log"));
  });
  after(async () => {
    await daemon?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  test("a due scan over the threshold tells the page and the desktop, then marks the time", async () => {
    const home = join(scratch, "home");
    const data = join(home, ".config/Brumlet");
    mkdirSync(data, { recursive: true });
    mkdirSync(join(home, ".cache"), { recursive: true });
    mkdirSync(join(scratch, "tmp"));
    // Interval 0 counts as one hour; a marker from 1970 makes the scan due.
    // Reminders and analytics off: nothing goes to the network.
    writeFileSync(join(data, "settings.json"),
      JSON.stringify([true, 0, 1073741824, false, true, "trash", false, false, false, false]));
    writeFileSync(join(data, "last-scan"), "1000\n");
    // A sparse 2.5 GiB cache file, old enough to count; what the program
    // itself writes there is too recent to.
    const junk = join(home, ".cache/old-build.bin");
    writeFileSync(junk, "");
    await run("truncate", ["-s", String(2.5 * 2 ** 30), junk]);
    utimesSync(junk, new Date(Date.now() - 86400e3), new Date(Date.now() - 86400e3));

    // The first cycle waits for this file, so the page listens first however
    // slow it is to come up.
    const trigger = join(scratch, "start-schedule");
    const notifyLog = () => (existsSync(join(scratch, "notify.log")) ? readFileSync(join(scratch, "notify.log"), "utf8") : "");
    const started = Date.now();
    const win = await Window.open(program, {
      HOME: home,
      TMPDIR: join(scratch, "tmp"),
      CARGO_HOME: "",
      BRUMLET_TEST_SCHEDULE_START_FILE: trigger,
    });
    const pid = win.programPid();
    try {
      await until("the page", () => win.execute("return !!window.__BRUMLET_SHELL__"));
      await win.execute(`window.__scheduled = [];
        window.__BRUMLET_SHELL__.listen("scheduled-scan", (e) => window.__scheduled.push(e));`);
      assert.ok(!notifyLog().includes("Notify") && readFileSync(join(data, "last-scan"), "utf8") === "1000\n",
        "the page listened before the first cycle could start");
      writeFileSync(trigger, "");

      const title = "Clutter is building up";
      const body = "Brumlet found 2.5 GB that could be cleaned up. Open the app to review it.";
      const log = await until("the Notify call", () => {
        const text = notifyLog();
        return text.includes("Notify") && text;
      }, 20);  // well short of the 30 s a build without the hook would take
      assert.match(log, new RegExp(`Notify "Brumlet" 0 "" "${title}" "${body.replaceAll(".", "\\.")}"`));
      assert.equal(log.match(/Notify /g).length, 1);

      const [event] = await until("the event", () => win.execute("return window.__scheduled"));
      assert.equal(event.event, "scheduled-scan");
      assert.equal(event.payload, 2.5 * 2 ** 30);

      // The marker follows the notification; give it a moment.
      const marker = await until("the marker", () => {
        const text = readFileSync(join(data, "last-scan"), "utf8");
        return text !== "1000\n" && text;
      }, 5);
      assert.match(marker, /^[1-9][0-9]*$/);
      const seconds = Number(marker);
      assert.ok(seconds >= Math.floor(started / 1000) && seconds <= Math.ceil(Date.now() / 1000), marker);
    } finally {
      await win.close();
      // The session leaves the program running; it would hold the run open.
      try {
        process.kill(pid, "SIGTERM");
      } catch {
        // already gone
      }
    }
  });
});
