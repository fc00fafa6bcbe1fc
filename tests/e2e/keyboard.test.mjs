// The page from the real keyboard alone, at 1100x720 and 900x620: a Disk
// Cleaner category opened from its chevron, the clean confirmation's modes
// as one radio group, the focus on the shown view's heading whenever the
// focused element leaves, the state a screen reader hears (the open view,
// the chosen chip, the brand read once), and a save the data folder refuses.
// Env: BRUMLET_PROGRAM (the test build's program), BRUMLET_ARTIFACTS.
import assert from "node:assert/strict";
import { chmodSync, closeSync, ftruncateSync, mkdirSync, mkdtempSync, openSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Key, Window } from "./webdriver.mjs";
import { clickText, hourAgo, oldFile, program, resizeWindow, saveScreenshot, signedInHome, signedInLayout, until } from "./page.mjs";

const sizes = [
  [1100, 720],
  [900, 620],
];
const shiftTab = [Key.shift, Key.tab];

// An element as a short text: its tag, then its accessible name where the
// page gives one, else its text.
const named = "(f) => f.tagName.toLowerCase() + ' ' + (f.getAttribute('aria-label') ?? f.textContent)";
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
    // A screen reader reads an alert line when it is put on the page.
    const watchAlerts = `window.__alerts = [];
      if (window.__alertWatch) return;
      window.__alertWatch = new MutationObserver((records) => {
        for (const record of records)
          for (const node of record.addedNodes)
            if (node.nodeType === 1 && node.matches('[role="alert"]')) window.__alerts.push(node.textContent);
      });
      window.__alertWatch.observe(document.querySelector('.content'), { childList: true, subtree: true });`;
    for (const [width, height] of sizes) {
      await resizeWindow(win, width, height);
      // Shown afresh: no line from an earlier save.
      await until(win, "document.querySelector('.brand').click(); return !!document.querySelector('.home-grid')", "Home");
      await until(win, clickText(".nav-item", "Settings"), "the Settings item");
      await until(win, "return !!document.querySelector('.settings-group')", "the settings rows");
      assert.deepEqual(await win.execute(bar), { alert: null, saved: null });
      await win.execute(watchAlerts);
      chmodSync(data, 0o500);
      const stored = await win.execute(switched);
      await win.execute("document.querySelector('[aria-label=\"Send me reminders\"]').focus()");
      for (let failures = 1; failures <= 2; failures++) {
        await win.keys(Key.space);
        await until(win, "return window.__alerts.length === arguments[0]", `the line of failure ${failures}`, [failures]);
        assert.deepEqual(await win.execute(bar), { alert: refused, saved: null }, `${width}: failure ${failures}`);
        await until(win, `return (() => { ${switched} })() === arguments[0]`, "the stored value", [stored]);
      }
      assert.deepEqual(await win.execute("return window.__alerts"), [refused, refused], `${width}: each failure put up its line`);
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
      await win.execute("window.__lastError = document.querySelector('.signin-error')");
      await win.keys(Key.enter);
      await until(win, "const e = document.querySelector('.signin-error'); return !!e && e !== window.__lastError", "the failed start");
      assert.equal(await win.execute(focusedText), "h1 Brumlet", `${width}: after ${button}`);
      await saveScreenshot(win, `keyboard-signin-${width}.png`);
    }
  });
});
