// A signed-in window, offline: a fixture autostart entry switched off and
// on twice in one visit of Startup Items; every switch takes effect, and
// the entry ends where it started with its bytes unchanged.
// Env: BRUMLET_PROGRAM (the test build's program), BRUMLET_ARTIFACTS.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { freePort, Window } from "./webdriver.mjs";

const program = process.env.BRUMLET_PROGRAM;
const artifacts = process.env.BRUMLET_ARTIFACTS ?? "artifacts";
const entry = "[Desktop Entry]\nType=Application\nName=Fixture Notes\nExec=/usr/bin/fixture-notes --quiet\n";

async function signedInHome(home) {
  const data = join(home, ".config", "Brumlet");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  const session = { email: "e2e@brumlet.test", uid: "u1", lastVerified: Math.floor(Date.now() / 1000) - 3600, deviceId: "dev1" };
  writeFileSync(join(data, "session.json"), JSON.stringify(session, null, 2), { mode: 0o600 });
  writeFileSync(join(data, "session.token"), "refresh-token", { mode: 0o600 });
  chmodSync(join(data, "session.json"), 0o600);
  mkdirSync(join(home, ".config", "autostart"), { recursive: true });
  writeFileSync(join(home, ".config", "autostart", "fixture-notes.desktop"), entry);
  mkdirSync(join(home, "tmp"));
  const closed = `http://127.0.0.1:${await freePort()}`;
  return {
    TMPDIR: join(home, "tmp"),
    BRUMLET_FIREBASE_API_KEY: "e2e-key",
    BRUMLET_FUNCTIONS_BASE: closed,
    BRUMLET_TEST_IDENTITY_BASE: closed,
    BRUMLET_TEST_ANALYTICS_BASE: closed,
  };
}

async function until(win, script, what, args = [], tries = 300) {
  for (let i = 0; i < tries; i++) {
    const value = await win.execute(script, args);
    if (value) return value;
    await sleep(50);
  }
  const seen = await win.execute("return document.querySelector('.content')?.textContent ?? document.body.textContent");
  throw new Error(`timed out waiting for ${what}; the page shows: ${seen}`);
}

async function painted(win) {
  await win.executeAsync("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))");
  await sleep(200);
  return win.screenshot();
}

describe("startup items in the real window", () => {
  let win;
  let home;
  before(async () => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    win = await Window.open(program, (scratch) => {
      home = scratch;
      return signedInHome(scratch);
    });
    await until(win, "return !!document.querySelector('.sidebar')", "the signed-in layout");
  });
  after(async () => {
    await win?.close();
  });

  test("an entry switched off and on twice in one visit is back where it was", async () => {
    const folder = join(home, ".config", "autostart");
    const listed = join(folder, "fixture-notes.desktop");
    const aside = join(folder, ".brumlet-disabled", "fixture-notes.desktop");
    await until(
      win,
      `const item = [...document.querySelectorAll('.nav-item')].find((n) => n.textContent === 'Startup Items');
       if (!item) return false; item.click(); return true;`,
      "the Startup Items item",
    );
    // The system's own entries from /etc/xdg/autostart are listed too, protected.
    const row = await until(
      win,
      `const row = [...document.querySelectorAll('.startup-row')]
         .find((r) => r.querySelector('.startup-name').textContent === 'Fixture Notes');
       return row && [row.querySelector('.startup-command').textContent, row.querySelector('.startup-source').textContent,
                      document.querySelector('.selected-note').textContent];`,
      "the fixture's row",
    );
    assert.deepEqual(row, ["/usr/bin/fixture-notes --quiet", "Autostart", "1 running at login"]);

    const flip = async (label, note, where) => {
      await until(
        win,
        `const button = document.querySelector('[role="switch"][aria-label=' + JSON.stringify(arguments[0]) + ']');
         if (!button || button.disabled) return false; button.click(); return true;`,
        `the switch "${label}"`,
        [label],
      );
      await until(
        win,
        `const done = document.querySelector('.done-note'); const alert = document.querySelector('.warn-note');
         return alert ? 'alert: ' + alert.textContent : done && done.textContent === arguments[0] ? 'done' : false;`,
        `the note "${note}"`,
        [note],
      ).then((state) => assert.equal(state, "done"));
      assert.deepEqual([existsSync(listed), existsSync(aside)], where === "listed" ? [true, false] : [false, true]);
    };
    const off = "Fixture Notes will no longer start at login. It is still installed.";
    const on = "Fixture Notes will start at login again.";
    await flip("Disable Fixture Notes", off, "aside");
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, "e2e-startup-off.png"), await painted(win));
    await flip("Enable Fixture Notes", on, "listed");
    await flip("Disable Fixture Notes", off, "aside");
    await flip("Enable Fixture Notes", on, "listed");
    assert.equal(readFileSync(listed, "utf8"), entry);
    assert.equal(await win.execute("return document.querySelector('.selected-note').textContent"), "1 running at login");
    writeFileSync(join(artifacts, "e2e-startup-on.png"), await painted(win));
  });
});
