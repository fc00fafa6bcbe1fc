// Every screen fits the real window at its opening size and at its minimum:
// sign-in waiting, the Disk Cleaner with every category open, a failed
// clean's message, the completion view, the Duplicate Finder and Large & Old
// Files results. Measured on the elements: figures, buttons, boxes and chips
// lie inside the window and inside their row or bar (what a vertical scroll
// reaches counts as inside), nothing scrolls sideways, a name keeps room for
// eight characters, single-line texts keep one line, the completion mark is
// 110x110, and the launcher card and the results bar keep their height when a
// scan or a clean starts. Screenshots: layout-*-WIDTH.png.
// Env: BRUMLET_PROGRAM (the test build's program), BRUMLET_ARTIFACTS.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, closeSync, ftruncateSync, mkdirSync, mkdtempSync, openSync, renameSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Window } from "./webdriver.mjs";
import { clickText, hourAgo, oldFile, program, saveScreenshot, signedInHome, signedInLayout, signedOutHome, standInEnv, startStandIn, until } from "./page.mjs";

const sizes = [
  [1100, 720],
  [900, 620],
];
const MiB = 1024 * 1024;
const yearAgo = new Date(Date.now() - 400 * 86_400_000);

// The window is resized as a user would, by its X window; the page's
// viewport then follows.
async function resize(win, width, height) {
  const ids = execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(win.programPid()), "--name", "^Brumlet$"]);
  execFileSync("xdotool", ["windowsize", "--sync", String(ids).trim().split("\n")[0], String(width), String(height)]);
  await until(win, `return innerWidth === ${width} && innerHeight === ${height}`, `a ${width}x${height} viewport`);
  await win.executeAsync("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))");
}

// Answers what does not fit. `inside`: rows of [items, frame]: each item lies
// inside the window and inside its nearest frame; a frame that scrolls
// vertically reaches its whole scroll height, across only its box counts,
// and an item's own text is not cut. `names`: each keeps room for its first
// eight characters. `lines`: rows of [items, most lines]. Every scrolling
// area and the document stay within their width.
const measure = `
  const [inside, names, lines] = arguments;
  const problems = [];
  const rect = (n) => n.getBoundingClientRect();
  const label = (n) => n.tagName.toLowerCase() + "." + String(n.className).split(" ").join(".") + ' "' + n.textContent.trim().slice(0, 30) + '"';
  const edges = (r) => [r.left, r.right, r.top, r.bottom].map(Math.round).join(",");
  const within = (r, f) => r.left >= f.left - 0.5 && r.right <= f.right + 0.5 && r.top >= f.top - 0.5 && r.bottom <= f.bottom + 0.5;
  const reach = (frame) => {
    const r = rect(frame);
    if (!/auto|scroll/.test(getComputedStyle(frame).overflowY)) return r;
    const top = r.top - frame.scrollTop;
    return { left: r.left, right: r.right, top, bottom: top + frame.scrollHeight };
  };
  const page = { top: -scrollY, bottom: document.documentElement.scrollHeight - scrollY };
  for (const [items, frames] of inside) {
    const found = [...document.querySelectorAll(items)];
    if (found.length === 0) problems.push("nothing matches " + items);
    for (const node of found) {
      const r = rect(node);
      let scroller = node.parentElement;
      while (scroller && !/auto|scroll/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
      const down = scroller ? reach(scroller) : page;
      if (r.left < -0.5 || r.right > innerWidth + 0.5 || r.top < down.top - 0.5 || r.bottom > down.bottom + 0.5) {
        problems.push(label(node) + " leaves the window at " + edges(r));
      }
      const frame = node.parentElement.closest(frames);
      if (!frame) problems.push(label(node) + " is in no " + frames);
      else if (!within(r, reach(frame))) problems.push(label(node) + " at " + edges(r) + " leaves " + label(frame).split(" ")[0] + " at " + edges(reach(frame)));
      if (getComputedStyle(node).display !== "inline" && node.scrollWidth > node.clientWidth + 1) problems.push(label(node) + " is cut");
    }
  }
  for (const area of [document.documentElement, ...document.querySelectorAll(".content, .signin, .signin-card")]) {
    if (area.scrollWidth > area.clientWidth + 1) problems.push(label(area).split(" ")[0] + " scrolls sideways by " + (area.scrollWidth - area.clientWidth));
  }
  for (const node of names ? document.querySelectorAll(names) : []) {
    const style = getComputedStyle(node);
    const probe = document.createElement("span");
    for (const key of ["fontFamily", "fontSize", "fontWeight", "fontStyle", "letterSpacing", "fontVariantNumeric"]) probe.style[key] = style[key];
    probe.style.position = "absolute";
    probe.style.whiteSpace = "pre";
    probe.style.visibility = "hidden";
    probe.textContent = node.textContent.slice(0, 8);
    document.body.appendChild(probe);
    const room = rect(probe).width;
    probe.remove();
    if (node.clientWidth < room - 0.5) problems.push(label(node) + " has " + node.clientWidth + " px for a name that needs " + Math.ceil(room));
  }
  for (const [items, most] of lines) {
    for (const node of document.querySelectorAll(items)) {
      const style = getComputedStyle(node);
      const count = style.display === "inline"
        ? node.getClientRects().length
        : Math.round((node.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom)) / parseFloat(style.lineHeight));
      if (count > most) problems.push(label(node) + " takes " + count + " lines");
    }
  }
  return problems;`;

