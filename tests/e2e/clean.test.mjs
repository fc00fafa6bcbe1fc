// A signed-in window, offline: a junk scan and a trash clean through the
// page end in the completion view with the files in the home's trash; the
// confirmation keeps the real keyboard inside it; a scan stopped from the
// page shows no results.
// Env: BRUMLET_PROGRAM (the test build's program), BRUMLET_ARTIFACTS.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { Key, Window } from "./webdriver.mjs";
import { clickText, hourAgo, oldFile, program, resizeWindow, saveScreenshot, signedInHome, signedInLayout, until } from "./page.mjs";

describe("junk scan and clean in the real window", () => {
  let win;
  let home;
  before(async () => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    win = await Window.open(program, (scratch) => {
      home = scratch;
      return signedInHome(scratch, (home) => {
        const cache = join(home, ".cache");
        oldFile(join(cache, "old-report.bin"), 40_000);
        oldFile(join(cache, "thumbs", "a.png"), 3_000);
        oldFile(join(cache, "thumbs", "b.png"), 5_000);
        utimesSync(join(cache, "thumbs"), hourAgo, hourAgo);
      });
    });
    await signedInLayout(win);
  });
  after(async () => {
    await win?.close();
  });

  test("signed in offline: the sidebar shows the session's address", async () => {
    assert.equal(await win.execute("return document.querySelector('.sidebar-email')?.textContent"), "e2e@brumlet.test");
  });

  test("a junk scan, then a trash clean of two items, ends in the completion view", async () => {
    await until(win, clickText(".nav-item", "Disk Cleaner"), "the Disk Cleaner item");
    await until(win, clickText("button", "Scan this device"), "the scan button");
    await until(win, "return !!document.querySelector('.results-bar')", "the results");
    const cache = join(home, ".cache");
    const targets = [join(cache, "old-report.bin"), join(cache, "thumbs")];
    // Open every category, then leave exactly the two targets ticked.
    const picked = await win.execute(
      `for (const head of document.querySelectorAll('.cat-head')) if (!head.querySelector('.chev.open')) head.click();
       const found = [];
       for (const row of document.querySelectorAll('.entry-row')) {
         const want = arguments[0].includes(row.title);
         if (want) found.push(row.title);
         const box = row.querySelector('.check');
         if ((box.getAttribute('aria-checked') === 'true') !== want) box.click();
       }
       return found.sort();`,
      [targets],
    );
    assert.deepEqual(picked, [...targets].sort());
    await until(win, clickText(".results-bar .btn-primary", "Clean"), "the Clean button");
    await until(win, "return !!document.querySelector('.modal')", "the dialog");
    await until(win, clickText(".modal-actions button", "Move to Trash or Recycle Bin"), "the trash button");
    await until(win, "return !!document.querySelector('.complete')", "the completion view");
    const shown = await win.execute(`return [...document.querySelectorAll('.complete h1, .complete p')].map((n) => n.textContent);`);
    assert.equal(shown[0], "Cleaning complete");
    assert.ok(shown.includes("2 files moved"), shown.join(" | "));
    assert.ok(shown.includes("Space is reclaimed once you empty the Trash or Recycle Bin."), shown.join(" | "));
    await saveScreenshot(win, "e2e-completion.png");

    const trash = join(home, ".local", "share", "Trash");
    for (const name of ["old-report.bin", "thumbs"]) {
      assert.ok(existsSync(join(trash, "files", name)), `${name} in the trash`);
      assert.ok(existsSync(join(trash, "info", `${name}.trashinfo`)), `${name}'s trash info`);
      assert.ok(!existsSync(join(cache, name)), `${name} left the cache`);
    }
    assert.ok(existsSync(join(trash, "files", "thumbs", "b.png")));
  });
});

