// The page from the real keyboard alone, at 1100x720 and 900x620: a Disk
// Cleaner category opened from its chevron, the clean confirmation's modes
// as one radio group, the focus on the shown view's heading whenever the
// focused element leaves, the state a screen reader hears (the open view,
// the chosen chip, the brand read once), a save the data folder refuses, the
// focus kept where a part of a view is replaced in place or busy, and each
// outcome heard from a live region that was there before it.
// Env: BRUMLET_PROGRAM (the test build's program), BRUMLET_ARTIFACTS.
import assert from "node:assert/strict";
import { chmodSync, closeSync, ftruncateSync, mkdirSync, mkdtempSync, openSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Key, Window } from "./webdriver.mjs";
import {
  clickText,
  hourAgo,
  oldFile,
  program,
  resizeWindow,
  saveScreenshot,
  signedInHome,
  signedInLayout,
  signedOutHome,
  standInEnv,
  startStandIn,
  until,
} from "./page.mjs";

const sizes = [
  [1100, 720],
  [900, 620],
];
const shiftTab = [Key.shift, Key.tab];

// An element as a short text: its tag, then its accessible name where the
// page gives one, else its text.
const named = "(f) => f.tagName.toLowerCase() + ' ' + (f.getAttribute('aria-label') ?? f.labels?.[0]?.textContent ?? f.textContent)";
const focusedText = `const f = document.activeElement;
  return !f || f === document.body ? null : (${named})(f);`;

// Presses `stroke` until the focused element is `wanted` (as focusedText
// gives it); fails when it never gets there.
async function pressTo(win, wanted, stroke = Key.tab, most = 40) {
  const passed = [];
  for (let i = 0; i < most; i++) {
    await win.keys(stroke);
    const now = await win.execute(focusedText);
    if (now === wanted) return;
    passed.push(now);
  }
  throw new Error(`the keyboard never reached ${wanted}; it passed ${passed.join(" | ")}`);
}

// Every focus from now on, as focusedText gives it.
const traceFocus = (win) =>
  win.execute(`window.__focusTrail = [];
    if (window.__tracing) return;
    window.__tracing = true;
    document.addEventListener('focusin', (event) => window.__focusTrail.push((${named})(event.target)));`);
const focusTrail = (win) => win.execute("return window.__focusTrail");

// Whether the focused element is a heading that lies inside the window and
// inside the area that scrolls it, where its ring is seen.
const headingSeen = `const f = document.activeElement;
  const r = f.getBoundingClientRect();
  const area = (f.parentElement.closest('.content, .signin-card') ?? document.documentElement).getBoundingClientRect();
  return /^H[1-6]$/.test(f.tagName) && r.top >= Math.max(0, area.top) && r.bottom <= Math.min(innerHeight, area.bottom);`;

const focusOn = (win, selector, text) =>
  until(
    win,
    `const found = [...document.querySelectorAll(arguments[0])].find((n) => n.textContent === arguments[1]);
     if (!found || found.disabled) return false; found.focus(); return document.activeElement === found;`,
    `${text} focused`,
    [selector, text],
  );

// One window's fixtures: a cache with a folder the knowledge base explains
// and a file, and a photos folder with two sets of copies.
function junkAndCopies(home) {
  const cache = join(home, ".cache");
  oldFile(join(cache, "old-report.bin"), 40_000);
  oldFile(join(cache, "thumbnails", "a.png"), 3_000);
  oldFile(join(cache, "thumbnails", "b.png"), 5_000);
  utimesSync(join(cache, "thumbnails"), hourAgo, hourAgo);
  const photos = join(home, "photos");
  for (const [name, byte] of [["a.jpg", 1], ["trip/a.jpg", 1], ["b.png", 2], ["trip/b.png", 2]]) {
    mkdirSync(join(photos, name, ".."), { recursive: true });
    writeFileSync(join(photos, name), Buffer.alloc(4_000, byte));
  }
}

// Setup, not the keyboard's part: every category ticked (a view shown
// again starts from the scan's own choice, which here is none).
const tickAll = (win) =>
  win.execute("for (const box of document.querySelectorAll('.cat-head .check')) if (box.getAttribute('aria-checked') !== 'true') box.click();");

const drop = (win, folder) => win.invoke("test:shell_drop", { uris: [`file://${encodeURI(folder)}`] });

async function junkResults(win) {
  await until(win, clickText(".nav-item", "Disk Cleaner"), "the Disk Cleaner item");
  await until(win, clickText("button", "Scan this device"), "the scan button");
  await until(win, "return document.querySelectorAll('.cat-row').length > 0", "the categories");
}

// The dialog's names, and its options and buttons as the keyboard and a
// screen reader meet them.
const dialogState = `const options = [...document.querySelectorAll('.modal [role="radio"]')];
  const named = (id) => document.getElementById(id)?.textContent ?? null;
  const f = document.activeElement;
  return {
    dialog: named(document.querySelector('.modal[role="dialog"]')?.getAttribute('aria-labelledby')),
    group: named(document.querySelector('.modal [role="radiogroup"]')?.getAttribute('aria-labelledby')),
    choice: {
      focus: f ? f.getAttribute('aria-label') ?? f.textContent : null,
      checked: options.map((o) => o.getAttribute('aria-checked')),
      stops: options.map((o) => o.tabIndex),
      confirm: document.querySelector('.modal-actions button:last-child')?.textContent ?? null,
    },
  };`;