// The card's height while idle, then at the first frame that shows Stop,
// after a click on the button whose text is `start` (a click's render is
// flushed before the scan can answer, so that frame always comes).
const launcherHeights = `
  const [start, done] = arguments;
  const card = () => document.querySelector(".tool-card").getBoundingClientRect().height;
  const idle = card();
  const watch = new MutationObserver(() => {
    if (![...document.querySelectorAll(".tool-card button")].some((b) => b.textContent === "Stop")) return;
    watch.disconnect();
    done({ idle, busy: card() });
  });
  watch.observe(document.querySelector(".content"), { subtree: true, childList: true, characterData: true });
  [...document.querySelectorAll(".tool-card button")].find((b) => b.textContent === start).click();
  setTimeout(() => { watch.disconnect(); done(null); }, 20000);`;

// The bar's height before the clean, then at the first frame of its
// progress, after the dialog's trash button is pressed.
const barHeights = `
  const [done] = arguments;
  const bar = () => document.querySelector(".results-bar").getBoundingClientRect().height;
  const before = bar();
  const watch = new MutationObserver(() => {
    if (!document.querySelector(".results-bar .progress-track")) return;
    watch.disconnect();
    done({ before, during: bar() });
  });
  watch.observe(document.querySelector(".content"), { subtree: true, childList: true });
  [...document.querySelectorAll(".modal-actions button")].find((b) => b.textContent === "Move to Trash or Recycle Bin").click();
  setTimeout(() => { watch.disconnect(); done(null); }, 20000);`;

const barRows = [[".results-bar .btn, .results-bar .selected-note, .results-bar .warn-note", ".results-bar"]];
const barLines = [[".results-bar h1, .results-bar .btn, .selected-note", 1]];

