// The look in the real window: the root's tokens, and each component in the
// states the screens put on it, read as computed styles from WebKitGTK; a
// duplicate set's folders laid out right to left with their separators in
// place. Screenshots of each screen go to the artifacts folder.
// Env: BRUMLET_PROGRAM (the test build's program), BRUMLET_ARTIFACTS.
import assert from "node:assert/strict";
import { mkdirSync, truncateSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { cropPng } from "./png.mjs";
import { Window } from "./webdriver.mjs";
import {
  artifacts,
  clickText,
  hourAgo,
  oldFile,
  program,
  saveScreenshot,
  signedInHome,
  signedInLayout,
  signedOutHome,
  signInWithCode,
  standInEnv,
  startStandIn,
  startUpdateSite,
  typeInto,
  until,
} from "./page.mjs";

const vertical = "linear-gradient(to bottom, var(--surface-2) 0%, var(--surface) 100%)";

// Each token resolved through a property that takes it, against its value.
const tokens = [
  ["--accent", "color", "#5aaa50"],
  ["--accent-light", "color", "#6ec463"],
  ["--accent-dark", "color", "#478a3e"],
  ["--bg", "color", "#0b1220"],
  ["--surface", "color", "#121b2d"],
  ["--surface-2", "color", "#17223a"],
  ["--surface-3", "color", "#1e2b47"],
  ["--border", "color", "rgba(255, 255, 255, .08)"],
  ["--border-strong", "color", "rgba(255, 255, 255, .14)"],
  ["--border-accent", "color", "rgba(90, 170, 80, .4)"],
  ["--ink", "color", "#e5e7eb"],
  ["--ink-secondary", "color", "#a8b0bf"],
  ["--ink-muted", "color", "#6b7488"],
  ["--cat-1", "color", "#54a84b"],
  ["--cat-2", "color", "#3e8fd0"],
  ["--cat-3", "color", "#b8892a"],
  ["--cat-4", "color", "#a46fd6"],
  ["--cat-5", "color", "#d0703e"],
  ["--warn", "color", "#d9a03c"],
  ["--danger", "color", "#e06c5a"],
  ["--radius-xs", "border-top-left-radius", "6px"],
  ["--radius-sm", "border-top-left-radius", "10px"],
  ["--radius", "border-top-left-radius", "14px"],
  ["--radius-lg", "border-top-left-radius", "20px"],
  ["--radius-pill", "border-top-left-radius", "999px"],
  ["--shadow-1", "box-shadow", "0 1px 2px rgba(0, 0, 0, .28)"],
  ["--shadow-2", "box-shadow", "0 4px 16px rgba(0, 0, 0, .35)"],
  ["--shadow-3", "box-shadow", "0 12px 40px rgba(0, 0, 0, .45)"],
  ["--ease", "transition-timing-function", "cubic-bezier(.32, .72, 0, 1)"],
  ["--spring", "transition-timing-function", "cubic-bezier(.34, 1.56, .64, 1)"],
  ["--fast", "transition-duration", ".16s"],
  ["--med", "transition-duration", ".22s"],
  ["--titlebar-h", "height", "38px"],
];

// Answers the rows whose computed value differs from what the expected text
// computes to on a probe element (so "var(--accent)" and "#5aaa50" compare
// equal). A row: [selector, optional "::pseudo", property, expected].
const mismatches = `
  const [rows] = arguments;
  // A fresh element each time, so no earlier value or transition carries
  // over; at the element's font size, so em lengths resolve alike, and with
  // a drawn border or outline, whose width is otherwise none.
  const want = (property, text, fontSize) => {
    const probe = document.createElement("div");
    probe.style.position = "absolute";
    probe.style.visibility = "hidden";
    probe.style.fontSize = fontSize;
    const drawn = /^(border-[a-z]+|outline)-width$/.exec(property);
    if (drawn) probe.style.setProperty(drawn[1] + "-style", "solid");
    probe.style.setProperty(property, text);
    document.body.appendChild(probe);
    const value = getComputedStyle(probe).getPropertyValue(property);
    probe.remove();
    return value;
  };
  // Read at rest: whatever the last click or move started has run out.
  for (const running of document.getAnimations()) {
    try {
      running.finish();
    } catch {
      // an endless one (a spinner) cannot finish and is not read here
    }
  }
  const wrong = [];
  for (const [selector, property, expected] of rows) {
    const [host, pseudo = null] = selector.split(/(?=::)/);
    const node = document.querySelector(host);
    const style = node ? getComputedStyle(node, pseudo) : null;
    const got = style ? style.getPropertyValue(property) : "(no element)";
    const expect = want(property, expected, style ? style.fontSize : "");
    if (got !== expect) wrong.push({ selector, property, got, expect });
  }
  return wrong;`;

// States a screen puts on only for a moment (a switch while its item
// changes, a card while a folder is dragged over it): put on by hand,
// without the transition, so the rule is read at rest.
const force = `
  const [selector, state, on] = arguments;
  const node = document.querySelector(selector);
  if (!node) return false;
  for (const each of [node, ...node.querySelectorAll("*")]) each.style.transition = on ? "none" : "";
  node.classList.toggle(state, on);
  return true;`;

// A transition started by the last click has ended well within this.
const settle = () => sleep(400);

describe("the look in the real window", () => {
  let win;
  let home;
  const pics = () => join(home, "pics");
  const longFolder = "a-folder-with-a-rather-long-name/and-another-one-below-it/and-a-third-level-that-runs-on/holiday-2024";
  before(async () => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    win = await Window.open(program, (scratch) => {
      home = scratch;
      return signedInHome(scratch, (home) => {
        const cache = join(home, ".cache");
        oldFile(join(cache, "old-report.bin"), 40_000);
        oldFile(join(cache, "thumbnails", "normal", "a.png"), 3_000);
        oldFile(join(cache, "thumbnails", "normal", "b.png"), 5_000);
        utimesSync(join(cache, "thumbnails"), hourAgo, hourAgo);
        const copy = (folder) => {
          mkdirSync(join(home, "pics", folder), { recursive: true });
          writeFileSync(join(home, "pics", folder, "photo.jpg"), Buffer.alloc(6000, 1));
        };
        for (const folder of ["short", longFolder, "Photos (old)"]) copy(folder);
        // Sparse: a large file's size without its blocks.
        writeFileSync(join(home, "pics", "disk.iso"), "");
        truncateSync(join(home, "pics", "disk.iso"), 60 * 1024 * 1024);
        const autostart = join(home, ".config", "autostart");
        mkdirSync(autostart, { recursive: true });
        writeFileSync(join(autostart, "notes.desktop"), "[Desktop Entry]\nType=Application\nName=Notes\nExec=/usr/bin/true\n");
      });
    });
    await signedInLayout(win);
    mkdirSync(artifacts, { recursive: true });
  });
  after(async () => {
    await win?.close();
  });

  test("every token is on the root with its value", async () => {
    const wrong = await win.execute(
      `const [rows] = arguments;
       const probe = (property, text) => {
         const node = document.createElement("div");
         node.style.setProperty(property, text);
         document.body.appendChild(node);
         const value = getComputedStyle(node).getPropertyValue(property);
         node.remove();
         return value;
       };
       return rows.filter(([token, property, value]) => probe(property, "var(" + token + ")") !== probe(property, value)
         || getComputedStyle(document.documentElement).getPropertyValue(token).trim() === "");`,
      [tokens],
    );
    assert.deepEqual(wrong, []);
  });

  test("home: the cards", async () => {
    await until(win, "return !!document.querySelector('.home-card')", "the home view");
    await settle();
    assert.deepEqual(
      await win.execute(mismatches, [
        [
          [".sidebar", "width", "220px"],
          [".home", "max-width", "860px"],
          [".home-grid", "display", "grid"],
          [".home-grid", "column-gap", "14px"],
          [".home-card", "background-image", vertical],
          [".home-card", "border-top-left-radius", "var(--radius)"],
          [".home-card", "box-shadow", "var(--shadow-1)"],
          [".home-card", "transition-duration", "var(--med), var(--med), var(--med)"],
          [".home-card::before", "height", "1px"],
          [".home-card .icon", "width", "26px"],
          [".home-card-name", "font-weight", "650"],
          [".home-card-blurb", "font-size", "12.5px"],
          [".home-intro h1", "font-size", "24px"],
        ],
      ]),
      [],
    );
    await saveScreenshot(win, "look-home.png");
    await win.hover(".home-card");
    await settle();
    assert.deepEqual(
      await win.execute(mismatches, [
        [
          [".home-card", "transform", "translateY(-2px)"],
          [".home-card", "box-shadow", "var(--shadow-2)"],
          [".home-card", "border-top-color", "var(--border-strong)"],
        ],
      ]),
      [],
    );
  });

  test("launcher card: droppable dashed, drag-over in the accent, the orb; the active navigation item", async () => {
    await until(win, clickText(".nav-item", "Duplicate Finder"), "the Duplicate Finder item");
    await until(win, "return !!document.querySelector('.tool-card.droppable')", "the droppable card");
    // The marker grows and the item's fill fades in after the click.
    await settle();
    assert.equal(await win.execute(force, [".tool-card", "drag-over", true]), true);
    const wrong = await win.execute(mismatches, [
      [
        [".nav-item.active", "background-color", "#5aaa5021"],
        [".nav-item.active", "color", "#eaf6e8"],
        [".nav-item.active::before", "background-color", "var(--accent-light)"],
        [".nav-item.active::before", "height", "18px"],
        [".nav-item.active::before", "left", "-12px"],
        [".tool-card", "width", "340px"],
        [".tool-card", "border-top-style", "dashed"],
        [".tool-card", "border-top-left-radius", "var(--radius)"],
        [".tool-card", "row-gap", "14px"],
        [".tool-card.drag-over", "border-top-color", "var(--accent)"],
        [".tool-card.drag-over", "background-image", "linear-gradient(to bottom, #1a2942 0%, var(--surface) 100%)"],
        [".tool-card h2", "font-size", "17px"],
        [".tool-card p", "min-height", "42px"],
        [".orb", "width", "148px"],
        [".orb", "background-color", "var(--surface-3)"],
        [".orb svg.icon", "width", "52px"],
      ],
    ]);
    await saveScreenshot(win, "look-launcher-drag-over.png");
    await win.execute(force, [".tool-card", "drag-over", false]);
    assert.deepEqual(wrong, []);
  });

  test("Disk Cleaner: bar, open category, on and mixed boxes, an open explanation, the dialog's chosen option", async () => {
    await until(win, clickText(".nav-item", "Disk Cleaner"), "the Disk Cleaner item");
    await until(win, clickText("button", "Scan this device"), "the scan button");
    await until(win, "return !!document.querySelector('.cat-row')", "the categories");
    // Open every category; in the first with two entries, tick the category,
    // then untick one entry, so its box shows mixed.
    await win.execute("for (const head of document.querySelectorAll('.cat-head')) if (!head.querySelector('.chev.open')) head.click();");
    const made = await until(
      win,
      `for (const row of document.querySelectorAll('.cat-row')) {
         const boxes = row.querySelectorAll('.cat-entries .check');
         if (boxes.length < 2) continue;
         const whole = row.querySelector('.cat-head .check');
         if (whole.getAttribute('aria-checked') !== 'true') whole.click();
         return 'ticked';
       }
       return false;`,
      "a category with two entries",
    );
    assert.equal(made, "ticked");
    await until(
      win,
      `const row = [...document.querySelectorAll('.cat-row')].find((r) => r.querySelector('.cat-head .check[aria-checked="true"]')
         && r.querySelectorAll('.cat-entries .check').length >= 2);
       if (!row) return false;
       row.querySelector('.cat-entries .check').click();
       return true;`,
      "an entry to untick",
    );
    await until(win, "return !!document.querySelector('.check.mixed')", "a mixed box");
    await until(win, "const t = document.querySelector('.explain-toggle'); if (!t) return false; t.click(); return true;", "an explanation toggle");
    await until(win, "return !!document.querySelector('.explain-panel')", "the panel");
    await settle();
    const wrong = await win.execute(mismatches, [
      [
        [".results-bar", "background-image", vertical],
        [".results-bar", "padding-left", "18px"],
        [".results-bar", "border-top-left-radius", "var(--radius)"],
        [".results-bar", "box-shadow", "var(--shadow-1)"],
        [".results-bar", "column-gap", "16px"],
        [".results-bar h1", "font-size", "19px"],
        [".results-bar h1", "font-weight", "660"],
        [".selected-note b", "color", "var(--accent-light)"],
        [".ring-panel", "width", "300px"],
        [".cat-row", "border-top-left-radius", "var(--radius-sm)"],
        [".cat-row", "background-color", "var(--surface)"],
        [".cat-head .chev", "width", "12px"],
        [".cat-head .chev.open", "transform", "rotate(90deg)"],
        [".cat-dot", "border-top-left-radius", "var(--radius-xs)"],
        [".cat-size", "font-weight", "650"],
        [".cat-entries", "padding-left", "40px"],
        [".cat-entries", "border-top-color", "var(--border)"],
        [".entry-row", "font-size", "13px"],
        [".entry-name", "color", "var(--ink-secondary)"],
        [".check.on", "background-color", "var(--accent)"],
        [".check.on", "border-top-color", "var(--accent)"],
        [".check.mixed", "background-color", "var(--surface-3)"],
        [".check.mixed", "border-top-color", "var(--accent)"],
        [".check.mixed", "color", "var(--accent-light)"],
        [".check:not(.on):not(.mixed)", "background-color", "var(--surface-3)"],
        [".check:not(.on):not(.mixed)", "border-top-color", "var(--border-strong)"],
        [".explain-toggle.open", "border-top-color", "var(--border-accent)"],
        [".explain-toggle.open", "color", "var(--accent-light)"],
        [".explain-toggle.open", "font-size", "11.5px"],
        [".explain-toggle.open", "margin-left", "8px"],
        [".explain-panel", "margin-left", "28px"],
        [".explain-panel", "background-color", "var(--surface-2)"],
        [".explain-verdict", "font-size", "11.5px"],
        [".explain-link", "color", "var(--accent-light)"],
        [".explain-link", "text-underline-offset", "2px"],
      ],
    ]);
    assert.deepEqual(wrong, []);
    assert.equal(await win.execute("return document.querySelector('.chev.open').textContent"), "▶");
    await saveScreenshot(win, "look-cleaner-results.png");

    // Under the pointer a row takes the raised fill and the stronger border.
    await win.hover(".cat-row:last-child .cat-head");
    await settle();
    const hovered = await win.execute(mismatches, [
      [
        [".cat-row:last-child", "background-color", "var(--surface-2)"],
        [".cat-row:last-child", "border-top-color", "var(--border-strong)"],
        [".cat-row:last-child", "transition-duration", "var(--fast), var(--fast)"],
        [".cat-row:first-child", "background-color", "var(--surface)"],
        [".cat-row:first-child", "border-top-color", "var(--border)"],
      ],
    ]);
    assert.deepEqual(hovered, []);

    await until(win, clickText(".results-bar .btn-primary", "Clean"), "the Clean button");
    await until(win, "return !!document.querySelector('.modal')", "the dialog");
    await settle();
    const dialog = await win.execute(mismatches, [
      [
        [".modal-backdrop", "z-index", "40"],
        [".modal", "width", "440px"],
        [".modal", "border-top-left-radius", "var(--radius)"],
        [".mode-option.active", "border-top-color", "var(--accent)"],
        [".mode-option.active .radio", "background-image", "radial-gradient(circle, var(--accent) 45%, transparent 50%)"],
        [".mode-option.active .radio", "border-top-color", "var(--accent)"],
        [".mode-option:not(.active) .radio", "background-image", "none"],
        [".mode-option:not(.active)", "border-top-color", "var(--border)"],
        [".mode-option .mode-detail", "font-size", "13px"],
      ],
    ]);
    await saveScreenshot(win, "look-clean-dialog.png");
    await until(win, clickText(".modal-actions button", "Cancel"), "Cancel");
    assert.deepEqual(dialog, []);
  });

  test("Duplicate Finder: folders right to left, their separators in place, the end kept when cut", async () => {
    await until(win, clickText(".nav-item", "Duplicate Finder"), "the Duplicate Finder item");
    const dropped = await win.invoke("test:shell_drop", { uris: [`file://${encodeURI(pics())}`] });
    assert.deepEqual(dropped, { ok: true, value: null });
    await until(win, "return document.querySelectorAll('.dup-path').length === 3", "one set of three");
    // Narrow enough that the long folder is cut and the others are whole.
    // The scratch home's own path is in every folder, so the width comes
    // from the room the whole ones leave before their "keep".
    await win.execute(
      `const group = document.querySelector('.dup-group');
       const rows = [...group.querySelectorAll('.dup-path')].filter((row) => !row.textContent.includes('holiday-2024'));
       const spare = Math.min(...rows.map((row) => {
         const gap = parseFloat(getComputedStyle(row).columnGap);
         return row.querySelector('.keep').getBoundingClientRect().left - row.querySelector('.path').getBoundingClientRect().right - gap;
       }));
       group.style.width = Math.ceil(group.getBoundingClientRect().width - spare + 24) + 'px';`,
    );
    await settle();
    assert.deepEqual(
      await win.execute(mismatches, [
        [
          [".dup-group", "background-image", vertical],
          [".dup-group", "border-top-left-radius", "var(--radius)"],
          [".dup-group-head .meta", "color", "var(--ink-muted)"],
          [".dup-path", "font-size", "13px"],
          [".dup-path .path", "direction", "rtl"],
          [".dup-path .path", "text-align", "left"],
          [".dup-path .path", "text-overflow", "ellipsis"],
          [".dup-path .keep", "font-size", "11px"],
          [".dup-path .keep", "border-top-color", "var(--border-accent)"],
        ],
      ]),
      [],
    );
    await saveScreenshot(win, "look-duplicates.png");
    const group = await win.execute("const r = document.querySelector('.dup-group').getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height, scale: devicePixelRatio };");
    const scaled = Object.fromEntries(["x", "y", "width", "height"].map((key) => [key, group[key] * group.scale]));
    writeFileSync(join(artifacts, "look-duplicate-paths.png"), cropPng(await win.screenshot(), scaled));
    // Where a folder's first slash and last character are drawn, measured
    // on its text (0 opens its left-to-right isolate, marks close it). WebKit reports no
    // useful boxes for characters an ellipsis hides, so a cut folder is only
    // seen cut here, and looked at in the crop. A copy without the isolate
    // shows the fault it mends: the first slash drawn at the right end.
    const layout = await win.execute(
      `const measure = (span, first) => {
         const text = span.firstChild;
         const at = (i) => { const r = document.createRange(); r.setStart(text, i); r.setEnd(text, i + 1); return r.getBoundingClientRect(); };
         const box = span.getBoundingClientRect();
         let last = text.length - 1;
         while (/\\p{Cf}/u.test(text.data[last])) last--;
         const cut = span.scrollWidth > span.clientWidth;
         if (cut) return { cut };
         return {
           cut,
           slashAtLeft: Math.abs(at(first).left - box.left) < 1.5,
           slashBeforeNext: at(first).left < at(first + 1).left,
           lastAfterPrevious: at(last).left > at(last - 1).left,
         };
       };
       const spans = [...document.querySelectorAll('.dup-path .path')];
       const unmarked = (span) => span.textContent.replace(/\\p{Cf}/gu, '');
       const shown = Object.fromEntries(spans.map((span) => [unmarked(span).split('/').pop(), measure(span, 1)]));
       const bare = spans.find((span) => unmarked(span).endsWith('/short')).cloneNode(true);
       bare.textContent = unmarked(bare);
       const row = document.createElement('div');
       row.className = 'dup-path';
       row.appendChild(bare);
       document.querySelector('.dup-group').appendChild(row);
       shown.withoutIsolate = measure(bare, 0);
       row.remove();
       return shown;`,
    );
    const whole = { cut: false, slashAtLeft: true, slashBeforeNext: true, lastAfterPrevious: true };
    assert.deepEqual(layout, {
      short: whole,
      "Photos (old)": whole,
      "holiday-2024": { cut: true },
      withoutIsolate: { cut: false, slashAtLeft: false, slashBeforeNext: false, lastAfterPrevious: true },
    });
  });

  test("Large & Old Files: the active chip and the file rows", async () => {
    await until(win, clickText(".nav-item", "Large & Old Files"), "the Large & Old Files item");
    const dropped = await win.invoke("test:shell_drop", { uris: [`file://${encodeURI(pics())}`] });
    assert.deepEqual(dropped, { ok: true, value: null });
    await until(win, "return !!document.querySelector('.file-row')", "the file rows");
    await settle();
    assert.deepEqual(
      await win.execute(mismatches, [
        [
          [".chip.active", "background-color", "var(--surface-3)"],
          [".chip.active", "border-top-color", "var(--accent)"],
          [".chip.active", "color", "var(--ink)"],
          [".chip:not(.active)", "background-color", "var(--surface)"],
          [".chip:not(.active)", "border-top-color", "var(--border-strong)"],
          [".file-table", "row-gap", "4px"],
          [".file-row", "border-top-left-radius", "var(--radius-sm)"],
          [".file-row", "background-color", "var(--surface)"],
          [".file-kind", "width", "150px"],
          [".file-age", "width", "120px"],
          [".file-size", "width", "88px"],
          [".file-size", "font-weight", "600"],
          [".file-path", "font-size", "11.5px"],
        ],
      ]),
      [],
    );
    await win.hover(".file-row");
    await settle();
    assert.deepEqual(
      await win.execute(mismatches, [
        [
          [".file-row", "background-color", "var(--surface-2)"],
          [".file-row", "border-top-color", "var(--border-strong)"],
        ],
      ]),
      [],
    );
    await saveScreenshot(win, "look-large-files.png");
  });

  test("App Uninstaller on Linux: the bar and the note as an empty state", async () => {
    await until(win, clickText(".nav-item", "App Uninstaller"), "the App Uninstaller item");
    await until(win, "return !!document.querySelector('.apps-screen .empty-state')", "the note");
    await settle();
    assert.deepEqual(
      await win.execute(mismatches, [
        [
          [".results-bar h1", "font-size", "19px"],
          [".empty-state", "padding-top", "60px"],
          [".empty-state", "text-align", "center"],
          [".empty-state", "color", "var(--ink-secondary)"],
        ],
      ]),
      [],
    );
    await saveScreenshot(win, "look-apps.png");
  });

  test("Startup Items: a switch on, and busy at half opacity", async () => {
    await until(win, clickText(".nav-item", "Startup Items"), "the Startup Items item");
    await until(win, "return !!document.querySelector('.toggle.on')", "a switched-on item");
    await settle();
    assert.equal(await win.execute(force, [".toggle", "busy", true]), true);
    const wrong = await win.execute(mismatches, [
      [
        [".toggle.on", "background-color", "var(--accent)"],
        [".toggle.on", "border-top-color", "var(--accent)"],
        [".toggle.on .knob", "transform", "translateX(18px)"],
        [".toggle.on .knob", "background-color", "#08130a"],
        [".toggle.busy", "opacity", ".5"],
        [".toggle", "width", "42px"],
        [".startup-row", "border-top-left-radius", "var(--radius-sm)"],
        [".startup-source", "width", "130px"],
      ],
    ]);
    await saveScreenshot(win, "look-startup-busy.png");
    await win.execute(force, [".toggle", "busy", false]);
    assert.deepEqual(wrong, []);
  });
});