const modes = {
  trash: {
    focus: "Move to Trash or Recycle Bin (recommended). Recoverable until you empty the Trash or Recycle Bin. Space is freed once emptied.",
    checked: ["true", "false"],
    stops: [0, -1],
    confirm: "Move to Trash or Recycle Bin",
  },
  permanent: {
    focus: "Delete permanently. Frees space immediately. This cannot be undone.",
    checked: ["false", "true"],
    stops: [-1, 0],
    confirm: "Delete permanently",
  },
};
const other = { trash: "permanent", permanent: "trash" };

// Opened from Clean with the focus on it: the focus on the chosen option,
// the arrows moving the choice round both ends, Tab over the chosen option,
// Cancel and confirm both ways; Cancel closes it again.
async function walkDialog(win, chosen, width) {
  await tickAll(win);
  await focusOn(win, ".results-bar .btn-primary", "Clean");
  await win.keys(Key.enter);
  await until(win, "return !!document.querySelector('.modal')", "the dialog");
  const opened = await win.execute(dialogState);
  assert.match(String(opened.dialog), /^Clean .+\?$/, `${width}: the dialog is named by its heading`);
  assert.match(String(opened.group), /^\d+ items? selected\. Choose what happens to them:$/, `${width}: the group by the line under it`);
  assert.deepEqual(opened.choice, modes[chosen], `${width}: on opening`);
  await saveScreenshot(win, `keyboard-dialog-${chosen}-${width}.png`);
  for (const [stroke, mode] of [
    [Key.down, other[chosen]],
    [Key.down, chosen],
    [Key.up, other[chosen]],
    [Key.up, chosen],
    [Key.right, other[chosen]],
    [Key.left, chosen],
  ]) {
    await win.keys(stroke);
    assert.deepEqual((await win.execute(dialogState)).choice, modes[mode], `${width}: after an arrow towards ${mode}`);
  }
  const order = async (stroke) => {
    const stops = [];
    for (let i = 0; i < 3; i++) {
      await win.keys(stroke);
      stops.push((await win.execute(dialogState)).choice.focus);
    }
    return stops;
  };
  const { focus, confirm } = modes[chosen];
  assert.deepEqual(await order(Key.tab), ["Cancel", confirm, focus], `${width}: Tab`);
  assert.deepEqual(await order(shiftTab), [confirm, "Cancel", focus], `${width}: Shift+Tab`);
  await win.keys(Key.tab, Key.space);
  await until(win, "return !document.querySelector('.modal')", "the dialog closed");
  assert.equal(await win.execute(focusedText), "button Clean", `${width}: the focus back on Clean`);
}