// Junk in every category, developer caches among it, names long enough to
// be cut, a folder nobody may read (the program runs without the right to
// override permissions, so it counts as locked), duplicate sets in long
// folders and large files with long names.
const longCache = "org.example.a-desktop-application-with-a-rather-long-cache-folder-name";
function fillHome(home) {
  const touched = [];
  const file = (path, bytes, when = hourAgo) => {
    oldFile(path, bytes);
    utimesSync(path, when, when);
    for (let folder = dirname(path); folder !== home; folder = dirname(folder)) touched.push(folder);
  };
  const sparse = (path, bytes, when) => {
    mkdirSync(dirname(path), { recursive: true });
    const fd = openSync(path, "w");
    ftruncateSync(fd, Math.round(bytes));
    closeSync(fd);
    utimesSync(path, when, when);
  };
  const cache = join(home, ".cache");
  file(join(cache, "old-report.bin"), 40_000);
  for (let i = 0; i < 1200; i++) file(join(cache, "thumbnails", "normal", `t${i}.png`), 10);
  sparse(join(cache, longCache, "blob.bin"), 7.9 * 1024 * MiB, hourAgo);
  file(join(cache, longCache, "index"), 100);
  mkdirSync(join(cache, "sealed"));
  file(join(cache, "sealed", "inside.bin"), 100);
  file(join(home, "tmp", "scratch-output-of-an-interrupted-conversion.tmp"), 20_000);
  file(join(home, ".local", "state", "an-application-with-a-long-log-folder", "session.log"), 30_000);
  writeFileSync(join(home, ".config", "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  file(join(home, "Downloads", "a-rather-long-installer-name-that-never-finished.iso.part"), 50_000);
  file(join(home, "Downloads", "photos.zip.crdownload"), 8_000);
  // A developer cache is listed from 10 MB on.
  const devCaches = [".gradle/caches/8.5.1/transforms", ".gradle/caches/transforms-4", ".npm/_cacache", ".cargo/registry/src"];
  devCaches.forEach((folder, at) => {
    file(join(home, folder, "a", "index"), 100);
    sparse(join(home, folder, "a", "blob"), (at + 1) * 1.3 * 1024 * MiB, hourAgo);
  });
  for (let i = 0; i < 1100; i++) file(join(home, ".cargo", "registry", "src", "index", `crate-${i}.rs`), 10);
  const copies = ["short", "a-folder-with-a-rather-long-name/and-another-one-below-it/holiday-2024", "Photos (old)"];
  for (const folder of copies) {
    mkdirSync(join(home, "pics", folder), { recursive: true });
    writeFileSync(join(home, "pics", folder, "a-photo-with-a-long-descriptive-file-name.jpg"), Buffer.alloc(6000, 1));
    writeFileSync(join(home, "pics", folder, "b.png"), Buffer.alloc(3000, 2));
  }
  const big = join(home, "big");
  sparse(join(big, "drone-footage-of-the-mountain-lake-at-sunrise-final-cut.mp4"), 900 * MiB, yearAgo);
  sparse(join(big, "a-desktop-installer-image-for-another-computer.iso"), 700 * MiB, yearAgo);
  sparse(join(big, "project-backup-archive-from-the-old-laptop.tar.gz"), 300 * MiB, hourAgo);
  sparse(join(big, "x.bin"), 60 * MiB, hourAgo);
  for (const folder of touched) utimesSync(folder, hourAgo, hourAgo);
  // Set last: a folder its owner may not read, once the program runs
  // without the capability to override that.
  chmodSync(join(cache, "sealed"), 0);
}

// The junk folders, moved aside and back: with none of them there, a clean
// of the junk scope is refused with a text.
const junkRoots = (home) => [".cache", "tmp", ".local/state", "Downloads"].map((name) => join(home, name));

describe("every screen fits the real window at 1100x720 and 900x620", () => {
  let wrapper;
  before(() => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    // The window as the user's own program: root keeps its uid, loses the
    // right to read and write past permissions.
    wrapper = mkdtempSync(join(tmpdir(), "brumlet-layout."));
    writeFileSync(
      join(wrapper, "brumlet"),
      `#!/bin/sh\nexec setpriv --bounding-set -dac_override,-dac_read_search -- ${JSON.stringify(program)} "$@"\n`,
    );
    chmodSync(join(wrapper, "brumlet"), 0o755);
  });
  after(() => rmSync(wrapper, { recursive: true, force: true }));

  for (const [width, height] of sizes) {
    describe(`at ${width}x${height}`, () => {
      let win;
      let home;
      before(async () => {
        win = await Window.open(join(wrapper, "brumlet"), async (scratch) => {
          home = scratch;
          return signedInHome(scratch, fillHome);
        });
        await signedInLayout(win);
        await resize(win, width, height);
      });
      after(async () => {
        await win?.close();
      });

      test("Disk Cleaner: the launcher keeps its height, every category open fits", async () => {
        await until(win, clickText(".nav-item", "Disk Cleaner"), "the Disk Cleaner item");
        await until(win, "return !!document.querySelector('.tool-card')", "the launcher");
        const card = await win.executeAsync(launcherHeights, ["Scan this device"]);
        await until(win, "return document.querySelectorAll('.cat-row').length === 5", "five categories");
        await win.execute("for (const head of document.querySelectorAll('.cat-head')) if (!head.querySelector('.chev.open')) head.click();");
        await until(win, "return document.querySelectorAll('.cat-entries').length === 5", "every category open");
        assert.match(await win.execute("return document.querySelector('.cat-locked')?.textContent ?? ''"), /cannot be deleted/);
        const names = await win.execute("return [...document.querySelectorAll('.entry-name')].map((n) => n.textContent)");
        assert.ok(names.includes("Gradle 8.5.1: generated transforms"), names.join(" | "));
        await saveScreenshot(win, `layout-cleaner-${width}.png`);
        const rows = [
          ...barRows,
          [".cat-head .check, .cat-head .cat-locked, .cat-head .cat-size", ".cat-head"],
          [".entry-row .check, .entry-row .explain-toggle, .entry-row .entry-size", ".entry-row"],
          [".ring-panel svg, .ring-total", ".ring-panel"],
          [".cat-row", ".cat-list"],
        ];
        const fit = [...barLines, [".cat-name, .cat-size, .entry-name, .entry-size, .explain-toggle", 1], [".cat-locked", 2]];
        assert.deepEqual(await win.execute(measure, [rows, ".cat-name, .entry-name", fit]), []);
        // Each open category's explanation toggles stand in one column.
        const columns = await win.execute(
          `return [...document.querySelectorAll('.cat-entries')].map((entries) =>
             [...new Set([...entries.querySelectorAll('.explain-toggle')].map((t) => Math.round(t.getBoundingClientRect().left)))].length);`,
        );
        assert.ok(columns.some((count) => count > 0), "some entries are explained");
        assert.ok(columns.every((count) => count <= 1), `toggle columns per category: ${columns}`);
        assert.ok(card, "the scan showed Stop");
        assert.equal(card.busy, card.idle, "the card's height once the scan runs");
      });

      test("Disk Cleaner: a refused clean keeps the bar's height while it runs, then shows its message in the bar", async () => {
        await until(
          win,
          `const clean = [...document.querySelectorAll('.results-bar .btn-primary')].find((b) => b.textContent === 'Clean');
           if (!clean) return false;
           if (clean.disabled) document.querySelector('.cat-head .check').click();
           return !clean.disabled;`,
          "a selection",
        );
        let bar;
        for (const root of junkRoots(home)) renameSync(root, `${root}.away`);
        try {
          await until(win, clickText(".results-bar .btn-primary", "Clean"), "the Clean button");
          await until(win, "return !!document.querySelector('.modal')", "the dialog");
          bar = await win.executeAsync(barHeights);
          await until(win, "return document.querySelector('.results-bar .warn-note')?.textContent === 'Nothing is allowed to be cleaned in this scope.'", "the message");
        } finally {
          for (const root of junkRoots(home)) renameSync(`${root}.away`, root);
        }
        await saveScreenshot(win, `layout-failed-clean-${width}.png`);
        assert.deepEqual(await win.execute(measure, [barRows, "", [...barLines, [".results-bar .warn-note", 2]]]), []);
        assert.ok(bar, "the clean showed its progress");
        assert.equal(bar.during, bar.before, "the bar's height while the clean runs");
      });

      test("the completion view: the mark at 110x110, each headline text on one line", async () => {
        await until(win, clickText(".results-bar .btn-primary", "Clean"), "the Clean button");
        await until(win, clickText(".modal-actions button", "Move to Trash or Recycle Bin"), "the trash button");
        await until(win, "return !!document.querySelector('.complete .headline')", "the completion view");
        await saveScreenshot(win, `layout-completion-${width}.png`);
        assert.deepEqual(
          await win.execute("const r = document.querySelector('.complete .headline svg').getBoundingClientRect(); return [r.width, r.height];"),
          [110, 110],
        );
        const rows = [
          [".complete .headline h1, .complete .headline svg, .complete .gained-detail", ".headline"],
          [".equiv b, .complete .btn", ".complete"],
        ];
        const fit = [[".complete .headline h1, .complete .headline .gained-detail, .equiv b, .complete .btn", 1], [".complete .gained b", 1]];
        assert.deepEqual(await win.execute(measure, [rows, "", fit]), []);
        await until(win, clickText(".complete .btn", "Back to all tools"), "Back to all tools");
      });

      test("Duplicate Finder: the bar's controls and the sets fit", async () => {
        await until(win, clickText(".nav-item", "Duplicate Finder"), "the Duplicate Finder item");
        await until(win, "return !!document.querySelector('.tool-card')", "the launcher");
        assert.deepEqual(await win.invoke("test:shell_drop", { uris: [`file://${encodeURI(join(home, "pics"))}`] }), { ok: true, value: null });
        await until(win, "return document.querySelectorAll('.dup-group').length === 2", "two duplicate sets");
        await saveScreenshot(win, `layout-duplicates-${width}.png`);
        const rows = [...barRows, [".dup-path .check, .dup-path .keep", ".dup-path"], [".dup-group-head .meta", ".dup-group-head"]];
        const fit = [...barLines, [".dup-path .keep, .dup-group-head .fname, .dup-group-head .meta", 1]];
        assert.deepEqual(await win.execute(measure, [rows, ".dup-group-head .fname, .dup-path .path", fit]), []);
      });

      test("Large & Old Files: the chips, names and figures fit", async () => {
        await until(win, clickText(".nav-item", "Large & Old Files"), "the Large & Old Files item");
        await until(win, "return !!document.querySelector('.tool-card')", "the launcher");
        assert.deepEqual(await win.invoke("test:shell_drop", { uris: [`file://${encodeURI(join(home, "big"))}`] }), { ok: true, value: null });
        await until(win, "return document.querySelectorAll('.file-row').length === 4", "four large files");
        await saveScreenshot(win, `layout-large-${width}.png`);
        const rows = [
          ...barRows,
          [".filter-row .chip, .filter-row .btn", ".filter-row"],
          [".file-row .check, .file-row .explain-toggle, .file-row .file-age, .file-row .file-size", ".file-row"],
        ];
        const fit = [...barLines, [".chip, .filter-row .btn, .file-name, .file-size, .file-age, .explain-toggle", 1]];
        assert.deepEqual(await win.execute(measure, [rows, ".file-name", fit]), []);
      });
    });
  }
});

describe("sign-in, waiting for the browser, fits the real window at 1100x720 and 900x620", () => {
  let standIn;
  let win;
  before(async () => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    standIn = startStandIn();
    const env = await standInEnv(await standIn.base());
    win = await Window.open(program, (scratch) => signedOutHome(scratch, env));
    await until(win, clickText(".signin-card button", "Continue in your browser"), "the browser route");
    await until(win, "return !!document.querySelector('.signin-pairing-code')", "the waiting state");
  });
  after(async () => {
    await win?.close();
    standIn?.stop();
  });

  for (const [width, height] of sizes) {
    test(`at ${width}x${height}: the card is as tall as its content or the window less 120 px, its buttons reachable`, async () => {
      await resize(win, width, height);
      await saveScreenshot(win, `layout-signin-waiting-${width}.png`);
      const card = await win.execute(
        "const card = document.querySelector('.signin-card'); return { height: card.getBoundingClientRect().height, content: card.scrollHeight, limit: innerHeight - 120 };",
      );
      assert.ok(card.height >= Math.min(card.content, card.limit) - 0.5, JSON.stringify(card));
      const rows = [[".signin-card .btn, .signin-countdown, .signin-pairing-code", ".signin-card"]];
      assert.deepEqual(await win.execute(measure, [rows, "", [[".signin-card .btn", 1]]]), []);
    });
  }
});
