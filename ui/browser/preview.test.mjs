// The built page in Debian's chromium, served on loopback in preview mode
// (no shell global): the tokens, the minimum window layout, reduced motion,
// and that the preview never requests a shell module file.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { signInWithCode } from "./signin-steps.mjs";
import { artifacts, openPreview } from "./preview.mjs";


const tokens = {
  "--accent": "#5aaa50",
  "--accent-light": "#6ec463",
  "--accent-dark": "#478a3e",
  "--bg": "#0b1220",
  "--surface": "#121b2d",
  "--surface-2": "#17223a",
  "--surface-3": "#1e2b47",
  "--border": "rgba(255, 255, 255, 0.08)",
  "--border-strong": "rgba(255, 255, 255, 0.14)",
  "--border-accent": "rgba(90, 170, 80, 0.4)",
  "--ink": "#e5e7eb",
  "--ink-secondary": "#a8b0bf",
  "--ink-muted": "#6b7488",
  "--cat-1": "#54a84b",
  "--cat-2": "#3e8fd0",
  "--cat-3": "#b8892a",
  "--cat-4": "#a46fd6",
  "--cat-5": "#d0703e",
  "--warn": "#d9a03c",
  "--danger": "#e06c5a",
  "--radius-xs": "6px",
  "--radius-sm": "10px",
  "--radius": "14px",
  "--radius-lg": "20px",
  "--radius-pill": "999px",
  "--shadow-1": "0 1px 2px rgba(0, 0, 0, 0.28)",
  "--shadow-2": "0 4px 16px rgba(0, 0, 0, 0.35)",
  "--shadow-3": "0 12px 40px rgba(0, 0, 0, 0.45)",
  "--ease": "cubic-bezier(0.32, 0.72, 0, 1)",
  "--spring": "cubic-bezier(0.34, 1.56, 0.64, 1)",
  "--fast": "0.16s",
  "--med": "0.22s",
  "--titlebar-h": "38px",
};