describe("the Disk Cleaner, the clean dialog and the focus, from the keyboard", () => {
  let win;
  let home;
  before(async () => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    win = await Window.open(program, (scratch) => {
      home = scratch;
      return signedInHome(scratch, junkAndCopies);
    });
    await signedInLayout(win);
    await junkResults(win);
  });
  after(async () => {
    await win?.close();
  });

  test("a category opens and closes with Enter and Space on its chevron; an entry is unticked and its explanation opened", async () => {
    const category = "Application caches";
    const chevron = `document.querySelector('.cat-head [role="button"][aria-label$="entries of ${category}"]')`;
    const row = `const chev = ${chevron};
      const entries = document.getElementById(chev.getAttribute('aria-controls'));
      const box = (label) => document.querySelector('[aria-label="' + label + '"]')?.getAttribute('aria-checked') ?? null;
      return {
        expanded: chev.getAttribute('aria-expanded'),
        label: chev.getAttribute('aria-label'),
        entries: entries ? entries.querySelectorAll('.entry-row').length : 0,
        focused: document.activeElement === chev,
        category: box('Select ${category}'),
        report: box('Select old-report.bin'),
        thumbnails: box('Select thumbnails'),
      };`;
    const open = { expanded: "true", label: `Hide entries of ${category}`, entries: 2, focused: true };
    const closed = { expanded: "false", label: `Show entries of ${category}`, entries: 0, focused: true };
    for (const [width, height] of sizes) {
      await resizeWindow(win, width, height);
      await focusOn(win, ".results-bar button", "Scan again");
      await pressTo(win, `span Show entries of ${category}`);
      await saveScreenshot(win, `keyboard-chevron-${width}.png`);
      for (const [stroke, want] of [
        [Key.enter, open],
        [Key.enter, closed],
        [Key.space, open],
        [Key.space, closed],
        [Key.enter, open],
      ]) {
        await win.keys(stroke);
        const now = await win.execute(row);
        assert.deepEqual(
          { expanded: now.expanded, label: now.label, entries: now.entries, focused: now.focused },
          want,
          `${width}: ${stroke === Key.enter ? "Enter" : "Space"}`,
        );
      }
      // The box beside the chevron takes Space for itself and leaves the row open.
      await win.keys(Key.tab);
      assert.equal(await win.execute(focusedText), `button Select ${category}`);
      await win.keys(Key.space);
      const ticked = await win.execute(row);
      assert.deepEqual([ticked.report, ticked.thumbnails, ticked.category, ticked.expanded], ["true", "true", "true", "true"], `${width}: the category ticked`);
      await pressTo(win, "button Select old-report.bin");
      await win.keys(Key.space);
      const unticked = await win.execute(row);
      assert.deepEqual(
        [unticked.report, unticked.thumbnails, unticked.category, unticked.expanded],
        ["false", "true", "mixed", "true"],
        `${width}: one entry unticked, the other kept`,
      );
      await pressTo(win, "button What is thumbnails?");
      await win.keys(Key.enter);
      await until(win, "return !!document.querySelector('.explain-panel')", "the explanation");
      assert.equal(await win.execute("return document.querySelector('.explain-toggle').getAttribute('aria-expanded')"), "true");
      await saveScreenshot(win, `keyboard-category-${width}.png`);
      // Back as it was, by the keyboard too: the panel shut, nothing
      // ticked, the row closed.
      await win.keys(Key.enter);
      await until(win, "return !document.querySelector('.explain-panel')", "the explanation closed");
      await pressTo(win, "button Select old-report.bin", shiftTab);
      await win.keys(Key.space);
      await pressTo(win, `button Select ${category}`, shiftTab);
      await win.keys(Key.space);
      await pressTo(win, `span Hide entries of ${category}`, shiftTab);
      await win.keys(Key.enter);
      assert.deepEqual(await win.execute(row), { ...closed, category: "false", report: null, thumbnails: null });
    }
  });

  test("the dialog opened with the trash mode: the focus on it, the arrows move the choice, Tab over the choice, Cancel and confirm", async () => {
    for (const [width, height] of sizes) {
      await resizeWindow(win, width, height);
      await walkDialog(win, "trash", width);
    }
  });

  test("a folder dropped under the open dialog: the focus on the new view's heading, the results' once they show", async () => {
    for (const [width, height] of sizes) {
      await resizeWindow(win, width, height);
      await until(win, clickText(".nav-item", "Disk Cleaner"), "the Disk Cleaner item");
      await tickAll(win);
      await focusOn(win, ".results-bar .btn-primary", "Clean");
      await win.keys(Key.enter);
      await until(win, "return !!document.querySelector('.modal')", "the dialog");
      await traceFocus(win);
      assert.deepEqual(await drop(win, join(home, "photos")), { ok: true, value: null });
      await until(win, "return !document.querySelector('.modal') && document.querySelectorAll('.dup-group').length === 2", "the copies found");
      assert.equal(await win.execute(focusedText), "h1 Duplicate Finder", `${width}: the focus on the results' heading`);
      // The launcher's heading first, unless the answer came before the
      // launcher was drawn.
      const trail = await focusTrail(win);
      assert.ok(trail.length > 0 && trail.every((stop) => ["h2 Duplicate Finder", "h1 Duplicate Finder"].includes(stop)), trail.join(" | "));
      await saveScreenshot(win, `keyboard-drop-${width}.png`);
    }
  });

  test("the focus on the new heading after Confirm, after Back to all tools and after a Home card", async () => {
    for (const [width, height] of sizes) {
      await resizeWindow(win, width, height);
      oldFile(join(home, ".cache", `round-${width}.bin`), 10_000);
      // From Home, its Disk Cleaner card: the results' heading the first
      // time (the earlier tests' scan is kept), the launcher's once a clean
      // has gone through.
      await win.execute("document.querySelector('.brand').focus()");
      await win.keys(Key.enter);
      await until(win, "return !!document.querySelector('.home-grid')", "Home");
      await pressTo(win, "button Disk CleanerFind caches, junk files, logs and half-finished downloads.");
      const launcher = width !== sizes[0][0];
      await win.keys(Key.enter);
      await until(win, "return !document.querySelector('.home-grid')", "the Disk Cleaner view");
      assert.equal(await win.execute(focusedText), launcher ? "h2 Disk Cleaner" : "h1 Disk Cleaner", `${width}: after the Home card`);
      if (launcher) {
        await pressTo(win, "button Scan this device");
        await win.keys(Key.enter);
        await until(win, "return !!document.querySelector('.results-bar')", "the results");
        assert.equal(await win.execute(focusedText), "h1 Disk Cleaner", `${width}: after the scan's button went`);
      }
      await tickAll(win);
      await pressTo(win, "button Clean");
      await win.keys(Key.enter);
      await until(win, "return !!document.querySelector('.modal')", "the dialog");
      await win.keys(Key.tab, Key.tab);
      await traceFocus(win);
      await win.keys(Key.enter);
      await until(win, "return !!document.querySelector('.complete')", "the completion view");
      assert.deepEqual(await focusTrail(win), ["h1 Disk Cleaner", "h1 Cleaning complete"], `${width}: after Confirm`);
      assert.equal(await win.execute(focusedText), "h1 Cleaning complete");
      await saveScreenshot(win, `keyboard-completion-${width}.png`);
      await pressTo(win, "button Back to all tools");
      await win.keys(Key.enter);
      await until(win, "return !!document.querySelector('.home-grid')", "Home");
      assert.equal(await win.execute(focusedText), "h1 What would you like to tidy?", `${width}: after Back to all tools`);
    }
  });
});

