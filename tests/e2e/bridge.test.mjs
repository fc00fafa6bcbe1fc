// The page bridge in the real window: commands and events through
// window.__BRUMLET_SHELL__, the access check, navigation, and a screenshot
// of what it shows.
// Env: BRUMLET_PROGRAM (the test build's program), BRUMLET_ARTIFACTS.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { readPng } from "./png.mjs";
import { Window } from "./webdriver.mjs";

const program = process.env.BRUMLET_PROGRAM;
const artifacts = process.env.BRUMLET_ARTIFACTS ?? "artifacts";
const pageUrl = "brumlet://localhost/index.html";

describe("page bridge", () => {
  let win;
  before(async () => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    win = await Window.open(program);
    // The page's root has mounted once the signed-out home's sign-in card is there.
    for (let i = 0; i < 100; i++) {
      if (await win.execute("return !!document.querySelector('.signin-card h1')")) break;
      await sleep(50);
    }
  });
  after(async () => {
    await win?.close();
  });

  test("the global is frozen and the page is ours", async () => {
    assert.equal(await win.url(), pageUrl);
    const shape = await win.execute(`
      const shell = window.__BRUMLET_SHELL__;
      try { window.__BRUMLET_SHELL__ = null; } catch (e) {}
      try { shell.invoke = null; } catch (e) {}
      return { frozen: Object.isFrozen(shell), same: window.__BRUMLET_SHELL__ === shell,
               keys: Object.keys(shell), invoke: typeof shell.invoke };`);
    assert.deepEqual(shape, { frozen: true, same: true, keys: ["invoke", "listen"], invoke: "function" });
    assert.equal(await win.execute("return document.querySelector('.signin-card h1').textContent"), "Brumlet");
  });

  test("app_version", async () => {
    assert.deepEqual(await win.invoke("app_version"), { ok: true, value: "0.1.27" });
  });

  test("events from a worker arrive in order, all before the reply", async () => {
    const seen = await win.executeAsync(`
      const done = arguments[0];
      const shell = window.__BRUMLET_SHELL__;
      const log = [];
      shell.listen("test-progress", (e) => log.push(e)).then((unlisten) =>
        shell.invoke("test:emit_then_reply", { count: 5, delayMs: 20 }).then((reply) => {
          log.push({ reply });
          unlisten();
          done(log);
        }, (error) => done({ error })));`);
    assert.deepEqual(seen, [
      ...[0, 1, 2, 3, 4].map((index) => ({ event: "test-progress", payload: { index } })),
      { reply: 5 },
    ]);
  });

  test("an unlistened handler hears nothing more", async () => {
    const count = await win.executeAsync(`
      const done = arguments[0];
      const shell = window.__BRUMLET_SHELL__;
      let heard = 0;
      shell.listen("test-progress", () => heard++).then((unlisten) => {
        unlisten();
        return shell.invoke("test:emit_then_reply", { count: 3, delayMs: 0 });
      }).then(() => done(heard));`);
    assert.equal(count, 0);
  });

  test("the page's facade reaches the dispatcher", async () => {
    const answer = await win.executeAsync(`
      const done = arguments[0];
      const { invokeCommand } = window.__BRUMLET_PAGE_TEST__;
      Promise.all([
        invokeCommand("app_version"),
        invokeCommand("test:emit_then_reply", { count: "1", delayMs: 0 }).catch((error) => ({ error, type: typeof error })),
      ]).then(done, (error) => done({ failed: String(error) }));`);
    assert.deepEqual(answer, [
      "0.1.27",
      {
        error: 'invalid args `count` for command `test:emit_then_reply`: invalid type: string "1", expected u64',
        type: "string",
      },
    ]);
  });

  test("the facade's withProgress hears a job's events in order, then the reply", async () => {
    const seen = await win.executeAsync(`
      const done = arguments[0];
      const { invokeCommand, withProgress } = window.__BRUMLET_PAGE_TEST__;
      const log = [];
      withProgress("test-progress", (payload) => log.push(payload),
        () => invokeCommand("test:emit_then_reply", { count: 6, delayMs: 10 }))
        .then((reply) => { log.push({ reply }); setTimeout(() => done(log), 100); },
              (error) => done({ error }));`);
    assert.deepEqual(seen, [...[0, 1, 2, 3, 4, 5].map((index) => ({ index })), { reply: 6 }]);
  });

  test("errors arrive as texts", async () => {
    const cases = [
      ["test:emit_then_reply", { count: "3", delayMs: 0 },
       'invalid args `count` for command `test:emit_then_reply`: invalid type: string "3", expected u64'],
      ["no_such_command", undefined, "Command no_such_command not found"],
      ["plugin:window|set_title", { value: "x" }, "Command plugin:window|set_title not allowed by ACL"],
      ["plugin:opener|open_path", { path: "/" }, "Command plugin:opener|open_path not allowed by ACL"],
      // Granted, but not a command this program serves.
      ["plugin:dialog|save", {}, "Command plugin:dialog|save not found"],
    ];
    for (const [name, args, text] of cases) {
      assert.deepEqual(await win.invoke(name, args), { ok: false, error: text, type: "string" }, name);
    }
  });

  test("a name UTF-8 cannot carry meets the access check, and nothing runs", async () => {
    // [from, name, the answer]. "page" calls through the page's script; the
    // others post straight to the channel without the token. A refusal from
    // the program shows the name as JSON escapes it, one from the page's
    // script as it was written.
    const big = "65 MiB of arguments";
    const cases = [
      ["sub-frame", "app_version\u0000junk", "Command app_version\\u0000junk not allowed by ACL"],
      ["sub-frame", "app_version\ud800junk", "Command app_version\\ud800junk not allowed by ACL"],
      ["sub-frame", "\u0000", "Command \\u0000 not allowed by ACL"],
      ["sub-frame", "\udc00", "Command \\udc00 not allowed by ACL"],
      ["sub-frame", "plu\u0000gin:x", "Command plu\\u0000gin:x not allowed by ACL"],
      ["sub-frame", "plugin:window|start_dragging\u0000", "Command plugin:window|start_dragging\\u0000 not allowed by ACL"],
      ["sub-frame", "log_from_ui\u0000x", "Command log_from_ui\\u0000x not allowed by ACL"],
      ["sub-frame", "n".repeat(1023) + "\u0000", `Command ${"n".repeat(1023)}\\u0000 not allowed by ACL`],
      ["sub-frame", "n".repeat(1025), "command name is over 1 KiB"],
      ["sub-frame", "n".repeat(1024) + "\u0000", "command name is over 1 KiB"],
      ["top frame", "app_version\u0000junk", "Command app_version\\u0000junk not allowed by ACL"],
      ["top frame", "plugin:dialog|open\ud800", "Command plugin:dialog|open\\ud800 not allowed by ACL"],
      ["page", "plugin:window|start_dragging\u0000", "Command plugin:window|start_dragging\\u0000 not allowed by ACL"],
      ["page", "plugin:dialog|open\ud800", "Command plugin:dialog|open\\ud800 not allowed by ACL"],
      ["page", "app_version\u0000junk", "Command app_version\u0000junk not found"],
      ["page", "ab\ud800cd", "Command ab\ud800cd not found"],
      ["page", "plu\u0000gin:x", "Command plu\u0000gin:x not found"],
      ["page", "log_from_ui\u0000x", "Command log_from_ui\u0000x not found"],
      ["page", "app_version\u0000junk", "command arguments are over 64 MiB", big],
    ];
    // The texts come back as JSON, so the driver carries NULs and lone surrogates.
    const answers = JSON.parse(await win.executeAsync(`
      const done = arguments[0];
      const cases = ${JSON.stringify(cases)};
      const shell = window.__BRUMLET_SHELL__;
      const frame = document.createElement("iframe");
      document.body.appendChild(frame);
      const channels = {
        "top frame": window.webkit.messageHandlers.brumlet,
        "sub-frame": frame.contentWindow.webkit.messageHandlers.brumlet,
      };
      const logged = { level: "info", area: "e2e", message: "ran from a cut name" };
      (async () => {
        const out = [];
        for (const [from, name, , size] of cases) {
          const args = size ? { s: "x".repeat(65 * 1024 * 1024) } : logged;
          out.push(await (from === "page"
            ? shell.invoke(name, args).then((value) => "answered " + value, (error) => error)
            : channels[from].postMessage({ token: "", name, args: JSON.stringify(args) })
                .then((value) => "resolved " + value, (error) => JSON.parse(error.message).error)));
        }
        frame.remove();
        await shell.invoke("log_from_ui", { level: "info", area: "e2e", message: "the call after" });
        const log = await shell.invoke("read_log");
        return { out, after: log.includes("the call after"), ran: log.includes("ran from a cut name") };
      })().then((value) => done(JSON.stringify(value)), (error) => done(JSON.stringify(String(error))));`));
    const what = ([from, name, , size]) => `${from}: ${JSON.stringify(name).slice(0, 40)}${size ? ", " + size : ""}`;
    assert.deepEqual(answers.out.map((answer, i) => [what(cases[i]), answer]),
      cases.map((row) => [what(row), row[2]]));
    assert.equal(answers.after, true);
    assert.equal(answers.ran, false);
  });

  test("module commands the page sends", async () => {
    assert.deepEqual(await win.invoke("plugin:notification|is_permission_granted"), {
      ok: true,
      value: true,
    });
  });

  test("settings round trip through the window", async () => {
    const first = await win.invoke("get_settings");
    assert.equal(first.ok, true);
    assert.equal(first.value.intervalHours, 168);
    const changed = { ...first.value, intervalHours: 24, defaultCleanMode: "permanent" };
    assert.deepEqual(await win.invoke("save_settings", { newSettings: changed }), {
      ok: true,
      value: null,
    });
    assert.deepEqual(await win.invoke("get_settings"), { ok: true, value: changed });
    const missing = await win.invoke("save_settings", {});
    assert.equal(missing.error,
      "invalid args `newSettings` for command `save_settings`: command save_settings missing required key newSettings");
  });

  test("a sub-frame, on our origin or another, cannot call through the channel", async () => {
    // [the frame's sandbox (none: it shares our origin), name, the answer]
    const cases = [
      [undefined, "get_settings", "Command get_settings not allowed by ACL"],
      [undefined, "app_version\u0000junk", "Command app_version\\u0000junk not allowed by ACL"],
      ["allow-scripts", "get_settings", "Command get_settings not allowed by ACL"],
      ["allow-scripts", "app_version\u0000junk", "Command app_version\\u0000junk not allowed by ACL"],
    ];
    const session = (method, path, body) =>
      fetch(`${win.base}/session/${win.session}${path}`, {
        method,
        headers: { "content-type": "application/json" },
        body: JSON.stringify(body),
      }).then((res) => res.json()).then((answer) => answer.value);
    for (const [sandbox, name, expected] of cases) {
      await win.execute(`const frame = document.createElement("iframe");
        frame.id = "probe";
        if (arguments[0]) frame.setAttribute("sandbox", arguments[0]);
        document.body.appendChild(frame);`, [sandbox ?? null]);
      // The driver runs the call inside the frame, which our page cannot
      // reach when its origin is another.
      await session("POST", "/frame", { id: await session("POST", "/element", { using: "css selector", value: "#probe" }) });
      let answer;
      try {
        answer = await win.executeAsync(`
          const done = arguments[0];
          const channel = window.webkit && window.webkit.messageHandlers.brumlet;
          if (!channel) return done({ noChannel: true });
          // The reply's envelope is the text of the rejection.
          channel.postMessage({ token: "", name: ${JSON.stringify(name)}, args: "" })
            .then((reply) => done({ resolved: String(reply) }),
                  (error) => done({ origin: self.origin, shell: typeof window.__BRUMLET_SHELL__, ...JSON.parse(error.message) }));`);
      } finally {
        await session("POST", "/frame/parent", {});
        await win.execute("document.getElementById('probe').remove();");
      }
      // The channel reaches every frame; only the top frame's script holds the token.
      assert.deepEqual(answer, { origin: sandbox ? "null" : "brumlet://localhost", shell: "undefined", ok: false, error: expected },
        `${sandbox ?? "our origin"}: ${JSON.stringify(name)}`);
    }
  });

  test("navigation away from the page is blocked", async () => {
    for (const target of ["https://example.com/", "file:///etc/hostname", "about:blank"]) {
      await win.execute("window.location.href = arguments[0];", [target]);
      await sleep(300);
      assert.equal(await win.url(), pageUrl, target);
    }
    assert.deepEqual(await win.invoke("app_version"), { ok: true, value: "0.1.27" });
  });

  test("a screenshot of the window shows the sign-in card: its green mark, its light heading and its green button, on the dark page", async () => {
    const png = await win.screenshot();
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, "e2e-window.png"), png);
    const image = readPng(png);
    const page = await win.execute(`const box = (selector) => {
        const r = document.querySelector(selector).getBoundingClientRect();
        return [r.left, r.top, r.width, r.height].map((v) => Math.round(v * devicePixelRatio));
      };
      return { size: [innerWidth, innerHeight].map((v) => Math.round(v * devicePixelRatio)), mark: box('.signin-card .brand-mark'),
        heading: box('.signin-card h1'), button: box('.signin-card .btn-primary'), card: box('.signin-card') };`);
    assert.deepEqual([image.width, image.height], page.size, "the screenshot is the whole page");
    const colour = ([r, g, b]) =>
      g > r + 40 && g > b + 40 ? "green" : Math.min(r, g, b) > 200 ? "light" : Math.max(r, g, b) < 50 ? "dark" : `rgb(${r}, ${g}, ${b})`;
    // The lightest pixel of a box: its text's.
    const lightest = ([x, y, w, h]) => {
      let best = [0, 0, 0];
      for (let j = y; j < y + h; j++) for (let i = x; i < x + w; i++) if (Math.min(...image.at(i, j)) > Math.min(...best)) best = image.at(i, j);
      return best;
    };
    const [mx, my, mw, mh] = page.mark;
    const [bx, by, , bh] = page.button;
    const [cx, cy, , ch] = page.card;
    assert.deepEqual(
      {
        // Left of the mark's white drawing, on its square.
        mark: colour(image.at(mx + Math.round(mw / 8), my + Math.round(mh / 2))),
        heading: colour(lightest(page.heading)),
        button: colour(image.at(bx + 4, by + Math.round(bh / 2))),
        beside: colour(image.at(Math.max(0, cx - 20), cy + Math.round(ch / 2))),
      },
      { mark: "green", heading: "light", button: "green", beside: "dark" },
    );
  });

  test("plugin:process|exit ends the program", async () => {
    const pid = win.programPid();
    assert.ok(pid > 0);
    // The reply may or may not make it out before the process ends.
    await win.invoke("plugin:process|exit", { code: 0 }).catch(() => undefined);
    for (let i = 0; i < 100 && existsSync(`/proc/${pid}`); i++) {
      // A zombie counts as ended: its parent, the driver, has not reaped it.
      const stat = existsSync(`/proc/${pid}/stat`) ? readFileSync(`/proc/${pid}/stat`, "utf8") : "";
      if (/\) Z /.test(stat)) break;
      await sleep(50);
    }
    const stat = existsSync(`/proc/${pid}/stat`) ? readFileSync(`/proc/${pid}/stat`, "utf8") : "";
    assert.ok(stat === "" || /\) Z /.test(stat), `process ${pid} still runs: ${stat}`);
  });
});
