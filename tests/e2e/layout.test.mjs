// Every screen fits the real window at its opening size and at its minimum:
// sign-in waiting, the Disk Cleaner with every category open, a failed
// clean's message, the completion view, the Duplicate Finder and Large & Old
// Files results. Measured on the elements: figures, buttons, boxes and chips
// lie inside the window and inside their row or bar (what a vertical scroll
// reaches counts as inside), nothing scrolls sideways, a name keeps room for
// eight characters, single-line texts keep one line, the completion mark is
// 110x110, and the launcher card and the results bar keep their height when a
// scan or a clean starts. Every bar's title stands at its left; the Duplicate
// Finder's and Large & Old Files' bars keep their height (one line at the
// opening size, with sets that scroll too, and at 1064x700) as a selection is
// made and cleared; the Disk Cleaner's sizes take only their list's widest
// figure and a name is cut only where its row has no room; Large & Old
// Files' columns stand at one x in every row, a cut folder keeps its own
// name in view and reads as its path does, a name without an explanation
// runs on over the empty slot, and a kind carries its own tooltip only
// while it is cut, through resizes; a folder or login item named with no
// place to break scrolls nothing sideways.
// Screenshots: layout-*-WIDTH.png.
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

// The bar's height before the clean, then its height and its title's x at
// the first frame of its progress, after the dialog's trash button is
// pressed.
const barHeights = `
  const [done] = arguments;
  const bar = () => document.querySelector(".results-bar").getBoundingClientRect();
  const before = bar().height;
  const watch = new MutationObserver(() => {
    if (!document.querySelector(".results-bar .progress-track")) return;
    watch.disconnect();
    const title = document.querySelector(".results-bar h1").getBoundingClientRect().left;
    done({ before, during: bar().height, title: Math.round(title - bar().left) });
  });
  watch.observe(document.querySelector(".content"), { subtree: true, childList: true });
  [...document.querySelectorAll(".modal-actions button")].find((b) => b.textContent === "Move to Trash or Recycle Bin").click();
  setTimeout(() => { watch.disconnect(); done(null); }, 20000);`;

const barRows = [[".results-bar .btn, .results-bar .selected-note, .results-bar .warn-note", ".results-bar"]];
const barLines = [[".results-bar h1, .results-bar .btn, .selected-note", 1]];

// The bar's title against the bar's left padding edge (0 where it belongs),
// and the number of lines its controls take, a failed clean's message apart.
const barShape = `
  const bar = document.querySelector(".results-bar");
  const edge = bar.getBoundingClientRect().left + bar.clientLeft + parseFloat(getComputedStyle(bar).paddingLeft);
  const middles = [...bar.querySelectorAll("h1, .btn, .chip, .selected-note, .results-progress, .progress-box")]
    .map((node) => { const r = node.getBoundingClientRect(); return (r.top + r.bottom) / 2; })
    .sort((a, b) => a - b);
  return {
    title: Math.round(bar.querySelector("h1").getBoundingClientRect().left - edge),
    lines: middles.filter((middle, at) => at === 0 || middle - middles[at - 1] > 2).length,
    height: bar.getBoundingClientRect().height,
  };`;

// Per open category: the widest figure's text, the size column's width, the
// x of its explanation toggles, each name's width and whether it is cut, and
// the names cut though their row has room up to what follows them.
const entryColumns = `
  const text = (node) => { const range = document.createRange(); range.selectNodeContents(node); return range.getBoundingClientRect().width; };
  return [...document.querySelectorAll(".cat-entries")].map((list) => {
    const sizes = [...list.querySelectorAll(".entry-size")];
    const toggles = [...list.querySelectorAll(".explain-toggle")];
    // The sizes stand right-aligned in one column: the leftmost starts it.
    const column = Math.min(...sizes.map((size) => size.getBoundingClientRect().left));
    const gap = parseFloat(getComputedStyle(list).columnGap);
    const roomy = [...list.querySelectorAll(".entry-name")].filter((name) => {
      const next = name.nextElementSibling.matches(".explain-slot") ? name.nextElementSibling.getBoundingClientRect().left : column;
      return name.scrollWidth > name.clientWidth && next - gap - name.getBoundingClientRect().right > 0.5;
    });
    return {
      roomy: roomy.map((name) => name.textContent),
      widest: Math.max(0, ...sizes.map(text)),
      // The size column: from its leftmost start to its rightmost end.
      sizeColumn: Math.max(...sizes.map((size) => size.getBoundingClientRect().right)) - column,
      toggleCount: toggles.length,
      toggles: new Set(toggles.map((toggle) => Math.round(toggle.getBoundingClientRect().left))).size,
      names: [...list.querySelectorAll(".entry-name")].map((name) => [name.textContent, name.clientWidth, name.scrollWidth > name.clientWidth]),
    };
  });`;