describe("the permanent mode by default, the state a screen reader hears, and the activity log", () => {
  let win;
  let home;
  before(async () => {
    win = await Window.open(program, (scratch) => {
      home = scratch;
      return signedInHome(scratch, (home) => {
        junkAndCopies(home);
        writeFileSync(
          join(home, ".config", "Brumlet", "settings.json"),
          JSON.stringify({ defaultCleanMode: "permanent", scheduleEnabled: false, intervalHours: 168, thresholdBytes: 1073741824,
            launchAtLogin: false, minimiseToTray: true, telemetryEnabled: false, autoCheckUpdates: false, syncActivity: false, reminders: true }),
        );
        // A log longer and wider than its box on the Settings screen.
        const line = (i) => `2026-12-01T10:00:${String(i).padStart(2, "0")}Z INFO [scan] ${"walked a folder of many parts ".repeat(8)}`;
        writeFileSync(join(home, ".config", "Brumlet", "brumlet.log"), Array.from({ length: 60 }, (_, i) => `${line(i)}\n`).join(""));
        // Two big old files for Large & Old Files, as holes.
        const big = join(home, "big");
        mkdirSync(big);
        const yearAgo = new Date(Date.now() - 400 * 86_400_000);
        for (const [name, mib] of [["film.mp4", 60], ["disk.iso", 70]]) {
          const fd = openSync(join(big, name), "w");
          ftruncateSync(fd, mib * 1024 * 1024);
          closeSync(fd);
          utimesSync(join(big, name), yearAgo, yearAgo);
        }
      });
    });
    await signedInLayout(win);
  });
  after(async () => {
    await win?.close();
  });

  test("the dialog opened with the permanent mode: the focus on it, the arrows move the choice, Tab over the choice, Cancel and confirm", async () => {
    await junkResults(win);
    for (const [width, height] of sizes) {
      await resizeWindow(win, width, height);
      await walkDialog(win, "permanent", width);
    }
  });

  test("aria-current on the open view, the brand read once, aria-pressed following the chosen chip", async () => {
    const current = `return [...document.querySelectorAll('.sidebar button')]
      .filter((b) => b.getAttribute('aria-current') === 'page').map((b) => b.textContent);`;
    for (const [width, height] of sizes) {
      await resizeWindow(win, width, height);
      await win.execute("document.querySelector('.brand').focus()");
      await win.keys(Key.enter);
      await until(win, "return !!document.querySelector('.home-grid')", "Home");
      assert.deepEqual(await win.execute(current), ["Brumlet"], `${width}: Home`);
      for (const view of ["Disk Cleaner", "Duplicate Finder", "Large & Old Files", "App Uninstaller", "Startup Items", "Account", "Settings"]) {
        await win.execute(`[...document.querySelectorAll('.nav-item')].find((b) => b.textContent === arguments[0]).focus()`, [view]);
        await win.keys(Key.enter);
        assert.deepEqual(await win.execute(current), [view], `${width}: ${view}`);
      }
      // The mark is hidden inside the button: its name is the text alone.
      assert.deepEqual(await win.computed(".brand"), { role: "button", label: "Brumlet" }, `${width}: the brand button`);
    }
    // The Home card's view is the launcher; its heading goes when the
    // results come, and the focus follows.
    await win.execute("document.querySelector('.brand').focus()");
    await win.keys(Key.enter);
    await until(win, "return !!document.querySelector('.home-grid')", "Home");
    await pressTo(win, "button Large & Old FilesSurface the biggest things you haven't touched in months.");
    await win.keys(Key.enter);
    await until(win, "return !!document.querySelector('.tool-card')", "the launcher");
    assert.equal(await win.execute(focusedText), "h2 Large & Old Files");
    assert.deepEqual(await drop(win, join(home, "big")), { ok: true, value: null });
    await until(win, "return document.querySelectorAll('.file-row').length === 2", "the two big files");
    assert.equal(await win.execute(focusedText), "h1 Large & Old Files");
    const chips = `return [...document.querySelectorAll('.filter-row .chip')].map((c) => c.textContent + ' ' + c.getAttribute('aria-pressed'));`;
    for (const [width, height] of sizes) {
      await resizeWindow(win, width, height);
      await focusOn(win, ".results-bar button", "Scan another folder");
      const all = ["All (2)", "Untouched 6+ months", "Video", "Archives & images"];
      for (const [chip, way, stroke] of [
        ["Video", Key.tab, Key.space],
        ["Untouched 6+ months", shiftTab, Key.enter],
        ["Archives & images", Key.tab, Key.space],
        ["All (2)", shiftTab, Key.enter],
      ]) {
        await pressTo(win, `button ${chip}`, way);
        await win.keys(stroke);
        assert.deepEqual(await win.execute(chips), all.map((c) => `${c} ${c === chip}`), `${width}: ${chip}`);
        if (chip === "Video") await saveScreenshot(win, `keyboard-chips-${width}.png`);
      }
    }
  });

  test("the activity log's box takes the focus between Hide and Copy, and the arrow keys scroll it both ways", async () => {
    const box = "const p = document.querySelector('.log-view'); return { top: p.scrollTop, left: p.scrollLeft, focused: document.activeElement === p };";
    for (const [width, height] of sizes) {
      await resizeWindow(win, width, height);
      await until(win, clickText(".nav-item", "Settings"), "the Settings item");
      await focusOn(win, ".settings-group button", "Show");
      await win.keys(Key.enter);
      await until(win, "return !!document.querySelector('.log-view')", "the log");
      await win.keys(Key.tab);
      assert.deepEqual(await win.execute(box), { top: 0, left: 0, focused: true }, `${width}: the box after Hide`);
      assert.deepEqual(await win.computed(".log-view"), { role: "region", label: "Activity log" });
      // One key at a time: a scroll still moving takes no second key.
      await win.keys(Key.down);
      await until(win, `const b = (() => { ${box} })(); return b.top > 0 && b.left === 0 && b.focused;`, `${width}: the box scrolled down`);
      await win.keys(Key.right);
      await until(win, `const b = (() => { ${box} })(); return b.top > 0 && b.left > 0 && b.focused;`, `${width}: the box scrolled right`);
      await saveScreenshot(win, `keyboard-log-${width}.png`);
      await win.keys(Key.tab);
      assert.equal(await win.execute(focusedText), "button Copy");
      await pressTo(win, "button Hide", shiftTab);
      await win.keys(Key.enter);
      await until(win, "return !document.querySelector('.log-view')", "the log hidden");
    }
  });
});