describe("the clean confirmation holds the real keyboard", () => {
  let win;
  let home;
  before(async () => {
    win = await Window.open(program, (scratch) => {
      home = scratch;
      return signedInHome(scratch, (home) => {
        const cache = join(home, ".cache");
        for (const name of ["a.bin", "b.bin", "c.bin"]) oldFile(join(cache, "pile", name), 20_000);
        oldFile(join(cache, "report.bin"), 30_000);
        utimesSync(join(cache, "pile"), hourAgo, hourAgo);
      });
    });
    await signedInLayout(win);
  });
  after(async () => {
    await win?.close();
  });

  // Where the focus is, and what the keyboard could have changed: the
  // dialog's count line and every box of the list behind it.
  const seen = `const focus = document.activeElement;
    return {
      inDialog: !!focus?.closest('.modal'),
      focus: focus ? focus.tagName.toLowerCase() + ' ' + focus.textContent : null,
      sub: document.querySelector('.modal .sub')?.textContent ?? null,
      boxes: [...document.querySelectorAll('.content .check')].map((box) => box.getAttribute('aria-checked')),
      mode: document.querySelector('.modal .mode-option.active b')?.textContent ?? null,
    };`;
  // The focus after each stroke, each of which must leave it in the dialog.
  async function walk(strokes) {
    const stops = [];
    for (const stroke of strokes) {
      await win.keys(stroke);
      const now = await win.execute(seen);
      stops.push(now.inDialog ? "dialog" : now.focus);
    }
    return stops;
  }

  test("at 1100x720 and 900x620: the focus inside on opening and through Tab and Shift+Tab, Space changes nothing behind, Cancel gives it back to Clean, Confirm to the heading", async () => {
    await until(win, clickText(".nav-item", "Disk Cleaner"), "the Disk Cleaner item");
    await until(win, clickText("button", "Scan this device"), "the scan button");
    await until(win, "return !!document.querySelector('.results-bar')", "the results");
    // Every category open and every entry ticked, so that the list behind
    // has boxes a stray Space would untick.
    await win.execute(
      `for (const head of document.querySelectorAll('.cat-head')) if (!head.querySelector('.chev.open')) head.click();
       for (const box of document.querySelectorAll('.entry-row .check')) if (box.getAttribute('aria-checked') !== 'true') box.click();`,
    );
    const clean = "return [...document.querySelectorAll('.results-bar .btn-primary')].find((b) => b.textContent === 'Clean')";
    await until(win, `const b = (() => { ${clean} })(); if (!b || b.disabled) return false; b.focus(); return document.activeElement === b;`, "the Clean button focused");
    for (const [width, height] of [
      [1100, 720],
      [900, 620],
    ]) {
      if (width !== 1100) await resizeWindow(win, width, height);
      await win.keys(Key.enter);
      await until(win, "return !!document.querySelector('.modal')", "the dialog");
      const opened = await win.execute(seen);
      assert.match(String(opened.focus), /^button Move to Trash or Recycle Bin \(recommended\)/, `${width}: the first control has the focus`);
      const tabs = Array(10).fill(Key.tab);
      const back = Array(10).fill([Key.shift, Key.tab]);
      assert.deepEqual(await walk([...tabs, ...back]), Array(20).fill("dialog"), `${width}: ten Tabs and ten Shift+Tabs`);
      // Space on each control but the two that close it, there and back:
      // the modes are one Tab stop, whose arrows move the choice.
      assert.deepEqual(await walk([Key.space, Key.down, Key.space, Key.up, Key.space]), Array(5).fill("dialog"));
      const after = await win.execute(seen);
      assert.deepEqual([after.sub, after.boxes, after.mode], [opened.sub, opened.boxes, opened.mode], `${width}: the count line, the boxes and the mode`);
      assert.ok(opened.boxes.filter((box) => box === "true").length >= 3, opened.boxes.join(","));
      // The page behind is inert: not even a script can focus a box there.
      assert.equal(await win.execute("document.querySelector('.content .check').focus(); return !!document.activeElement?.closest('.modal');"), true);
      await saveScreenshot(win, `e2e-clean-dialog-${width}.png`);
      if (width === 1100) {
        // Tab to Cancel; the dialog goes and the focus is on Clean again.
        await win.keys(Key.tab, Key.space);
        await until(win, "return !document.querySelector('.modal')", "the dialog closed");
        assert.equal(await win.execute(`return document.activeElement === (() => { ${clean} })()`), true, "the focus back on Clean");
      }
    }
    // Confirm takes the Clean button away with the clean's progress: the
    // focus goes to the view's heading, then to the completion view's.
    await win.execute(
      `window.__focusTrail = [];
       document.addEventListener('focusin', (event) => window.__focusTrail.push(event.target.tagName.toLowerCase() + ' ' + event.target.textContent));`,
    );
    await win.keys([Key.shift, Key.tab]);
    assert.equal((await win.execute(seen)).focus, "button Move to Trash or Recycle Bin");
    await win.keys(Key.enter);
    await until(win, "return !!document.querySelector('.complete')", "the completion view");
    const trail = await win.execute("return window.__focusTrail");
    assert.deepEqual(trail.slice(-3), ["button Move to Trash or Recycle Bin", "h1 Disk Cleaner", "h1 Cleaning complete"]);
    assert.ok(existsSync(join(home, ".local", "share", "Trash", "files", "report.bin")), "the clean went to the trash");
  });
});