describe("the look of sign-in, the update bar, Settings and Account in the real window", () => {
  let standIn;
  let site;
  let win;
  before(async () => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    standIn = startStandIn();
    site = await startUpdateSite("99.0.0");
    const env = { ...(await standInEnv(await standIn.base())), ...site.env };
    win = await Window.open(program, (scratch) => signedOutHome(scratch, env));
    mkdirSync(artifacts, { recursive: true });
  });
  after(async () => {
    await win?.close();
    standIn?.stop();
    site?.stop();
  });

  test("sign-in: the screen, the card, and the update line's quiet check finding a version", async () => {
    await until(win, "return !!document.querySelector('.signin-card .signin-lead')", "the sign-in screen");
    await until(win, "return document.querySelector('.signin-escape')?.textContent.includes('99.0.0')", "the update line's offer");
    await settle();
    assert.deepEqual(
      await win.execute(mismatches, [
        [
          [".signin", "display", "flex"],
          [".signin", "flex-direction", "column"],
          [".signin", "justify-content", "center"],
          [".signin", "align-items", "center"],
          [".signin", "row-gap", "22px"],
          [".signin", "padding-top", "30px"],
          [".signin", "background-image", "radial-gradient(900px 500px at 50% -10%, #131f38 0%, var(--bg) 60%)"],
          [".signin-card", "width", "420px"],
          [".signin-card", "background-image", vertical],
          [".signin-card", "border-top-color", "var(--border)"],
          [".signin-card", "border-top-left-radius", "var(--radius)"],
          [".signin-card", "padding-top", "34px"],
          [".signin-card", "padding-left", "30px"],
          [".signin-card", "row-gap", "14px"],
          [".signin-card", "text-align", "center"],
          [".signin-card", "overflow-y", "auto"],
          [".signin-card h1", "font-size", "20px"],
          [".signin-card h1", "font-weight", "650"],
          [".signin-card h1", "margin-top", "0px"],
          [".signin-lead", "color", "var(--ink)"],
          [".signin-lead", "margin-bottom", "0px"],
          [".signin-note", "color", "var(--ink-secondary)"],
          [".signin-note", "font-size", "12.5px"],
          [".signin-note", "line-height", "18.75px"],
          [".signin-legal", "color", "var(--ink-muted)"],
          [".signin-legal", "max-width", "420px"],
          [".signin-legal", "font-size", "12.5px"],
          [".signin-escape", "display", "flex"],
          [".signin-escape", "flex-wrap", "wrap"],
          [".signin-escape", "justify-content", "center"],
          [".signin-escape", "align-items", "baseline"],
          [".signin-escape", "column-gap", "6px"],
          [".signin-escape", "color", "var(--ink-muted)"],
          [".signin-escape", "font-size", "12.5px"],
          [".signin-escape .linklike", "text-decoration-line", "underline"],
          [".signin-escape .linklike", "color", "var(--ink-secondary)"],
        ],
      ]),
      [],
    );
    // The card's limit follows the window: its height less 120px.
    assert.equal(await win.execute("return getComputedStyle(document.querySelector('.signin-card')).maxHeight === (innerHeight - 120) + 'px'"), true);
    // Nothing of the card can be selected.
    assert.equal(await win.execute("return getComputedStyle(document.querySelector('.signin-lead')).webkitUserSelect"), "none");
    await saveScreenshot(win, "look-signin.png");
  });

  test("sign-in: waiting in the browser with the spinner and the pairing code", async () => {
    await until(win, clickText(".signin-card button", "Continue in your browser"), "the browser route");
    await until(win, "return !!document.querySelector('.signin-pairing-code')", "the pairing code");
    await settle();
    const wrong = await win.execute(mismatches, [
      [
        [".signin-spinner", "width", "34px"],
        [".signin-spinner", "border-top-width", "3px"],
        [".signin-spinner", "border-top-color", "var(--accent)"],
        [".signin-spinner", "border-right-color", "var(--surface-3)"],
        [".signin-spinner", "border-top-left-radius", "50%"],
        [".signin-spinner", "animation-name", "spin"],
        [".signin-spinner", "animation-duration", ".9s"],
        [".signin-spinner", "animation-iteration-count", "infinite"],
        [".signin-pairing", "border-top-style", "dashed"],
        [".signin-pairing", "border-top-color", "var(--border)"],
        [".signin-pairing", "border-top-left-radius", "var(--radius-sm)"],
        [".signin-pairing", "padding-top", "12px"],
        [".signin-pairing-label", "font-size", "12.5px"],
        [".signin-pairing-label", "color", "var(--ink-secondary)"],
        [".signin-pairing-code", "margin-top", "8px"],
        [".signin-pairing-code", "font-family", "ui-monospace, SFMono-Regular, Menlo, Consolas, monospace"],
        [".signin-pairing-code", "font-size", "22px"],
        [".signin-pairing-code", "font-weight", "700"],
        [".signin-pairing-code", "letter-spacing", ".18em"],
        [".signin-pairing-code", "color", "var(--ink)"],
        [".signin-countdown", "color", "var(--ink-muted)"],
        [".signin-countdown", "font-size", "12.5px"],
      ],
    ]);
    assert.deepEqual(wrong, []);
    // One click on the code selects all of it.
    await win.click(".signin-pairing-code");
    assert.equal(
      await win.execute("return String(getSelection()) === document.querySelector('.signin-pairing-code').textContent"),
      true,
    );
    await saveScreenshot(win, "look-signin-waiting.png");
  });

  test("sign-in: the e-mail form with its consent, the focused field's ring, the code field", async () => {
    await until(win, clickText(".signin-card button", "Email me a code instead"), "the code route");
    await until(win, "return !!document.querySelector('.signin-consent')", "the e-mail form");
    await win.execute("document.querySelector('#signin-email').focus()");
    await settle();
    const wrong = await win.execute(mismatches, [
      [
        [".signin-form", "display", "flex"],
        [".signin-form", "align-items", "stretch"],
        [".signin-form", "row-gap", "12px"],
        [".signin-form", "text-align", "left"],
        [".signin-label", "font-size", "12.5px"],
        [".signin-label", "font-weight", "600"],
        [".signin-label", "color", "var(--ink)"],
        [".signin-input", "padding-left", "12px"],
        [".signin-input", "border-top-left-radius", "var(--radius-sm)"],
        [".signin-input", "border-top-color", "var(--border)"],
        [".signin-input", "background-color", "var(--surface)"],
        [".signin-input", "color", "var(--ink)"],
        [".signin-input", "transition-duration", "var(--fast), var(--fast)"],
        [".signin-input:focus", "outline-color", "var(--accent)"],
        [".signin-input:focus", "outline-width", "2px"],
        [".signin-input:focus", "outline-offset", "1px"],
        [".signin-input:focus", "box-shadow", "inset 0 1px 2px #00000040, 0 0 0 3px #5aaa5038"],
        [".signin-consent", "row-gap", "10px"],
        [".signin-consent", "padding-top", "12px"],
        [".signin-consent", "border-top-left-radius", "var(--radius-sm)"],
        [".signin-consent", "background-color", "color-mix(in srgb, #121b2d 60%, transparent)"],
        [".signin-check", "display", "flex"],
        [".signin-check", "align-items", "flex-start"],
        [".signin-check", "column-gap", "9px"],
        [".signin-check", "font-size", "12.5px"],
        [".signin-check", "color", "var(--ink-secondary)"],
        [".signin-check", "cursor", "pointer"],
        [".signin-check input", "margin-top", "2px"],
        [".signin-check input", "flex-shrink", "0"],
        [".signin-check input", "accent-color", "var(--accent)"],
        [".signin-check i", "font-style", "normal"],
        [".signin-check i", "color", "var(--ink-muted)"],
      ],
    ]);
    await saveScreenshot(win, "look-signin-email.png");
    assert.deepEqual(wrong, []);
    // The code's own field, once a code is on its way.
    await until(win, typeInto, "the e-mail field", ["#signin-email", "e2e-look@brumlet.test"]);
    await until(win, clickText(".signin-form button", "Email me a code"), "the request button");
    await until(win, "return !!document.querySelector('.signin-code-input')", "the code field");
    await settle();
    assert.deepEqual(
      await win.execute(mismatches, [
        [
          [".signin-code-input", "font-family", "ui-monospace, SFMono-Regular, Menlo, Consolas, monospace"],
          [".signin-code-input", "font-size", "20px"],
          [".signin-code-input", "letter-spacing", ".3em"],
          [".signin-code-input", "text-align", "center"],
        ],
      ]),
      [],
    );
  });

  test("the update bar over Home once signed in", async () => {
    await win.reload();
    await signInWithCode(win, standIn, "e2e-look@brumlet.test");
    await until(win, "return !!document.querySelector('.update-bar')", "the update bar", [], 400);
    await settle();
    assert.deepEqual(
      await win.execute(mismatches, [
        [
          [".update-bar", "display", "flex"],
          [".update-bar", "align-items", "center"],
          [".update-bar", "column-gap", "12px"],
          [".update-bar", "margin-top", "-8px"],
          [".update-bar", "margin-left", "-4px"],
          [".update-bar", "margin-bottom", "18px"],
          [".update-bar", "padding-top", "9px"],
          [".update-bar", "padding-left", "16px"],
          [".update-bar", "background-color", "color-mix(in srgb, #5aaa50 14%, #17223a)"],
          [".update-bar", "border-bottom-color", "var(--border)"],
          [".update-bar", "border-bottom-width", "1px"],
          [".update-bar", "border-top-width", "0px"],
          [".update-bar", "font-size", "13px"],
          [".update-bar", "color", "var(--ink)"],
          [".update-bar span", "flex-grow", "1"],
          [".update-bar span", "min-width", "0px"],
          [".update-bar .btn-primary", "padding-left", "11px"],
          [".update-bar .btn-primary", "font-size", "12.5px"],
        ],
      ]),
      [],
    );
    assert.match(await win.execute("return document.querySelector('.update-bar span').textContent"), /Version 99\.0\.0 of Brumlet is available\./);
    await saveScreenshot(win, "look-update-bar.png");
  });

  test("Settings: groups, rows, the choice list, the log view, a row brought into view", async () => {
    await until(win, clickText(".nav-item", "Settings"), "the Settings item");
    await until(win, "return !!document.querySelector('.setting-row .select')", "the settings");
    await until(win, clickText(".setting-row button", "Show"), "the log's Show button");
    await until(win, "return !!document.querySelector('.log-view')", "the log view");
    await settle();
    const rows = [
      [".settings-group", "max-width", "720px"],
      [".settings-group", "margin-bottom", "26px"],
      [".settings-group h2", "font-size", "13px"],
      [".settings-group h2", "text-transform", "uppercase"],
      [".settings-group h2", "letter-spacing", ".06em"],
      [".settings-group h2", "color", "var(--ink-muted)"],
      [".settings-group h2", "margin-bottom", "10px"],
      [".setting-row", "display", "flex"],
      [".setting-row", "align-items", "center"],
      [".setting-row", "column-gap", "20px"],
      [".setting-row", "padding-top", "14px"],
      [".setting-row", "padding-left", "17px"],
      [".setting-row", "background-image", vertical],
      [".setting-row", "border-top-color", "var(--border)"],
      [".setting-row", "border-top-left-radius", "var(--radius)"],
      [".setting-row", "margin-bottom", "8px"],
      [".setting-row", "box-shadow", "var(--shadow-1)"],
      [".setting-text", "flex-grow", "1"],
      [".setting-text", "flex-direction", "column"],
      [".setting-text", "row-gap", "3px"],
      [".setting-text > span", "color", "var(--ink-secondary)"],
      [".setting-text > span", "font-size", "12.5px"],
      [".setting-text > span", "line-height", "18.125px"],
      [".select", "background-color", "var(--surface-3)"],
      [".select", "border-top-color", "var(--border-strong)"],
      [".select", "border-top-left-radius", "var(--radius-sm)"],
      [".select", "color", "var(--ink)"],
      [".select", "padding-top", "7px"],
      [".select", "padding-left", "10px"],
      [".select", "font-size", "13px"],
      [".select", "flex-shrink", "0"],
      [".setting-actions", "flex-wrap", "wrap"],
      [".setting-actions", "column-gap", "8px"],
      [".setting-actions", "align-items", "stretch"],
      [".setting-actions", "margin-top", "4px"],
      [".log-view", "max-width", "720px"],
      [".log-view", "max-height", "300px"],
      [".log-view", "overflow-x", "auto"],
      [".log-view", "overflow-y", "auto"],
      [".log-view", "margin-bottom", "8px"],
      [".log-view", "padding-top", "12px"],
      [".log-view", "padding-left", "14px"],
      [".log-view", "background-color", "#0a0f1b"],
      [".log-view", "border-top-color", "var(--border)"],
      [".log-view", "border-top-left-radius", "var(--radius-sm)"],
      [".log-view", "font-family", "ui-monospace, SFMono-Regular, Menlo, monospace"],
      [".log-view", "font-size", "11.5px"],
      [".log-view", "color", "var(--ink-secondary)"],
      [".log-view", "white-space", "pre"],
      [".log-view", "-webkit-user-select", "text"],
      [".settings-footnote", "max-width", "720px"],
      [".settings-footnote", "color", "var(--ink-muted)"],
      [".settings-footnote", "font-size", "12px"],
    ];
    assert.deepEqual(await win.execute(mismatches, [rows]), []);
    // The one row Home can bring into view, highlighted as it would be.
    assert.equal(await win.execute(force, ["#sync-activity", "setting-row-focus", true]), true);
    const focused = await win.execute(mismatches, [
      [
        ["#sync-activity", "outline-style", "solid"],
        ["#sync-activity", "outline-width", "2px"],
        ["#sync-activity", "outline-color", "var(--accent)"],
        ["#sync-activity", "outline-offset", "2px"],
      ],
    ]);
    await win.execute(force, ["#sync-activity", "setting-row-focus", false]);
    assert.deepEqual(focused, []);
    await win.hover(".setting-row");
    await settle();
    assert.deepEqual(await win.execute(mismatches, [[[".setting-row", "border-top-color", "var(--border-strong)"]]]), []);
    await win.execute("document.querySelector('.content').scrollTop = 0");
    await saveScreenshot(win, "look-settings.png");
    await win.execute("document.querySelector('.log-view').scrollIntoView({ block: 'center' })");
    await saveScreenshot(win, "look-settings-log.png");
  });

  test("Account: the lists, a badge, the confirmation of a deletion", async () => {
    await until(win, clickText(".nav-item", "Account"), "the Account item");
    await until(win, "return !!document.querySelector('.account-list .setting-row')", "the account lists");
    await until(win, clickText(".setting-row button", "Delete"), "the Delete button");
    await until(win, "return !!document.querySelector('.danger-confirm')", "the confirmation");
    // A device signed out elsewhere carries the badge; this account has
    // none, so one is put inside the device's name as the list would.
    await win.execute("const b = document.createElement('span'); b.className = 'badge'; b.textContent = 'signed out'; document.querySelector('.account-list .setting-text b').appendChild(b);");
    await settle();
    const wrong = await win.execute(mismatches, [
      [
        [".account-list", "list-style-type", "none"],
        [".account-list", "margin-top", "0px"],
        [".account-list", "padding-left", "0px"],
        [".account-list", "max-width", "720px"],
        [".badge", "margin-left", "8px"],
        [".badge", "padding-left", "8px"],
        [".badge", "border-top-left-radius", "var(--radius-pill)"],
        [".badge", "background-color", "var(--surface-2)"],
        [".badge", "color", "var(--ink-muted)"],
        [".badge", "font-size", "11px"],
        [".badge", "font-weight", "400"],
        [".badge", "vertical-align", "middle"],
        [".danger-confirm", "display", "flex"],
        [".danger-confirm", "flex-direction", "column"],
        [".danger-confirm", "align-items", "flex-start"],
        [".danger-confirm", "row-gap", "10px"],
        [".danger-confirm", "padding-top", "14px"],
        [".danger-confirm", "padding-left", "16px"],
        [".danger-confirm", "border-top-color", "var(--danger)"],
        [".danger-confirm", "border-top-left-radius", "var(--radius-sm)"],
        [".danger-confirm", "margin-bottom", "8px"],
      ],
    ]);
    await win.execute("document.querySelector('.danger-confirm').scrollIntoView({ block: 'center' })");
    await saveScreenshot(win, "look-account.png");
    assert.deepEqual(wrong, []);
  });
});