describe("a save the data folder refuses", () => {
  let wrapper;
  let win;
  let data;
  before(async () => {
    // The window as the user's own program: root keeps its uid, loses the
    // right to write past permissions.
    wrapper = mkdtempSync(join(tmpdir(), "brumlet-keyboard."));
    writeFileSync(
      join(wrapper, "brumlet"),
      `#!/bin/sh\nexec setpriv --bounding-set -dac_override,-dac_read_search -- ${JSON.stringify(program)} "$@"\n`,
    );
    chmodSync(join(wrapper, "brumlet"), 0o755);
    win = await Window.open(join(wrapper, "brumlet"), (scratch) => {
      data = join(scratch, ".config", "Brumlet");
      return signedInHome(scratch);
    });
    await signedInLayout(win);
  });
  after(async () => {
    if (data) chmodSync(data, 0o700);
    await win?.close();
    if (wrapper) rmSync(wrapper, { recursive: true, force: true });
  });

  test("the switch's new value is not kept: the bar says so, then the switch shows the stored value; each failure says so anew, and a save that completes takes the line away", async () => {
    const switched = "return document.querySelector('[aria-label=\"Send me reminders\"]').getAttribute('aria-checked')";
    const bar = `return {
      alert: document.querySelector('.results-bar .warn-note[role="alert"]')?.textContent ?? null,
      saved: document.querySelector('.results-bar .selected-note')?.textContent ?? null,
    };`;
    const refused = "That did not finish: io error: Permission denied (os error 13)";
    for (const [width, height] of sizes) {
      await resizeWindow(win, width, height);
      // Shown afresh: no line from an earlier save.
      await until(win, "document.querySelector('.brand').click(); return !!document.querySelector('.home-grid')", "Home");
      await until(win, clickText(".nav-item", "Settings"), "the Settings item");
      await until(win, "return !!document.querySelector('.settings-group')", "the settings rows");
      assert.deepEqual(await win.execute(bar), { alert: null, saved: null });
      await win.execute(watchSpoken);
      chmodSync(data, 0o500);
      const stored = await win.execute(switched);
      await win.execute("document.querySelector('[aria-label=\"Send me reminders\"]').focus()");
      for (let failures = 1; failures <= 2; failures++) {
        await win.keys(Key.space);
        await until(win, "return window.__spoken.length === arguments[0]", `failure ${failures} said`, [failures]);
        assert.deepEqual(await win.execute(bar), { alert: refused, saved: null }, `${width}: failure ${failures}`);
        await until(win, `return (() => { ${switched} })() === arguments[0]`, "the stored value", [stored]);
      }
      assert.deepEqual(await spoken(win), [refused, refused], `${width}: each failure said`);
      await win.execute("document.querySelector('.content').scrollTop = 0");
      await saveScreenshot(win, `keyboard-save-failed-${width}.png`);
      chmodSync(data, 0o700);
      await win.keys(Key.space);
      assert.deepEqual(await until(win, `const b = (() => { ${bar} })(); return b.saved !== null && b;`, "Saved"), { alert: null, saved: "Saved" });
      assert.notEqual(await win.execute(switched), stored, `${width}: the save kept the new value`);
    }
  });
});

describe("signing out, and the sign-in card's steps, from the keyboard", () => {
  let win;
  before(async () => {
    win = await Window.open(program, (scratch) => signedInHome(scratch));
    await signedInLayout(win);
  });
  after(async () => {
    await win?.close();
  });

  test("the focus on the sign-in screen's heading after Sign out, and whenever the card's button goes with its step", async () => {
    await until(win, clickText(".nav-item", "Settings"), "the Settings item");
    await focusOn(win, ".settings-group button", "Sign out");
    await win.keys(Key.enter);
    await until(win, "return !!document.querySelector('.signin-card')", "the sign-in screen");
    assert.equal(await win.execute(focusedText), "h1 Brumlet", "after Sign out");
    // Offline, each start fails: the step's button goes, and "Try again" comes.
    for (const [[width, height], button] of [
      [sizes[0], "Continue in your browser"],
      [sizes[1], "Try again"],
    ]) {
      await resizeWindow(win, width, height);
      await pressTo(win, `button ${button}`);
      await win.execute(watchSpoken);
      await win.keys(Key.enter);
      await until(win, "return window.__spoken.length > 0 && !!document.querySelector('.signin-error')", "the failed start said");
      assert.equal(await win.execute(focusedText), "h1 Brumlet", `${width}: after ${button}`);
      await saveScreenshot(win, `keyboard-signin-${width}.png`);
    }
  });
});

// What a screen reader is told of the page's outcomes: the whole text of a
// live region (role "alert" or "status", or an aria-live other than "off")
// each time text is added to it, counted only when the region was on the
// page before that change. A region put on the page together with its text
// is often not read at all.
// A whole settings record (the shell refuses a part of one) with no quiet
// update check: the tests press the update buttons themselves.
const noQuietCheck = JSON.stringify({ scheduleEnabled: false, intervalHours: 168, thresholdBytes: 2147483648, launchAtLogin: false, minimiseToTray: true,
  defaultCleanMode: "trash", telemetryEnabled: true, autoCheckUpdates: false, syncActivity: false, reminders: true });

const watchSpoken = `window.__spoken = [];
  if (window.__speechWatch) return;
  const region = (node) => {
    for (let at = node.nodeType === 1 ? node : node.parentElement; at; at = at.parentElement) {
      const live = at.getAttribute('aria-live');
      if (live === 'off') return null;
      if (live || ['alert', 'status'].includes(at.getAttribute('role'))) return at;
    }
    return null;
  };
  const present = () => new Set([...document.querySelectorAll('[aria-live], [role="alert"], [role="status"]')]);
  let known = present();
  window.__speechWatch = new MutationObserver((records) => {
    const told = new Set();
    for (const record of records) {
      if (record.type === 'childList' && record.addedNodes.length === 0) continue;
      const found = region(record.target);
      if (found && known.has(found)) told.add(found);
    }
    for (const found of told) if (found.textContent.trim() !== '') window.__spoken.push(found.textContent);
    known = present();
  });
  window.__speechWatch.observe(document.body, { subtree: true, childList: true, characterData: true });`;