describe("the page in a browser, preview mode", () => {
  let preview;
  let browser;
  let url;

  before(async () => {
    preview = await openPreview();
    ({ browser, url } = preview);
  });

  after(async () => {
    await preview?.close();
  });

  async function open(options = {}) {
    const page = await browser.newPage();
    const requests = [];
    page.on("request", (request) => requests.push(new URL(request.url()).pathname));
    if (options.reducedMotion) await page.emulateMedia({ reducedMotion: "reduce" });
    if (options.viewport) await page.setViewportSize(options.viewport);
    await page.goto(url);
    // The preview starts signed out; its fixed code signs it in.
    await signInWithCode(page);
    return { page, requests };
  }

  test("every token is a custom property on the root", async () => {
    const { page } = await open();
    const found = await page.evaluate((names) => {
      const style = getComputedStyle(document.documentElement);
      return Object.fromEntries(names.map((name) => [name, style.getPropertyValue(name).trim()]));
    }, Object.keys(tokens));
    // The minifier drops leading zeros (0.08 becomes .08); the value is the same.
    const plain = (record) =>
      Object.fromEntries(Object.entries(record).map(([name, value]) => [name, value.replace(/(^|[^\d])0\./g, "$1.")]));
    assert.deepEqual(plain(found), plain(tokens));
    const body = await page.evaluate(() => {
      const style = getComputedStyle(document.body);
      return { select: style.webkitUserSelect || style.userSelect, size: style.fontSize, line: style.lineHeight };
    });
    assert.deepEqual(body, { select: "none", size: "14px", line: "21px" });
    await page.close();
  });

  test("at the 900x620 minimum the sidebar keeps 220px and only the content scrolls", async () => {
    const { page } = await open({ viewport: { width: 900, height: 620 } });
    const layout = await page.evaluate(() => {
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      const content = document.querySelector(".content");
      const filler = document.createElement("div");
      filler.style.height = "3000px";
      content.appendChild(filler);
      const result = {
        sidebar: box(".sidebar").width,
        sidebarHeight: box(".sidebar").height,
        contentLeft: box(".content").left,
        contentRight: box(".content").right,
        contentScrolls: content.scrollHeight > content.clientHeight && getComputedStyle(content).overflowY === "scroll",
        pageScrolls: document.documentElement.scrollHeight > innerHeight || document.documentElement.scrollWidth > innerWidth,
        drag: box(".titlebar-drag").height,
      };
      filler.remove();
      return result;
    });
    assert.deepEqual(layout, {
      sidebar: 220,
      sidebarHeight: 620,
      contentLeft: 220,
      contentRight: 900,
      contentScrolls: true,
      pageScrolls: false,
      drag: 38,
    });
    await page.close();
  });

  async function markerAfterClick(page) {
    await page.click(".nav-item >> nth=1");
    return page.evaluate(() => {
      const style = getComputedStyle(document.querySelector(".nav-item.active"), "::before");
      return { duration: parseFloat(style.animationDuration), height: parseFloat(style.height) };
    });
  }

  test("reduced motion: animations and transitions end at once", async () => {
    const { page } = await open({ reducedMotion: "reduce" });
    const marker = await markerAfterClick(page);
    assert.ok(marker.duration < 0.001, `marker runs ${marker.duration}s`);
    assert.equal(marker.height, 18);
    const button = await page.evaluate(() => parseFloat(getComputedStyle(document.querySelector(".nav-item")).transitionDuration));
    assert.ok(button < 0.001, `transition runs ${button}s`);
    await page.close();

    const normal = await open();
    assert.equal((await markerAfterClick(normal.page)).duration, 0.26);
    await normal.page.close();
  });

  test("the preview never requests a shell module file", async () => {
    const shellChunks = readdirSync(join(preview.out, "assets")).filter((name) => /^shell-.*\.js$/.test(name));
    assert.equal(shellChunks.length, 1, "the build has one shell chunk to avoid");
    const { page, requests } = await open();
    const answers = await page.evaluate(async () => {
      const hooks = window.__BRUMLET_PAGE_TEST__;
      const { backend, inShell, onAppEvent, onFolderDrop } = hooks.facade;
      const stop = await onAppEvent("tray-scan-requested", () => undefined);
      const stopDrop = await onFolderDrop(() => undefined);
      stop();
      stopDrop();
      hooks.uiLog.failure("clean/junk", new Error("x"));
      const rows = await backend.explainRows([{ context: "cache", names: [], path: "/Users/demo/Library/Caches/x" }]);
      return { inShell, version: await backend.appVersion(), rows: rows.length, pill: document.querySelector(".demo-pill")?.textContent };
    });
    assert.deepEqual(answers, { inShell: false, version: "demo", rows: 1, pill: "Design preview" });
    assert.ok(requests.some((path) => /\/assets\/entries-.*\.js$/.test(path)), "the knowledge-base copy loaded on use");
    assert.deepEqual(requests.filter((path) => path.includes(shellChunks[0]) || path.includes("/shell/")), []);
    await page.close();
  });

  test("a drop on a folder launcher's card scans the preview's sample folder", async () => {
    const { page } = await open();
    await page.click(".nav-item >> text=Duplicate Finder");
    await page.dispatchEvent(".tool-card.droppable", "drop");
    await page.waitForSelector(".dup-group", { timeout: 10_000 });
    assert.match(await page.textContent(".dup-summary"), /files in \/Users\/demo\/Projects\./);
    await page.click(".nav-item >> text=Large & Old Files");
    await page.dispatchEvent(".tool-card.droppable", "drop");
    await page.waitForSelector(".file-table", { timeout: 10_000 });
    assert.match(await page.textContent(".dup-summary"), /files in \/Users\/demo\. /);
    await page.close();
  });

  test("Scan this device shows progress, then results; a clean ends in the completion view", async () => {
    const { page } = await open();
    await page.click(".nav-item >> text=Disk Cleaner");
    await page.click("text=Scan this device");
    await page.waitForSelector(".orb .pct");
    const percent = Number((await page.textContent(".orb .pct")).replace("%", ""));
    assert.ok(percent >= 0 && percent < 100, `progress ${percent}`);
    mkdirSync(artifacts, { recursive: true });
    await page.waitForFunction(() => Number(document.querySelector(".orb .pct")?.textContent.replace("%", "")) >= 20);
    await page.screenshot({ path: join(artifacts, "page-scan-progress.png") });
    await page.waitForSelector(".results-bar", { timeout: 10_000 });
    // Logs and incomplete downloads start selected; the caches join them.
    assert.equal(await page.textContent(".selected-note"), "Selected: 296 MB");
    await page.click('[aria-label="Select Application caches"]');
    await page.click(".cat-head >> text=Developer caches");
    await page.screenshot({ path: join(artifacts, "page-cleaner-results.png") });
    await page.click(".results-bar .btn-primary");
    await page.waitForSelector(".modal");
    await page.screenshot({ path: join(artifacts, "page-clean-confirm.png") });
    await page.click(".modal-actions .btn-primary");
    await page.waitForSelector(".complete", { timeout: 10_000 });
    const done = await page.evaluate(() => ({
      title: document.querySelector(".complete h1").textContent,
      detail: document.querySelector(".complete .gained-detail").textContent,
      equivalents: document.querySelectorAll(".equiv").length,
    }));
    assert.deepEqual(done, { title: "Cleaning complete", detail: "7 files moved", equivalents: 4 });
    await page.screenshot({ path: join(artifacts, "page-completion.png") });
    await page.click("text=Back to all tools");
    await page.waitForSelector(".home-intro");
    await page.close();
  });

  test("Duplicate Finder: a folder's sets, automatic selection, then the completion", async () => {
    const { page } = await open();
    await page.click(".nav-item >> text=Duplicate Finder");
    await page.click("text=Choose folder…");
    await page.waitForSelector(".dup-group", { timeout: 10_000 });
    assert.equal(await page.locator(".dup-group").count(), 5);
    await page.click("text=Auto-select copies");
    // Every set keeps its first copy.
    assert.equal(await page.locator(".dup-path .keep").count(), 5);
    assert.equal(await page.locator('.dup-path [aria-checked="true"]').count(), 6);
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: join(artifacts, "page-duplicates-results.png") });
    await page.click(".results-bar .btn-primary");
    await page.click(".modal-actions .btn-primary");
    await page.waitForSelector(".complete", { timeout: 10_000 });
    assert.equal(await page.textContent(".complete h1"), "Duplicates removed");
    assert.equal(await page.textContent(".complete .gained-detail"), "6 copies moved");
    await page.close();
  });

  test("Large & Old Files: filters, select all shown, then the completion", async () => {
    const { page } = await open();
    await page.click(".nav-item >> text=Large & Old Files");
    await page.click("text=Choose folder…");
    await page.waitForSelector(".file-table", { timeout: 10_000 });
    const all = await page.locator(".file-row").count();
    assert.equal(await page.textContent(".chip.active"), `All (${all})`);
    await page.click(".chip >> text=Video");
    const videos = await page.locator(".file-row").count();
    assert.ok(videos > 0 && videos < all, `${videos} of ${all}`);
    await page.click("text=Select all shown");
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: join(artifacts, "page-large-results.png") });
    await page.click(".results-bar .btn-primary");
    await page.click(".modal-actions .btn-primary");
    await page.waitForSelector(".complete", { timeout: 10_000 });
    assert.equal(await page.textContent(".complete .gained-detail"), `${videos} files moved`);
    await page.close();
  });

  // The time it takes is a benchmark (bench/page_select.sh), not a check.
  test("a 20,000-entry category is selected and cleared whole by its box", async () => {
    const { page } = await open();
    await page.evaluate(() => {
      const { backend } = window.__BRUMLET_PAGE_TEST__.facade;
      const entries = Array.from({ length: 20_000 }, (_, at) => ({
        path: `/home/u/.cache/big/e${at}`,
        name: `e${at}`,
        bytes: 4096,
        files: 1,
        isDir: false,
      }));
      const big = { id: "app_caches", name: "Big cache", totalBytes: 20_000 * 4096, lockedCount: 0, entries, defaultSelected: false };
      backend.scanJunk = async () => ({ categories: [big], totalBytes: big.totalBytes });
    });
    await page.click(".nav-item >> text=Disk Cleaner");
    await page.click("text=Scan this device");
    await page.waitForSelector(".cat-row");
    await page.click(".cat-head >> text=Big cache");
    const times = await page.evaluate(async () => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
      const box = document.querySelector('[aria-label="Select Big cache"]');
      const runs = [];
      const states = [];
      for (let run = 0; run < 6; run++) {
        await frame();
        const start = performance.now();
        box.click();
        await frame();
        runs.push(performance.now() - start);
        states.push(box.getAttribute("aria-checked"));
      }
      return { runs, states };
    });
    console.log(`select all of 20,000 entries, click to next frame (ms): ${times.runs.map((ms) => ms.toFixed(1)).join(" ")}`);
    assert.deepEqual(times.states, ["true", "false", "true", "false", "true", "false"]);
    await page.close();
  });

  test("a screenshot of the home view shows the sidebar, the heading and the tool cards, whole and on top; at 900x620 the last card waits below", async () => {
    const { page } = await open();
    await page.evaluate(() => document.fonts.ready);
    mkdirSync(artifacts, { recursive: true });
    // Each part that must show, by its text: whole inside the window with
    // nothing drawn over its middle, below the window, or else cut.
    const shown = () =>
      page.evaluate(() =>
        [".brand-name", ".nav-item", ".demo-pill", ".sidebar-email", ".home-intro h1", ".home-card-name"].flatMap((selector) =>
          Array.from(document.querySelectorAll(selector), (node) => {
            const r = node.getBoundingClientRect();
            const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            if (r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight && node.contains(top)) return node.textContent;
            return `${node.textContent} (${r.top >= innerHeight ? "below" : "cut"})`;
          }),
        ),
      );
    const tools = ["Disk Cleaner", "Duplicate Finder", "Large & Old Files", "App Uninstaller", "Startup Items"];
    const sidebarAndHeading = ["Brumlet", ...tools, "Account", "Settings", "Design preview", "demo@brumlet.example", "What would you like to tidy?"];
    for (const [size, file, account] of [
      [{ width: 1100, height: 720 }, "page-home.png", "Account"],
      [{ width: 900, height: 620 }, "page-home-900x620.png", "Account (below)"],
    ]) {
      await page.setViewportSize(size);
      assert.deepEqual(await shown(), [...sidebarAndHeading, ...tools, "Scheduled Scans", account], `${size.width}x${size.height}`);
      const png = await page.screenshot({ path: join(artifacts, file) });
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [size.width, size.height], file);
    }
    await page.close();
  });
});
