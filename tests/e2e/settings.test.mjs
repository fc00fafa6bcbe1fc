// A signed-in window, offline: a setting changed on the Settings screen
// lands in settings.json, the log is read and cleared, and signing out
// brings the sign-in screen back.
// Env: BRUMLET_PROGRAM (the test build's program), BRUMLET_ARTIFACTS.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Window } from "./webdriver.mjs";
import { clickText, program, saveScreenshot, signedInHome, signedInLayout, until } from "./page.mjs";

const clearedLine = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO \[log\] cleared by the user$/;

describe("settings in the real window", () => {
  let win;
  let home;
  let data;
  before(async () => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    win = await Window.open(program, (scratch) => {
      home = scratch;
      data = join(home, ".config", "Brumlet");
      return signedInHome(scratch);
    });
    await signedInLayout(win);
    await until(win, clickText(".nav-item", "Settings"), "the Settings item");
    await until(win, "return !!document.querySelector('.settings-group')", "the settings rows");
  });
  after(async () => {
    await win?.close();
  });

  test("a switch saves the whole record to settings.json", async () => {
    const before = await win.execute(
      "return document.querySelector('[aria-label=\"Send me reminders\"]').getAttribute('aria-checked')",
    );
    await until(win, "document.querySelector('[aria-label=\"Send me reminders\"]').click(); return true;", "the switch");
    await until(win, "return document.querySelector('.selected-note')?.textContent === 'Saved'", "the note Saved");
    await saveScreenshot(win, "e2e-settings-saved.png");
    const saved = JSON.parse(readFileSync(join(data, "settings.json"), "utf8"));
    assert.deepEqual(Object.keys(saved), [
      "scheduleEnabled",
      "intervalHours",
      "thresholdBytes",
      "launchAtLogin",
      "minimiseToTray",
      "defaultCleanMode",
      "telemetryEnabled",
      "autoCheckUpdates",
      "syncActivity",
      "reminders",
    ]);
    assert.equal(saved.reminders, before !== "true");
  });

  test("the log is shown, and after Clear holds the one line clear_log writes", async () => {
    await until(win, clickText(".setting-row button", "Show"), "the Show button");
    const shown = await until(win, "return document.querySelector('.log-view')?.textContent", "the log view");
    assert.ok(shown.length > 0);
    await until(win, clickText(".setting-actions button", "Clear"), "the Clear button");
    const cleared = await until(
      win,
      "const text = document.querySelector('.log-view')?.textContent; return text && /cleared by the user$/.test(text) && text;",
      "the cleared log",
    );
    assert.match(cleared, clearedLine);
    // WebKitGTK accepts the write the click starts.
    await until(win, clickText(".setting-actions button", "Copy"), "the Copy button");
    await until(win, "return [...document.querySelectorAll('.setting-actions button')].some((b) => b.textContent === 'Copied')", "Copied");
    assert.match(readFileSync(join(data, "brumlet.log"), "utf8"), new RegExp(`${clearedLine.source.slice(0, -1)}\\n$`));
    await win.execute("document.querySelector('.log-view').scrollIntoView({ block: 'center' })");
    await saveScreenshot(win, "e2e-settings-log.png");
  });

  test("a pending clipboard item is what the account export relies on", async () => {
    assert.equal(await win.execute("return typeof ClipboardItem === 'function' && typeof navigator.clipboard.write === 'function'"), true);
  });

  test("Sign out returns to the sign-in screen and removes the session", async () => {
    await until(win, clickText(".setting-row button", "Sign out"), "the Sign out button");
    await until(
      win,
      "return !!document.querySelector('.signin-card') && !document.querySelector('.sidebar')",
      "the sign-in screen",
    );
    assert.equal(existsSync(join(data, "session.json")), false);
    await saveScreenshot(win, "e2e-settings-signed-out.png");
  });
});