const spoken = (win) => win.execute("return window.__spoken");

// The element an id attribute of the focused element names: its role and text.
const focusedNames = (attribute) => `const f = document.activeElement;
  const named = document.getElementById(f?.getAttribute(${JSON.stringify(attribute)}) ?? '');
  return named ? named.getAttribute('role') + ' ' + named.textContent : null;`;

// Types each character on the real keyboard.
const typeKeys = (win, text) => win.keys(...text);

describe("sign-in from the keyboard: a wrong code heard each time, and the update line keeping the focus", () => {
  const email = "e2e-keys@brumlet.test";
  let standIn;
  let win;
  before(async () => {
    standIn = startStandIn();
    const env = await standInEnv(await standIn.base());
    win = await Window.open(program, (scratch) => {
      mkdirSync(join(scratch, ".config", "Brumlet"), { recursive: true, mode: 0o700 });
      writeFileSync(join(scratch, ".config", "Brumlet", "settings.json"), noQuietCheck);
      return signedOutHome(scratch, env);
    });
    await until(win, "return !!document.querySelector('.signin-card')", "the sign-in screen");
  });
  after(async () => {
    await win?.close();
    standIn?.stop();
  });

  test("each refused code is said by the alert that was there before it, the same text again too; the field is marked invalid and described by it", async () => {
    // The stand-in allows five tries; then the code is gone, and each
    // further try gets the same answer.
    const answers = [
      "That code is not right. 4 attempts left.",
      "That code is not right. 3 attempts left.",
      "That code is not right. 2 attempts left.",
      "That code is not right. One attempt left.",
      "Too many wrong attempts. Ask for a new code.",
      "That code has expired. Ask for a new one.",
      "That code has expired. Ask for a new one.",
    ];
    const field = `const field = document.querySelector('.signin-code-input');
      return { invalid: field.getAttribute('aria-invalid'), focused: document.activeElement === field };`;
    for (const [[width, height], back] of [
      [sizes[0], "Email me a code instead"],
      [sizes[1], "Use a different address"],
    ]) {
      await resizeWindow(win, width, height);
      const seen = standIn.codesFor(email);
      await pressTo(win, `button ${back}`);
      await win.keys(Key.enter);
      await until(win, "return document.activeElement?.id === 'signin-email'", "the e-mail field focused");
      await typeKeys(win, email);
      await win.keys(Key.enter);
      const code = await standIn.code(email, seen);
      await until(win, "return document.activeElement?.classList.contains('signin-code-input')", "the code field focused");
      const wrong = [...code].map((digit) => String((Number(digit) + 1) % 10)).join("");
      assert.deepEqual(await win.execute(field), { invalid: null, focused: true }, `${width}: a fresh code field`);
      await win.execute("window.__codeAlert = document.querySelector('.signin-form [role=\"alert\"]')");
      await win.execute(watchSpoken);
      for (const [at, answer] of answers.entries()) {
        await typeKeys(win, wrong);
        await win.keys(Key.enter);
        // Refused: the field is emptied and the line shows the answer.
        await until(
          win,
          "return document.querySelector('.signin-code-input').value === '' && document.querySelector('.signin-error')?.textContent === arguments[0]",
          `refusal ${at + 1}`,
          [answer],
        );
        assert.deepEqual(await spoken(win), answers.slice(0, at + 1), `${width}: refusal ${at + 1} said`);
        assert.deepEqual(await win.execute(field), { invalid: "true", focused: true }, `${width}: refusal ${at + 1}`);
        assert.equal(await win.execute(focusedNames("aria-describedby")), `alert ${answer}`, `${width}: the field described by the alert`);
        assert.equal(await win.execute("return document.querySelector('.signin-error') === window.__codeAlert"), true, `${width}: the alert that was there before`);
      }
      await saveScreenshot(win, `keyboard-wrong-code-${width}.png`);
    }
  });

  test("Check for updates and Check again keep the focus on the line's button, and the answer is said each time", async () => {
    const answer = "Couldn’t check for updates just now.";
    await win.execute(watchSpoken);
    for (const [[width, height], button] of [
      [sizes[0], "Check for updates"],
      [sizes[1], "Check again"],
    ]) {
      await resizeWindow(win, width, height);
      await pressTo(win, `button ${button}`);
      await win.keys(Key.enter);
      await until(win, "return document.querySelector('.signin-escape').textContent.startsWith(arguments[0])", "the answer", [answer]);
      assert.equal(await win.execute(focusedText), "button Check again", `${width}: after ${button}`);
      await saveScreenshot(win, `keyboard-signin-update-${width}.png`);
    }
    assert.deepEqual(await spoken(win), [answer, answer]);
  });
});