// Large & Old Files' rows: the x of each column, its widths, the least room
// a name has (in em), how many rows hold a toggle, the rows whose toggle slot
// is hidden from assistive technology when it holds a toggle or shown when
// empty, and the kinds that are cut without their whole text as the tooltip.
const fileColumns = `
  const rows = [...document.querySelectorAll(".file-row")];
  const box = (row, part) => row.querySelector(part).getBoundingClientRect();
  const distinct = (part, side) => [...new Set(rows.map((row) => Math.round(box(row, part)[side])))];
  const main = rows.map((row) => row.querySelector(".file-main"));
  return {
    rows: rows.length,
    toggles: rows.filter((row) => row.querySelector(".explain-toggle")).length,
    misslotted: rows.filter((row) => !row.querySelector(".explain-toggle") !== (row.querySelector(".explain-slot")?.getAttribute("aria-hidden") === "true"))
      .map((row) => row.querySelector(".file-name").textContent),
    x: [".file-kind", ".file-age", ".file-size"].map((part) => distinct(part, "left")),
    widths: [".file-kind", ".file-age", ".file-size"].map((part) => distinct(part, "width")),
    nameRoom: Math.min(...main.map((node) => node.getBoundingClientRect().width / parseFloat(getComputedStyle(node).fontSize))),
    untitled: rows.map((row) => row.querySelector(".file-kind"))
      .filter((kind) => kind.scrollWidth > kind.clientWidth && kind.title !== kind.textContent)
      .map((kind) => kind.textContent),
  };`;

// Large & Old Files' folders and names, row by row: whether the folder is
// cut, whether its text ends at its box's right edge (or, uncut, inside
// it), whether its characters stand as they do in the same text laid out
// left to right unconstrained (the visible part then reads as the path's
// end, nothing moved to the other side), whether the name's box runs on to
// the toggle slot's right edge (no toggle) or stops before its left (a
// toggle), and the kind's own tooltip and whether its text is cut.
// Character boxes are read with the ellipsis off: WebKit's boxes for
// characters an ellipsis hides mean nothing.
const fileFolders = `
  const boxesOf = (root) => {
    const out = [];
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walk.nextNode(); node; node = walk.nextNode()) {
      for (let i = 0; i < node.length; i++) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        // Formatting marks (the folder's isolate) are not drawn.
        if (!/\\p{Cf}/u.test(node.data[i])) out.push(range.getBoundingClientRect());
      }
    }
    return out;
  };
  return [...document.querySelectorAll(".file-row")].map((row) => {
    const path = row.querySelector(".file-path");
    const text = path.textContent;
    path.style.textOverflow = "clip";
    const box = path.getBoundingClientRect();
    const shown = boxesOf(path);
    path.style.textOverflow = "";
    const probe = document.createElement("span");
    const style = getComputedStyle(path);
    for (const key of ["fontFamily", "fontSize", "fontWeight", "fontStyle", "letterSpacing"]) probe.style[key] = style[key];
    Object.assign(probe.style, { position: "absolute", whiteSpace: "pre", visibility: "hidden", direction: "ltr" });
    probe.textContent = text;
    document.body.appendChild(probe);
    const plain = boxesOf(probe);
    probe.remove();
    const drawn = shown.map((b, i) => [b, plain[i]]).filter(([b]) => b.width > 0);
    const shifts = drawn.map(([b, p]) => b.left - p.left);
    const end = Math.max(...drawn.map(([b]) => b.right));
    const cut = path.scrollWidth > path.clientWidth;
    const name = row.querySelector(".file-name").getBoundingClientRect();
    const slot = row.querySelector(".explain-slot").getBoundingClientRect();
    const kind = row.querySelector(".file-kind");
    return {
      folder: text.slice(text.lastIndexOf("/") + 1).replace(/\\p{Cf}/gu, "").slice(0, 20),
      cut,
      endInView: cut ? Math.abs(end - box.right) <= 1 : end <= box.right + 1,
      readsAsPath: Math.max(...shifts) - Math.min(...shifts) <= 1.5,
      nameToSlot: row.querySelector(".explain-toggle") ? name.right <= slot.left + 0.5 : name.right >= slot.right - 0.5,
      kindTitle: kind.getAttribute("title"),
      kindCut: kind.scrollWidth > kind.clientWidth,
      kind: kind.textContent,
    };
  });`;