describe("a scan stopped from the page", () => {
  let win;
  before(async () => {
    win = await Window.open(program, (home) =>
      signedInHome(home, (scratch) => {
        const cache = join(scratch, ".cache");
        // Enough folders that the scan is still walking when Stop arrives.
        for (let d = 0; d < 400; d++) {
          const folder = join(cache, `pkg-${d}`);
          mkdirSync(folder, { recursive: true });
          for (let f = 0; f < 250; f++) {
            writeFileSync(join(folder, `f${f}`), "x");
            utimesSync(join(folder, `f${f}`), hourAgo, hourAgo);
          }
          utimesSync(folder, hourAgo, hourAgo);
        }
      }),
    );
    await signedInLayout(win);
  });
  after(async () => {
    await win?.close();
  });

  test("Stop ends the scan and no results show", async () => {
    await until(win, clickText(".nav-item", "Disk Cleaner"), "the Disk Cleaner item");
    // Stop goes out from inside the page at the first progress path, so it
    // reaches the scan while it walks.
    const stopped = await win.executeAsync(`
      const done = arguments[0];
      const button = (text) => [...document.querySelectorAll(".tool-card button")].find((b) => b.textContent === text);
      const watch = new MutationObserver(() => {
        const path = document.querySelector(".scan-path");
        if (!path || path.textContent === "") return;
        watch.disconnect();
        const stop = button("Stop");
        stop.click();
        done(path.textContent);
      });
      watch.observe(document.querySelector(".content"), { subtree: true, childList: true, characterData: true });
      button("Scan this device").click();
      setTimeout(() => { watch.disconnect(); done(null); }, 20000);`);
    assert.ok(stopped, "a progress path showed before the scan ended");
    await until(win, "return [...document.querySelectorAll('.tool-card button')].some((b) => b.textContent === 'Scan this device')", "the launcher");
    await sleep(500);
    assert.equal(await win.execute("return document.querySelectorAll('.results-bar, .entry-row').length"), 0);
    await saveScreenshot(win, "e2e-scan-stopped.png");
  });
});

describe("duplicates found and cleaned in the real window", () => {
  let win;
  let home;
  before(async () => {
    win = await Window.open(program, (scratch) => {
      home = scratch;
      const photos = join(scratch, "photos");
      const copy = (path, byte, bytes) => {
        mkdirSync(join(path, ".."), { recursive: true });
        writeFileSync(path, Buffer.alloc(bytes, byte));
      };
      for (const name of ["a.jpg", "trip/a.jpg", "old/a copy.jpg"]) copy(join(photos, name), 1, 5000);
      for (const name of ["b.png", "trip/b.png"]) copy(join(photos, name), 2, 3000);
      copy(join(photos, "unique.bin"), 3, 4000);
      return signedInHome(scratch);
    });
    await signedInLayout(win);
  });
  after(async () => {
    await win?.close();
  });

  test("a dropped folder's copies are auto-selected and trashed, one of each set left", async () => {
    const photos = join(home, "photos");
    await until(win, clickText(".nav-item", "Duplicate Finder"), "the Duplicate Finder item");
    // The same handler a drag onto the window reaches.
    assert.deepEqual(await win.invoke("test:shell_drop", { uris: [`file://${encodeURI(photos)}`] }), { ok: true, value: null });
    await until(win, "return document.querySelectorAll('.dup-group').length === 2", "two duplicate sets");
    await until(win, clickText(".results-bar button", "Auto-select copies"), "Auto-select copies");
    const kept = await win.execute("return document.querySelectorAll('.dup-path .keep').length");
    assert.equal(kept, 2);
    await until(win, clickText(".results-bar .btn-primary", "Clean"), "the Clean button");
    await until(win, "return !!document.querySelector('.modal')", "the dialog");
    await until(win, clickText(".modal-actions button", "Move to Trash or Recycle Bin"), "the trash button");
    await until(win, "return !!document.querySelector('.complete')", "the completion view");
    await saveScreenshot(win, "e2e-duplicates-completion.png");

    const left = (names) => names.filter((name) => existsSync(join(photos, name)));
    assert.equal(left(["a.jpg", "trip/a.jpg", "old/a copy.jpg"]).length, 1);
    assert.equal(left(["b.png", "trip/b.png"]).length, 1);
    assert.ok(existsSync(join(photos, "unique.bin")));
    const trash = join(home, ".local", "share", "Trash", "files");
    assert.ok(existsSync(trash), "the copies went to the home's trash");
  });
});