describe("parts of a view replaced in place, from the keyboard: the focus on what replaced them, and their outcomes heard", () => {
  let standIn;
  let win;
  before(async () => {
    // Flags reach the stand-in, which takes them without a sign-in; the
    // identity service stays unreachable, so the session stays offline.
    standIn = startStandIn();
    const base = await standIn.base();
    win = await Window.open(program, async (scratch) => ({
      ...(await signedInHome(scratch, (home) => {
        junkAndCopies(home);
        const data = join(home, ".config", "Brumlet");
        writeFileSync(join(data, "settings.json"), noQuietCheck);
        writeFileSync(
          join(data, "lifetime.json"),
          JSON.stringify({ freedBytes: 5_000_000, binnedBytes: 0, cleans: 2, since: "2026-01-02T03:04:05Z", last: "2026-01-03T03:04:05Z", fromLog: false }),
        );
      })),
      BRUMLET_FUNCTIONS_BASE: base,
    }));
    await signedInLayout(win);
  });
  after(async () => {
    await win?.close();
    standIn?.stop();
  });

  const thanks = "span Thanks. We will check this entry against its source.";
  const firstReason = "input What it says this is";
  const failedSend = "That did not send. Check your connection and try again.";

  // The thumbnails folder's explanation opened from the keyboard, its panel
  // fresh (one left open is closed first, as setup).
  async function openExplanation(width) {
    await until(win, "return document.querySelectorAll('.cat-row').length > 0", "the categories");
    await win.execute("document.querySelector('.explain-toggle.open')?.click()");
    await focusOn(win, ".results-bar button", "Scan again");
    if (!(await win.execute("return !!document.querySelector('.cat-entries')"))) {
      await pressTo(win, "span Show entries of Application caches");
      await win.keys(Key.enter);
    }
    await pressTo(win, "button What is thumbnails?");
    await win.keys(Key.enter);
    await until(win, "return !!document.querySelector('.explain-panel')", `${width}: the explanation`);
  }

  // Opens the explanation and its "Wrong?" form from the keyboard.
  async function openWrongForm(width) {
    await openExplanation(width);
    await pressTo(win, "button Wrong?");
    await win.keys(Key.enter);
    await until(win, "return !!document.querySelector('.explain-flag')", "the form");
  }

  test("Wrong? opens the form on its first reason, Cancel goes back to Wrong?, a sent report to the thanks line", async () => {
    await junkResults(win);
    for (const [width, height] of sizes) {
      await resizeWindow(win, width, height);
      await openWrongForm(width);
      assert.equal(await win.execute(focusedText), firstReason, `${width}: the form opened`);
      await saveScreenshot(win, `keyboard-wrong-form-${width}.png`);
      await pressTo(win, "button Cancel");
      await win.keys(Key.enter);
      await until(win, "return !document.querySelector('.explain-flag')", "the form closed");
      assert.equal(await win.execute(focusedText), "button Wrong?", `${width}: after Cancel`);
      await win.keys(Key.enter);
      await until(win, "return !!document.querySelector('.explain-flag')", "the form again");
      assert.equal(await win.execute(focusedText), firstReason, `${width}: the form opened again`);
      await win.keys(Key.space);
      await pressTo(win, "button Send");
      await win.keys(Key.enter);
      await until(win, "return !!document.querySelector('.explain-thanks')", "the thanks");
      assert.equal(await win.execute(focusedText), thanks, `${width}: after Send`);
    }
  });

  test("a send that fails keeps the focus on Send, which the alert describes, and the alert says each failure", async () => {
    standIn.stop();
    standIn = null;
    for (const [width, height] of sizes) {
      await resizeWindow(win, width, height);
      await openWrongForm(width);
      await win.keys(Key.space);
      await pressTo(win, "button Send");
      await win.execute(watchSpoken);
      for (const failures of [1, 2]) {
        await win.keys(Key.enter);
        await until(win, "return window.__spoken.length === arguments[0]", `failure ${failures} said`, [failures]);
        assert.equal(await win.execute(focusedText), "button Send", `${width}: after failure ${failures}`);
        assert.equal(await win.execute(focusedNames("aria-describedby")), `alert ${failedSend}`, `${width}: Send described by the alert`);
      }
      assert.deepEqual(await spoken(win), [failedSend, failedSend], `${width}: each failure said`);
      await saveScreenshot(win, `keyboard-wrong-failed-${width}.png`);
    }
  });

  test("Keep a record on your account too: the Settings row centred and outlined, the focus on its switch, never on the heading", async () => {
    const row = `const row = document.getElementById('sync-activity');
      const r = row.getBoundingClientRect();
      const view = document.querySelector('.content').getBoundingClientRect();
      return { outlined: row.classList.contains('setting-row-focus'), inside: r.top >= view.top && r.bottom <= view.bottom };`;
    for (const [width, height] of sizes) {
      await resizeWindow(win, width, height);
      await win.execute("document.querySelector('.brand').focus()");
      await win.keys(Key.enter);
      await until(win, "return !!document.querySelector('.home-lifetime .linklike')", "the lifetime panel's link");
      await pressTo(win, "button Keep a record on your account too");
      await traceFocus(win);
      await win.keys(Key.enter);
      await until(win, "return !!document.getElementById('sync-activity')", "the Settings rows");
      assert.equal(await win.execute(focusedText), "button Sync activity to my account", `${width}: the focus on the switch`);
      assert.deepEqual(await win.execute(row), { outlined: true, inside: true }, `${width}: the row`);
      assert.deepEqual(await focusTrail(win), ["button Sync activity to my account"], `${width}: the focus's way there`);
      await saveScreenshot(win, `keyboard-keep-record-${width}.png`);
    }
  });

  test("Check now keeps the focus while it checks, and the row says each answer", async () => {
    const answer = "Could not check for updatesThe update address is not an https address.";
    await until(win, clickText(".nav-item", "Settings"), "the Settings item");
    await until(win, "return !!document.querySelector('.settings-group')", "the settings rows");
    for (const [width, height] of sizes) {
      await resizeWindow(win, width, height);
      await focusOn(win, ".settings-group button", "Open help");
      await pressTo(win, "button Check now", shiftTab);
      await win.execute(watchSpoken);
      await win.keys(Key.enter);
      await until(win, "return window.__spoken.length > 0", "the answer said");
      assert.deepEqual(await spoken(win), [answer], `${width}: said`);
      assert.equal(await win.execute(focusedText), "button Check now", `${width}: after the check`);
      await saveScreenshot(win, `keyboard-check-now-${width}.png`);
    }
  });

  test("Remove keeps the focus and opens its question under it, Cancel goes back to Remove, Yes to the line that says what was done", async () => {
    const remove = `const b = [...document.querySelectorAll('.settings-group button')].find((n) => n.textContent === 'Remove');
      const block = document.getElementById(b.getAttribute('aria-controls') ?? '');
      return { expanded: b.getAttribute('aria-expanded'), question: block?.textContent.startsWith('This cannot be undone') ?? false };`;
    await win.execute(watchSpoken);
    for (const [width, height] of sizes) {
      await resizeWindow(win, width, height);
      await focusOn(win, ".settings-group button", "Show");
      await pressTo(win, "button Remove", shiftTab);
      await win.keys(Key.enter);
      assert.equal(await win.execute(focusedText), "button Remove", `${width}: the question opened`);
      assert.deepEqual(await win.execute(remove), { expanded: "true", question: true }, `${width}: Remove names the question`);
      await win.keys(Key.tab);
      assert.equal(await win.execute(focusedText), "button Yes, remove it", `${width}: the next Tab`);
      await win.keys(Key.tab, Key.enter);
      assert.equal(await win.execute(focusedText), "button Remove", `${width}: after Cancel`);
      assert.deepEqual(await win.execute(remove), { expanded: "false", question: false }, `${width}: the question closed`);
      await win.keys(Key.enter, Key.tab);
      const before = (await spoken(win)).length;
      await win.keys(Key.enter);
      await until(win, "return window.__spoken.some((t) => t.includes('Settings and sign-in removed.'))", "the removal's result");
      const said = (await spoken(win)).slice(before);
      assert.equal(said[0], "Putting things back…", `${width}: the first line said`);
      assert.match(said.at(-1), /^(Put back \d+ startup items?: .+\. |There were no startup items to put back\. )Settings and sign-in removed\. /, `${width}: the result said`);
      assert.equal(await win.execute("const f = document.activeElement; return f.getAttribute('role') + ' ' + f.textContent"), `status ${said.at(-1)}`, `${width}: the focus on the line`);
      await win.execute("window.__spoken.length = 0");
      await saveScreenshot(win, `keyboard-remove-${width}.png`);
    }
  });
});

