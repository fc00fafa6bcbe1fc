// The whole program in one window, as a user walks it, against the local
// stand-in services and a fixture home: signed in with the e-mailed code,
// each of the five tools run, every setting changed, the log read and
// cleared, the Account screen, the removal preparation and signing out.
// Each step checks what it left on disk and on screen, and saves
// program-*.png.
// Env: BRUMLET_PROGRAM (the test build's program), BRUMLET_ARTIFACTS.
import assert from "node:assert/strict";
import { closeSync, existsSync, ftruncateSync, mkdirSync, openSync, readdirSync, readFileSync, utimesSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { Window } from "./webdriver.mjs";
import {
  clickText,
  hourAgo,
  oldFile,
  program,
  saveScreenshot,
  signInWithCode,
  standInEnv,
  startStandIn,
  until,
} from "./page.mjs";

const email = "e2e-program@brumlet.test";
const GiB = 1024 ** 3;
const yearAgo = new Date(Date.now() - 400 * 86_400_000);
const startupEntry = "[Desktop Entry]\nType=Application\nName=Fixture Notes\nExec=/usr/bin/fixture-notes\n";

function fillHome(home) {
  const cache = join(home, ".cache");
  oldFile(join(cache, "old-report.bin"), 40_000);
  oldFile(join(cache, "thumbs", "a.png"), 3_000);
  utimesSync(join(cache, "thumbs"), hourAgo, hourAgo);
  const put = (path, byte, bytes) => {
    mkdirSync(join(path, ".."), { recursive: true });
    writeFileSync(path, Buffer.alloc(bytes, byte));
  };
  for (const name of ["a.jpg", "trip/a.jpg"]) put(join(home, "photos", name), 1, 5000);
  put(join(home, "photos", "unique.bin"), 3, 4000);
  // Sparse: large by its size, not by the disk it takes.
  mkdirSync(join(home, "videos"));
  const big = join(home, "videos", "holiday.mkv");
  const fd = openSync(big, "w");
  ftruncateSync(fd, 60 * 1024 * 1024);
  closeSync(fd);
  utimesSync(big, yearAgo, yearAgo);
  mkdirSync(join(home, ".config", "autostart"), { recursive: true });
  writeFileSync(join(home, ".config", "autostart", "fixture-notes.desktop"), startupEntry);
}

// Each row of the Settings screen, what it is set to, and the key and value
// that must then be in settings.json; in screen order, from the defaults.
const defaults = {
  scheduleEnabled: false,
  intervalHours: 168,
  thresholdBytes: 2 * GiB,
  launchAtLogin: false,
  minimiseToTray: true,
  defaultCleanMode: "trash",
  telemetryEnabled: true,
  autoCheckUpdates: true,
  syncActivity: false,
  reminders: true,
};
const settingRows = [
  ["Scheduled scans", null, "scheduleEnabled", true],
  ["How often", "Every month", "intervalHours", 720],
  ["Only tell me above", "5 GB", "thresholdBytes", 5 * GiB],
  ["Open at login", null, "launchAtLogin", true],
  ["Keep running when the window closes", null, "minimiseToTray", false],
  ["Default when cleaning", "Delete permanently", "defaultCleanMode", "permanent"],
  ["Send anonymous usage statistics", null, "telemetryEnabled", false],
  ["Sync activity to my account", null, "syncActivity", true],
  ["Send me reminders", null, "reminders", false],
  ["Check for updates automatically", null, "autoCheckUpdates", false],
];

const openTool = (win, name) => until(win, clickText(".nav-item", name), `the ${name} item`);
const completion = (win) =>
  until(
    win,
    "return document.querySelector('.complete') && [...document.querySelectorAll('.complete h1, .complete p')].map((n) => n.textContent)",
    "the completion view",
  );
const confirmClean = async (win, mode) => {
  await until(win, clickText(".results-bar .btn-primary", "Clean"), "the Clean button");
  await until(win, "return !!document.querySelector('.modal')", "the dialog");
  await until(win, clickText(".modal .mode-option b", mode), `the mode "${mode}"`);
};

describe("the whole program in one window", () => {
  let standIn;
  let win;
  let home;
  let data;
  let trash;
  const trashed = () => (existsSync(join(trash, "files")) ? readdirSync(join(trash, "files")).sort() : []);
  before(async () => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    standIn = startStandIn();
    const env = await standInEnv(await standIn.base());
    win = await Window.open(program, (scratch) => {
      home = scratch;
      data = join(home, ".config", "Brumlet");
      trash = join(home, ".local", "share", "Trash");
      mkdirSync(join(scratch, "tmp"));
      fillHome(scratch);
      return { ...env, TMPDIR: join(scratch, "tmp"), HOSTNAME: "e2e-program-host" };
    });
  });
  after(async () => {
    await win?.close();
    standIn?.stop();
  });

  test("signed in with the e-mailed code, Home shows the tools", async () => {
    await until(win, "return !!document.querySelector('.signin-card')", "the sign-in screen");
    await saveScreenshot(win, "program-signin.png");
    await signInWithCode(win, standIn, email, "program-signin-code.png");
    const cards = await until(
      win,
      "return document.querySelector('.home') && [...document.querySelectorAll('.home-card-name')].map((n) => n.textContent)",
      "Home",
    );
    assert.deepEqual(cards.slice(0, 5), ["Disk Cleaner", "Duplicate Finder", "Large & Old Files", "App Uninstaller", "Startup Items"]);
    assert.equal(await win.execute("return document.querySelector('.sidebar-email').textContent"), email);
    assert.equal(JSON.parse(readFileSync(join(data, "session.json"), "utf8")).email, email);
    // Nothing cleaned yet: no lifetime figure.
    assert.equal(await win.execute("return document.querySelector('.home-lifetime')"), null);
    await saveScreenshot(win, "program-home.png");
  });

  test("Disk Cleaner: one cache file to the trash, and Home counts the clean", async () => {
    await until(win, clickText(".home-card-name", "Disk Cleaner"), "the Disk Cleaner card");
    await until(win, clickText("button", "Scan this device"), "the scan button");
    await until(win, "return !!document.querySelector('.results-bar')", "the results");
    const target = join(home, ".cache", "old-report.bin");
    const picked = await win.execute(
      `for (const head of document.querySelectorAll('.cat-head')) if (!head.querySelector('.chev.open')) head.click();
       const found = [];
       for (const row of document.querySelectorAll('.entry-row')) {
         const want = row.title === arguments[0];
         if (want) found.push(row.title);
         const box = row.querySelector('.check');
         if ((box.getAttribute('aria-checked') === 'true') !== want) box.click();
       }
       return found;`,
      [target],
    );
    assert.deepEqual(picked, [target]);
    await saveScreenshot(win, "program-cleaner-results.png");
    await confirmClean(win, "Move to Trash or Recycle Bin (recommended)");
    await until(win, clickText(".modal-actions button", "Move to Trash or Recycle Bin"), "the trash button");
    const shown = await completion(win);
    assert.equal(shown[0], "Cleaning complete");
    assert.ok(shown.includes("1 file moved"), shown.join(" | "));
    await saveScreenshot(win, "program-cleaner-complete.png");
    assert.deepEqual(trashed(), ["old-report.bin"]);
    assert.ok(!existsSync(target));
    assert.ok(existsSync(join(home, ".cache", "thumbs", "a.png")), "the unticked item stays");

    await until(win, clickText(".complete button", "Back to all tools"), "Back to all tools");
    const figure = await until(win, "return document.querySelector('.home-lifetime-figure')?.textContent", "the lifetime figure");
    assert.match(figure, /^Brumlet has cleared \S+ \S+ on this computer since .+, across 1 clean\.$/);
    await saveScreenshot(win, "program-home-after-clean.png");
  });

  test("Duplicate Finder: a dropped folder's copy goes to the trash, one of the set left", async () => {
    await openTool(win, "Duplicate Finder");
    await until(win, "return !!document.querySelector('.launcher')", "the launcher");
    await saveScreenshot(win, "program-duplicates-launcher.png");
    const photos = join(home, "photos");
    assert.deepEqual(await win.invoke("test:shell_drop", { uris: [`file://${encodeURI(photos)}`] }), { ok: true, value: null });
    await until(win, "return document.querySelectorAll('.dup-group').length === 1", "one duplicate set");
    await until(win, clickText(".results-bar button", "Auto-select copies"), "Auto-select copies");
    // Each copy's folder, isolated left to right so its slashes stay in place.
    const folders = await win.execute("return [...document.querySelectorAll('.dup-path .path')].map((n) => n.textContent).sort()");
    assert.deepEqual(folders, [`\u2066${photos}\u2069\u200E`, `\u2066${photos}/trip\u2069\u200E`].sort());
    await saveScreenshot(win, "program-duplicates-results.png");
    await confirmClean(win, "Move to Trash or Recycle Bin (recommended)");
    await until(win, clickText(".modal-actions button", "Move to Trash or Recycle Bin"), "the trash button");
    await completion(win);
    await saveScreenshot(win, "program-duplicates-complete.png");
    const left = ["a.jpg", "trip/a.jpg"].filter((name) => existsSync(join(photos, name)));
    assert.equal(left.length, 1);
    assert.ok(existsSync(join(photos, "unique.bin")));
    assert.deepEqual(trashed(), ["a.jpg", "old-report.bin"]);
  });

  test("Large & Old Files: deleted permanently, gone and not in the trash", async () => {
    await openTool(win, "Large & Old Files");
    const big = join(home, "videos", "holiday.mkv");
    assert.deepEqual(await win.invoke("test:shell_drop", { uris: [`file://${encodeURI(join(home, "videos"))}`] }), {
      ok: true,
      value: null,
    });
    const row = await until(
      win,
      "const row = document.querySelector('.file-row'); return row && [row.title, row.querySelector('.file-size').textContent];",
      "the large file's row",
    );
    assert.equal(row[0], big);
    assert.match(row[1], /^6[0-9](\.\d)? MB$/);
    await until(win, "document.querySelector('.file-row .check').click(); return true;", "the row's box");
    await confirmClean(win, "Delete permanently");
    await saveScreenshot(win, "program-large-confirm.png");
    await until(win, clickText(".modal-actions button", "Delete permanently"), "the delete button");
    const shown = await completion(win);
    assert.ok(!shown.includes("Space is reclaimed once you empty the Trash or Recycle Bin."), shown.join(" | "));
    await saveScreenshot(win, "program-large-complete.png");
    assert.ok(!existsSync(big), "the file is gone");
    assert.deepEqual(trashed(), ["a.jpg", "old-report.bin"], "and not in the trash");
  });

  test("App Uninstaller: the package manager's note", async () => {
    await openTool(win, "App Uninstaller");
    const note = await until(win, "return document.querySelector('.apps-screen .empty-state')?.textContent", "the note");
    assert.equal(note, "On Linux, applications are managed by your distribution's package manager.");
    await saveScreenshot(win, "program-apps.png");
  });

  const folder = () => join(home, ".config", "autostart");
  const listed = () => join(folder(), "fixture-notes.desktop");
  const aside = () => join(folder(), ".brumlet-disabled", "fixture-notes.desktop");
  const flip = async (label, note) => {
    await until(
      win,
      `const button = document.querySelector('[role="switch"][aria-label=' + JSON.stringify(arguments[0]) + ']');
       if (!button || button.disabled) return false; button.click(); return true;`,
      `the switch "${label}"`,
      [label],
    );
    const state = await until(
      win,
      `const done = document.querySelector('.done-note'); const alert = document.querySelector('.warn-note');
       return alert ? 'alert: ' + alert.textContent : done && done.textContent === arguments[0] ? 'done' : false;`,
      `the note "${note}"`,
      [note],
    );
    assert.equal(state, "done");
  };
  const off = "Fixture Notes will no longer start at login. It is still installed.";

  test("Startup Items: the fixture entry switched off and on", async () => {
    await openTool(win, "Startup Items");
    await until(
      win,
      "return [...document.querySelectorAll('.startup-name')].some((n) => n.textContent === 'Fixture Notes')",
      "the fixture's row",
    );
    await flip("Disable Fixture Notes", off);
    assert.deepEqual([existsSync(listed()), existsSync(aside())], [false, true]);
    await saveScreenshot(win, "program-startup-off.png");
    await flip("Enable Fixture Notes", "Fixture Notes will start at login again.");
    assert.deepEqual([existsSync(listed()), existsSync(aside())], [true, false]);
    assert.equal(readFileSync(listed(), "utf8"), startupEntry);
  });

  test("Settings: every row changed lands in settings.json, the rest kept", async () => {
    await openTool(win, "Settings");
    await until(win, "return !!document.querySelector('.settings-group')", "the settings rows");
    await saveScreenshot(win, "program-settings.png");
    const expected = { ...defaults };
    for (const [label, choice, key, value] of settingRows) {
      await until(
        win,
        `const [label, choice] = arguments;
         if (choice === null) {
           const button = document.querySelector('[role="switch"][aria-label=' + JSON.stringify(label) + ']');
           if (!button) return false;
           button.click();
           return 'clicked';
         }
         const select = document.querySelector('select[aria-label=' + JSON.stringify(label) + ']');
         const option = select && [...select.options].find((o) => o.textContent === choice);
         if (!option) return false;
         Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, option.value);
         select.dispatchEvent(new Event('change', { bubbles: true }));
         return 'picked';`,
        `the row "${label}"`,
        [label, choice],
      );
      expected[key] = value;
      let saved;
      for (let i = 0; i < 100; i++) {
        saved = existsSync(join(data, "settings.json")) ? JSON.parse(readFileSync(join(data, "settings.json"), "utf8")) : null;
        if (saved && saved[key] === value) break;
        await sleep(50);
      }
      assert.deepEqual(saved, expected, `after "${label}"`);
      // The next change only once the page has had this one's answer, as a
      // user sees "Saved" before going on: a list picked by script while the
      // answer was still on its way kept its old value about one run in forty.
      await until(win, "return document.querySelector('.selected-note')?.textContent === 'Saved'", `"Saved" after "${label}"`);
    }
    // What the switches and lists show now.
    const controls = await win.execute(
      `return arguments[0].map(([label, choice]) => choice === null
         ? document.querySelector('[role="switch"][aria-label=' + JSON.stringify(label) + ']').getAttribute('aria-checked')
         : document.querySelector('select[aria-label=' + JSON.stringify(label) + ']').selectedOptions[0].textContent)`,
      [settingRows],
    );
    assert.deepEqual(
      controls,
      settingRows.map(([, choice, , value]) => choice ?? String(value)),
    );
    // Launch at login is the program's own autostart entry.
    const entry = readFileSync(join(folder(), "brumlet.desktop"), "utf8");
    assert.match(entry, /^Exec=.*brumlet/m);
    await saveScreenshot(win, "program-settings-changed.png");
    await win.execute("document.querySelector('[aria-label=\"Send me reminders\"]').scrollIntoView({ block: 'center' })");
    await saveScreenshot(win, "program-settings-changed-privacy.png");
  });

  test("the log is read, and cleared to its one line", async () => {
    await until(win, clickText(".setting-row button", "Show"), "the Show button");
    const shown = await until(win, "return document.querySelector('.log-view')?.textContent", "the log view");
    assert.ok(shown.split("\n").length > 1, shown);
    assert.ok(!shown.includes(email), "addresses are kept out of the log");
    await until(win, clickText(".setting-actions button", "Clear"), "the Clear button");
    const cleared = await until(
      win,
      "const text = document.querySelector('.log-view')?.textContent; return text && /cleared by the user$/.test(text) && text;",
      "the cleared log",
    );
    assert.match(cleared, /^\S+Z INFO \[log\] cleared by the user$/);
    assert.equal(readFileSync(join(data, "brumlet.log"), "utf8"), `${cleared}\n`);
    await win.execute("document.querySelector('.log-view').scrollIntoView({ block: 'center' })");
    await saveScreenshot(win, "program-settings-log.png");
  });

  test("Account: the address and this device", async () => {
    await openTool(win, "Account");
    const shown = await until(
      win,
      `const device = document.querySelector('.account-list b');
       return device && [document.querySelector('.settings-group b').textContent, device.textContent];`,
      "the account summary",
    );
    assert.deepEqual(shown, [email, "e2e-program-host"]);
    await saveScreenshot(win, "program-account.png");
  });

  test("the removal puts the switched-off entry back and removes launch at login, settings and sign-in", async () => {
    await openTool(win, "Startup Items");
    await flip("Disable Fixture Notes", off);
    assert.ok(existsSync(aside()));
    await openTool(win, "Settings");
    await until(win, clickText(".setting-row button", "Remove"), "the Remove button");
    await until(win, clickText(".settings-actions button", "Yes, remove it"), "Yes, remove it");
    const result = await until(
      win,
      "return [...document.querySelectorAll('.warn-note')].map((n) => n.textContent).find((t) => t.includes('Settings and sign-in removed.'))",
      "the removal's result",
    );
    assert.equal(
      result,
      "Put back 1 startup item: Fixture Notes. Settings and sign-in removed. Quit Brumlet, then remove the package with your package manager, or delete the AppImage.",
    );
    await win.execute(
      "[...document.querySelectorAll('.warn-note')].find((n) => n.textContent.includes('Settings and sign-in removed.')).scrollIntoView({ block: 'center' })",
    );
    await saveScreenshot(win, "program-removal.png");
    assert.equal(readFileSync(listed(), "utf8"), startupEntry);
    assert.ok(!existsSync(join(folder(), ".brumlet-disabled")), "the emptied folder is gone");
    assert.ok(!existsSync(join(folder(), "brumlet.desktop")), "launch at login is off");
    // Whatever logs after the removal makes the folder anew, with only the log.
    const rest = existsSync(data) ? readdirSync(data) : [];
    assert.deepEqual(rest.filter((name) => !name.startsWith("brumlet.log")), []);
    assert.deepEqual(trashed(), ["a.jpg", "old-report.bin"], "the trash is left alone");
  });

  test("Sign out returns to the sign-in screen", async () => {
    await until(win, clickText(".setting-row button", "Sign out"), "the Sign out button");
    await until(
      win,
      "return !!document.querySelector('.signin-card') && !document.querySelector('.sidebar')",
      "the sign-in screen",
    );
    assert.ok(!existsSync(join(data, "session.json")));
    assert.equal((await win.invoke("auth_status")).value.signedIn, false);
    await saveScreenshot(win, "program-signed-out.png");
  });

  // After every screen: the design preview's module, with its samples, is a
  // page file of its own that only a plain browser loads.
  test("the window never requested the design preview's module", () => {
    const assets = join(dirname(program), "..", "ui", "dist", "assets");
    const preview = readdirSync(assets).filter(
      (name) => name.endsWith(".js") && readFileSync(join(assets, name), "utf8").includes("PixelForge Studio"),
    );
    assert.equal(preview.length, 1, `one module of ${assets} holds the preview`);
    // A test build names every page file it serves.
    const served = win.log.join("").match(/page served \S+/g) ?? [];
    assert.ok(served.some((line) => line.includes("/assets/shell-")), `the shell's wrappers were served: ${served}`);
    assert.deepEqual(
      served.filter((line) => line.endsWith(`/assets/${preview[0]}`)),
      [],
    );
  });
});