// Where the Duplicate Finder's ten sets and the large files lie: a path of
// some 300 characters with no space or hyphen, which the summaries name.
const unbroken = "an_unbroken_folder_name_".repeat(6);
const manyRoot = (home) => join(home, "many", unbroken, unbroken);
const bigRoot = (home) => join(home, "big", unbroken, unbroken);
const rowsRoot = (home) => join(home, "rows");
const recording = "screen-recording-2023-11-04-at-10.32.18.mp4";
const rowFiles = [
  ["Videos", recording],
  ["Desktop", recording],
  ["vms/old", "vm-disk-snapshot.qcow2"],
  ["vms/new", "vm-disk-snapshot.qcow2"],
  [".cache", "blob.bin"],
  ["dir-", "x.bin"],
  ["Photos (old)", "y.bin"],
  ["trail ", "t.bin"],
  ["\u05D2\u05D9\u05D1\u05D5\u05D9", "backup.tar"],
  ["x".repeat(250), "z.bin"],
];

// Junk in every category, developer caches among it, names long enough to
// be cut, a folder nobody may read (the program runs without the right to
// override permissions, so it counts as locked), duplicate sets in long
// folders and large files with long names, a login item with a long name.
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
  // A third set whose copies after the first, with the two sets above,
  // select the widest figure the bar shows: 1024 MB. Three copies, so the
  // sets need no scroll bar at 1100x720 (it would take 6 px from the bar).
  const others = 2 * 6000 + 2 * 3000;
  for (let i = 0; i < 3; i++) sparse(join(home, "pics", "disc images", `copy-${i}.img`), (1023.75 * MiB - others) / 2, hourAgo);
  // Ten sets, enough to scroll at 1100x720, whose copies after the first
  // again select 1024 MB.
  const small = (i) => 3000 + 100 * i;
  for (let i = 0; i < 9; i++) {
    for (const folder of ["a", "b"]) {
      mkdirSync(join(manyRoot(home), folder), { recursive: true });
      writeFileSync(join(manyRoot(home), folder, `photo-${i}.jpg`), Buffer.alloc(small(i), i + 1));
    }
  }
  const rest = 1023.75 * MiB - Array.from({ length: 9 }, (_, i) => small(i)).reduce((a, b) => a + b);
  for (const folder of ["a", "b"]) sparse(join(manyRoot(home), folder, "disc.img"), rest, hourAgo);
  const big = bigRoot(home);
  sparse(join(big, "drone-footage-of-the-mountain-lake-at-sunrise-final-cut.mp4"), 900 * MiB, yearAgo);
  sparse(join(big, "a-desktop-installer-image-for-another-computer.iso"), 700 * MiB, yearAgo);
  sparse(join(big, "project-backup-archive-from-the-old-laptop.tar.gz"), 300 * MiB, hourAgo);
  // With the first, the widest figure again: 1024 MB.
  sparse(join(big, "x.bin"), 123.75 * MiB, hourAgo);
  // Rows that read alike but for their folders, and folders a right-to-left
  // layout could garble: a leading dot, a trailing hyphen, bracket or blank,
  // a right-to-left name, 250 characters with no place to break, a byte that
  // is not UTF-8.
  rowFiles.forEach(([folder, name], at) => sparse(join(rowsRoot(home), folder, name), (900 - 60 * at) * MiB, yearAgo));
  const unreadable = Buffer.concat([Buffer.from(`${rowsRoot(home)}/`), Buffer.from([0x62, 0xff, 0x64])]);
  mkdirSync(unreadable, { recursive: true });
  const fd = openSync(Buffer.concat([unreadable, Buffer.from("/q.iso")]), "w");
  ftruncateSync(fd, 100 * MiB);
  closeSync(fd);
  utimesSync(Buffer.concat([unreadable, Buffer.from("/q.iso")]), yearAgo, yearAgo);
  // A login item whose name has no place to break.
  mkdirSync(join(home, ".config", "autostart"), { recursive: true });
  writeFileSync(join(home, ".config", "autostart", "long.desktop"), `[Desktop Entry]\nType=Application\nName=${unbroken}${unbroken}\nExec=true\n`);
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
        assert.equal((await win.execute(barShape)).title, 0, "the title's distance from the bar's left");
      });

      test("Disk Cleaner: a size takes its list's widest figure, a name is cut only where its row has no room left, and keeps its width while an explanation opens", async () => {
        const before = await win.execute(entryColumns);
        const problems = before
          .filter((list) => list.sizeColumn > list.widest + 0.5)
          .map((list) => `a ${list.sizeColumn} px size column where the widest figure takes ${list.widest} px`);
        assert.deepEqual(problems, []);
        assert.deepEqual(before.flatMap((list) => list.roomy), [], "names cut beside room left in their row");
        // The toggle of a list that has only one: nothing else holds the column's width.
        const alone = before.findIndex((list) => list.toggleCount === 1);
        assert.ok(alone >= 0, "a list with a single explanation");
        const names = (lists) => lists.map((list) => list.names);
        for (const open of [true, false]) {
          await win.execute("document.querySelectorAll('.cat-entries')[arguments[0]].querySelector('.explain-toggle').click()", [alone]);
          await until(win, `return !!document.querySelector('.explain-panel') === ${open}`, open ? "the panel" : "no panel");
          if (open) await saveScreenshot(win, `layout-cleaner-explained-${width}.png`);
          assert.deepEqual(names(await win.execute(entryColumns)), names(before), open ? "with the explanation open" : "closed again");
        }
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
        // The bar's border and padding: 1 + 18 px.
        assert.equal(bar.title, 19, "the title's distance from the bar's left while the clean runs");
        const shape = await win.execute(barShape);
        assert.equal(shape.title, 0, "the title's distance from the bar's left beside the message");
        if (width === 1100) assert.equal(shape.lines, 1, "the lines the bar's controls take beside the message");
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
        await until(win, "return document.querySelectorAll('.dup-group').length === 3", "three duplicate sets");
        await saveScreenshot(win, `layout-duplicates-${width}.png`);
        const rows = [...barRows, [".dup-path .check, .dup-path .keep", ".dup-path"], [".dup-group-head .meta", ".dup-group-head"]];
        const fit = [...barLines, [".dup-path .keep, .dup-group-head .fname, .dup-group-head .meta", 1]];
        assert.deepEqual(await win.execute(measure, [rows, ".dup-group-head .fname, .dup-path .path", fit]), []);
      });

      test("Duplicate Finder: the bar keeps its height and its title's place as copies are selected and cleared", async () => {
        const shapes = [await win.execute(barShape)];
        await until(win, clickText(".results-bar .btn", "Auto-select copies"), "Auto-select copies");
        await until(win, "return document.querySelector('.selected-note b').textContent === '1024 MB'", "the widest figure");
        await saveScreenshot(win, `layout-duplicates-selected-${width}.png`);
        shapes.push(await win.execute(barShape));
        await win.execute("for (const box of document.querySelectorAll('.dup-path .check.on')) box.click();");
        await until(win, "return document.querySelector('.selected-note b').textContent === '0 B'", "an empty selection");
        shapes.push(await win.execute(barShape));
        const one = width === 1100 ? 1 : shapes[0].lines;
        assert.deepEqual(shapes, shapes.map(() => ({ title: 0, lines: one, height: shapes[0].height })));
      });

      // Between the two sizes the figure's width once decided whether Clean
      // kept the first line.
      if (width === 1100) {
        test("Duplicate Finder: at 1064x700 too the bar keeps its height as copies are selected and cleared", async () => {
          await resize(win, 1064, 700);
          try {
            const heights = [await win.execute(barShape)];
            await until(win, clickText(".results-bar .btn", "Auto-select copies"), "Auto-select copies");
            await until(win, "return document.querySelector('.selected-note b').textContent === '1024 MB'", "the widest figure");
            heights.push(await win.execute(barShape));
            await win.execute("for (const box of document.querySelectorAll('.dup-path .check.on')) box.click();");
            await until(win, "return document.querySelector('.selected-note b').textContent === '0 B'", "an empty selection");
            heights.push(await win.execute(barShape));
            assert.deepEqual(heights, heights.map(() => heights[0]));
          } finally {
            await resize(win, width, height);
          }
        });
      }

      test("Duplicate Finder: with sets that scroll, the bar holds the widest figure as it does without, 30 px from the window's edge", async () => {
        const margin = "const bar = document.querySelector('.results-bar').getBoundingClientRect(); return innerWidth - bar.right;";
        const still = await win.execute(margin);
        await until(win, clickText(".results-bar .btn", "Scan another folder"), "Scan another folder");
        await until(win, "return !!document.querySelector('.tool-card')", "the launcher");
        assert.deepEqual(await win.invoke("test:shell_drop", { uris: [`file://${encodeURI(manyRoot(home))}`] }), { ok: true, value: null });
        await until(win, "return document.querySelectorAll('.dup-group').length === 10", "ten duplicate sets");
        assert.ok(await win.execute("const c = document.querySelector('.content'); return c.scrollHeight > c.clientHeight"), "the sets scroll");
        const shapes = [await win.execute(barShape)];
        await until(win, clickText(".results-bar .btn", "Auto-select copies"), "Auto-select copies");
        await until(win, "return document.querySelector('.selected-note b').textContent === '1024 MB'", "the widest figure");
        await saveScreenshot(win, `layout-duplicates-scrolled-${width}.png`);
        shapes.push(await win.execute(barShape));
        const one = width === 1100 ? 1 : shapes[0].lines;
        assert.deepEqual(shapes, shapes.map(() => ({ title: 0, lines: one, height: shapes[0].height })));
        assert.deepEqual([still, await win.execute(margin)], [30, 30], "the bar's right edge from the window's, without and with a scroll bar");
        assert.deepEqual(await win.execute(measure, [[], "", []]), [], "with the folder's long name in the summary");
      });

      test("Large & Old Files: the chips, names and figures fit", async () => {
        await until(win, clickText(".nav-item", "Large & Old Files"), "the Large & Old Files item");
        await until(win, "return !!document.querySelector('.tool-card')", "the launcher");
        assert.deepEqual(await win.invoke("test:shell_drop", { uris: [`file://${encodeURI(bigRoot(home))}`] }), { ok: true, value: null });
        await until(win, "return document.querySelectorAll('.file-row').length === 4", "four large files");
        await saveScreenshot(win, `layout-large-${width}.png`);
        const rows = [
          ...barRows,
          [".filter-row .chip, .filter-row .btn", ".filter-row"],
          [".file-row .check, .file-row .explain-toggle, .file-row .file-age, .file-row .file-size", ".file-row"],
        ];
        const fit = [...barLines, [".chip, .filter-row .btn, .file-name, .file-size, .file-age, .explain-toggle", 1]];
        assert.deepEqual(await win.execute(measure, [rows, ".file-name", fit]), []);
        assert.equal((await win.execute(barShape)).title, 0, "the title's distance from the bar's left");
      });

      test("Large & Old Files: the kind, the age and the size stand at one x in every row, with an explanation open and closed", async () => {
        for (const open of [false, true]) {
          if (open) {
            await until(win, "const t = document.querySelector('.file-row .explain-toggle'); if (!t) return false; t.click(); return true;", "a toggle");
            await until(win, "return !!document.querySelector('.file-table .explain-panel')", "the panel");
            await saveScreenshot(win, `layout-large-explained-${width}.png`);
          }
          const shown = await win.execute(fileColumns);
          assert.ok(shown.toggles > 0 && shown.toggles < shown.rows, `${shown.toggles} of ${shown.rows} rows with a toggle`);
          assert.deepEqual(shown.x.map((xs) => xs.length), [1, 1, 1], `the columns' x: ${JSON.stringify(shown.x)}`);
          if (width === 1100) assert.deepEqual(shown.widths, [[150], [120], [88]]);
          assert.ok(shown.nameRoom >= 7.99, `a name has ${shown.nameRoom} em`);
          assert.deepEqual(shown.untitled, [], "kinds cut without their text as the tooltip");
          assert.deepEqual(shown.misslotted, [], "rows whose slot is hidden with a toggle or shown without");
          assert.deepEqual(await win.execute(measure, [[], "", [[".file-kind, .file-age", 1]]]), []);
        }
        await until(win, clickText(".file-row .explain-toggle", "Hide"), "the open toggle");
      });

      test("Large & Old Files: the bar keeps its height as files are selected and cleared", async () => {
        const pick = `for (const row of document.querySelectorAll('.file-row'))
          if (/^(drone-footage|x[.]bin)/.test(row.querySelector('.file-name').textContent)) row.querySelector('.check').click();`;
        const shapes = [await win.execute(barShape)];
        await win.execute(pick);
        await until(win, "return document.querySelector('.selected-note b').textContent === '1024 MB'", "the widest figure");
        shapes.push(await win.execute(barShape));
        await win.execute(pick);
        await until(win, "return document.querySelector('.selected-note b').textContent === '0 B'", "an empty selection");
        shapes.push(await win.execute(barShape));
        const one = width === 1100 ? 1 : shapes[0].lines;
        assert.deepEqual(shapes, shapes.map(() => ({ title: 0, lines: one, height: shapes[0].height })));
      });

      test("Large & Old Files: each cut folder keeps its own name in view and reads as its path, names without a toggle run on over the slot, the columns at one x", async () => {
        await until(win, clickText(".results-bar .btn", "Scan another folder"), "Scan another folder");
        await until(win, "return !!document.querySelector('.tool-card')", "the launcher");
        assert.deepEqual(await win.invoke("test:shell_drop", { uris: [`file://${encodeURI(rowsRoot(home))}`] }), { ok: true, value: null });
        await until(win, `return document.querySelectorAll('.file-row').length === ${rowFiles.length + 1}`, "the rows' files");
        await until(win, "return !!document.querySelector('.file-row .explain-toggle')", "the explanations");
        await saveScreenshot(win, `layout-large-folders-${width}.png`);
        const rows = await win.execute(fileFolders);
        const cut = rows.filter((row) => row.cut).map((row) => row.folder);
        // At the minimum size every folder here is cut; at the opening size
        // those beside a toggle and the longest.
        assert.ok(width === 900 ? cut.length === rows.length : cut.includes("old") && cut.includes("x".repeat(20)), `cut: ${cut}`);
        const wrong = (key) => rows.filter((row) => !row[key]).map((row) => row.folder);
        assert.deepEqual(wrong("endInView"), [], "folders whose end is out of view");
        assert.deepEqual(wrong("readsAsPath"), [], "folders with characters out of the path's order");
        assert.deepEqual(wrong("nameToSlot"), [], "names that stop short of the slot without a toggle, or run into a toggle");
        const shown = await win.execute(fileColumns);
        assert.ok(shown.toggles > 0 && shown.toggles < shown.rows, `${shown.toggles} of ${shown.rows} rows with a toggle`);
        assert.deepEqual(shown.x.map((xs) => xs.length), [1, 1, 1], `the columns' x: ${JSON.stringify(shown.x)}`);
        assert.deepEqual(await win.execute(measure, [[], "", [[".file-name, .file-path, .file-kind, .file-age", 1]]]), []);
      });

      test("Large & Old Files: a kind carries its own tooltip only while it is cut, through resizes to the other size and back", async () => {
        const other = width === 1100 ? [900, 620] : [1100, 720];
        const titles = async () =>
          (await win.execute(fileFolders)).map((row) => [row.kind, row.kindCut ? row.kind : null, row.kindTitle]);
        const seen = [];
        try {
          for (let round = 0; round < 3; round++) {
            for (const [w, h] of [other, [width, height]]) {
              await resize(win, w, h);
              seen.push([w, await titles()]);
            }
          }
        } finally {
          await resize(win, width, height);
        }
        for (const [w, kinds] of seen) {
          assert.deepEqual(kinds.filter(([, cut, title]) => cut !== title), [], `at ${w}: kinds whose tooltip is not their text exactly while cut`);
        }
        // "Installer or disk image" is cut at the minimum size only.
        const titled = (w) => seen.find(([at]) => at === w)[1].filter(([, , title]) => title !== null).map(([kind]) => kind);
        assert.ok(titled(900).includes("Installer or disk image"), `titled at 900: ${titled(900)}`);
        assert.deepEqual(titled(1100), [], "titled at 1100");
      });

      test("App Uninstaller, Startup Items, Account and Settings: the title stands at the bar's left, nothing scrolls sideways", async () => {
        for (const [item, ready] of [
          ["App Uninstaller", ".apps-screen .empty-state"],
          ["Startup Items", ".results-bar"],
          ["Account", ".results-bar"],
          ["Settings", ".setting-row"],
        ]) {
          await until(win, clickText(".nav-item", item), `the ${item} item`);
          await until(
            win,
            "return document.querySelector('.results-bar h1')?.textContent === arguments[0] && !!document.querySelector(arguments[1])",
            `the ${item} screen`,
            [item, ready],
          );
          const slug = item.split(" ")[0].toLowerCase();
          await saveScreenshot(win, `layout-${slug}-${width}.png`);
          assert.equal((await win.execute(barShape)).title, 0, `${item}: the title's distance from the bar's left`);
          assert.deepEqual(await win.execute(measure, [[], "", []]), [], item);
        }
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
