// A signed-in window, offline: a fixture autostart entry switched off and
// on twice in one visit of Startup Items; every switch takes effect, and
// the entry ends where it started with its bytes unchanged.
// Env: BRUMLET_PROGRAM (the test build's program), BRUMLET_ARTIFACTS.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Window } from "./webdriver.mjs";
import { clickText, program, saveScreenshot, signedInHome, signedInLayout, until } from "./page.mjs";

const entry = "[Desktop Entry]\nType=Application\nName=Fixture Notes\nExec=/usr/bin/fixture-notes --quiet\n";

// The fixture autostart entry in the signed-in home.
const withEntry = (home) => {
  mkdirSync(join(home, ".config", "autostart"), { recursive: true });
  writeFileSync(join(home, ".config", "autostart", "fixture-notes.desktop"), entry);
};

describe("startup items in the real window", () => {
  let win;
  let home;
  before(async () => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    win = await Window.open(program, (scratch) => {
      home = scratch;
      return signedInHome(scratch, withEntry);
    });
    await signedInLayout(win);
  });
  after(async () => {
    await win?.close();
  });

  test("an entry switched off and on twice in one visit is back where it was", async () => {
    const folder = join(home, ".config", "autostart");
    const listed = join(folder, "fixture-notes.desktop");
    const aside = join(folder, ".brumlet-disabled", "fixture-notes.desktop");
    await until(win, clickText(".nav-item", "Startup Items"), "the Startup Items item");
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
    await saveScreenshot(win, "e2e-startup-off.png");
    await flip("Enable Fixture Notes", on, "listed");
    await flip("Disable Fixture Notes", off, "aside");
    await flip("Enable Fixture Notes", on, "listed");
    assert.equal(readFileSync(listed, "utf8"), entry);
    assert.equal(await win.execute("return document.querySelector('.selected-note').textContent"), "1 running at login");
    await saveScreenshot(win, "e2e-startup-on.png");
  });
});