describe("a heading the focus goes to is brought into sight", () => {
  const email = "e2e-devices@brumlet.test";
  let standIn;
  let win;
  // Another computer signed in to the same account, by the stand-in's own
  // sign-in steps.
  async function otherDevice(base, id, name) {
    const post = async (path, body) => {
      const answer = await fetch(`${base}${path}`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
      assert.ok(answer.ok, `${path}: ${answer.status}`);
    };
    await post("/startDeviceAuth", { deviceCode: `pair-${id}`, deviceSecretHash: "0", deviceId: id, deviceName: name });
    const seen = standIn.codesFor(email);
    await post("/requestSignInEmail", { email, deviceCode: `pair-${id}` });
    await post("/verifySignInCode", { email, code: await standIn.code(email, seen), deviceId: id, deviceName: name });
  }
  before(async () => {
    standIn = startStandIn();
    const base = await standIn.base();
    win = await Window.open(program, { ...(await standInEnv(base)), HOSTNAME: "e2e-host" });
    await until(win, "return !!document.querySelector('.signin-card')", "the sign-in screen");
    const started = await win.invoke("start_sign_in", { openBrowser: false });
    assert.equal(started.ok, true, JSON.stringify(started));
    const seen = standIn.codesFor(email);
    assert.equal((await win.invoke("request_email_code", { email, marketingSimilar: false, marketingBroader: false })).ok, true);
    assert.equal((await win.invoke("submit_email_code", { email, code: await standIn.code(email, seen) })).ok, true);
    for (const [id, name] of [["other-1", "Other laptop"], ["other-2", "Other desktop"]]) await otherDevice(base, id, name);
    await win.reload();
    await signedInLayout(win);
  });
  after(async () => {
    await win?.close();
    standIn?.stop();
  });

  test("a device signed out from far down the Account screen: the focus on its heading, in sight", async () => {
    const row = (name) => `[...document.querySelectorAll('.account-list .setting-row')].find((r) => r.querySelector('b').firstChild.textContent === ${JSON.stringify(name)})`;
    for (const [[width, height], device] of [
      [sizes[0], "Other laptop"],
      [sizes[1], "Other desktop"],
    ]) {
      await resizeWindow(win, width, height);
      await until(win, clickText(".nav-item", "Account"), "the Account item");
      await until(win, `return !!${row(device)}?.querySelector('button')`, `${device} listed`);
      // Read down to the end of the screen, where the device's button is.
      await win.execute(`document.querySelector('.content').scrollTop = 1e6; ${row(device)}.querySelector('button').focus({ preventScroll: true });`);
      await win.keys(Key.enter);
      await until(win, `return !!${row(device)}?.querySelector('.badge')`, `${device} signed out`);
      assert.equal(await win.execute(focusedText), "h1 Account", `${width}: after the device's Sign out`);
      assert.equal(await win.execute(headingSeen), true, `${width}: the heading in sight`);
      await saveScreenshot(win, `keyboard-device-heading-${width}.png`);
    }
  });
});
