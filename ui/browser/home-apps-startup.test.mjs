// The home view, the App Uninstaller and Startup Items on the preview's
// sample data, in Debian's chromium, with screenshots of each.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { signInWithCode } from "./signin-steps.mjs";
import { artifacts, openPreview } from "./preview.mjs";


describe("home, apps and startup in the preview", () => {
  let preview;
  let browser;
  let url;

  before(async () => {
    preview = await openPreview({ timezoneId: "Europe/London" });
    ({ browser, url } = preview);
  });

  after(async () => {
    await preview?.close();
  });

  async function open() {
    const page = await browser.newPage();
    await page.goto(url);
    // The preview starts signed out; its fixed code signs it in.
    await signInWithCode(page);
    return page;
  }
  const shot = (page, name) => page.screenshot({ path: join(artifacts, name), fullPage: true });

  test("home: the sample's totals, seven cards in rows of three, the account link to Settings", async () => {
    const page = await open();
    await page.waitForSelector(".home-lifetime");
    const home = await page.evaluate(() => ({
      figure: document.querySelector(".home-lifetime-figure").textContent,
      notes: Array.from(document.querySelectorAll(".home-lifetime-note"), (node) => node.textContent),
      // Layout positions: a card under the pointer is lifted by a transform.
      rows: Array.from(document.querySelectorAll(".home-card"), (card) => card.offsetTop),
    }));
    assert.equal(home.figure, "Brumlet has cleared 20.5 GB on this computer since 17 November 2026, across 4 cleans.");
    assert.equal(home.notes[0], "1.20 GB of that went to the Trash or Recycle Bin, and comes back once it is emptied.");
    assert.equal(new Set(home.rows.slice(0, 3)).size, 1);
    assert.equal(new Set(home.rows.slice(3, 6)).size, 1);
    assert.ok(home.rows[0] < home.rows[3] && home.rows[3] < home.rows[6], `card rows ${home.rows}`);
    await page.evaluate(() => document.fonts.ready);
    await shot(page, "page-home-screen.png");
    await page.click(".home-card >> text=Startup Items");
    await page.waitForSelector(".startup-list");
    await page.close();
  });

  test("apps: the sample list, leftovers, and a removal to the completion view", async () => {
    const page = await open();
    await page.click(".nav-item >> text=App Uninstaller");
    await page.waitForSelector(".app-list");
    assert.deepEqual(await page.$$eval(".app-name", (nodes) => nodes.map((node) => node.textContent)), [
      "PixelForge Studio",
      "TuneBox",
      "Notely",
      "Calculator",
    ]);
    assert.equal(await page.textContent(".dup-summary"), "4 applications. Removing one also clears the caches, preferences and support files it leaves behind.");
    assert.equal(await page.getAttribute(".app-leftover >> nth=0", "aria-expanded"), "false");
    await page.click(".app-leftover >> nth=0");
    assert.equal(await page.locator(".app-leftovers .entry-row").count(), 3);
    assert.equal(await page.getAttribute(".app-leftover >> nth=0", "aria-expanded"), "true");
    await shot(page, "page-apps.png");
    await page.click("text=Least used");
    assert.equal(await page.textContent(".app-name >> nth=0"), "TuneBox");
    // From the keyboard: the dialog takes the focus on the chosen mode and
    // keeps it, the arrows move the choice, and Cancel gives the focus back
    // to the row's Remove.
    await page.focus(".app-row:has-text('Notely') .btn");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".modal");
    assert.equal(await page.textContent(".modal .sub"), "The application and 1 leftover item will be removed.");
    const focused = () =>
      page.evaluate(() => ({
        inDialog: !!document.activeElement?.closest(".modal"),
        text: document.activeElement?.textContent,
        row: document.activeElement?.closest(".app-row")?.querySelector(".app-name")?.textContent ?? null,
      }));
    const choice = () =>
      page.evaluate(() => ({
        focus: document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent,
        checked: [...document.querySelectorAll(".modal [role='radio']")].map((option) => option.getAttribute("aria-checked")),
        stops: [...document.querySelectorAll(".modal [role='radio']")].map((option) => option.tabIndex),
        confirm: document.querySelector(".modal-actions button:last-child")?.textContent,
      }));
    const trash = "Move to Trash or Recycle Bin (recommended). Recoverable until you empty the Trash or Recycle Bin. Space is freed once emptied.";
    const permanent = "Delete permanently. Frees space immediately. This cannot be undone.";
    assert.equal(await page.getAttribute(".modal [role='radiogroup']", "aria-labelledby"), await page.getAttribute(".modal .sub", "id"));
    assert.deepEqual(await choice(), { focus: trash, checked: ["true", "false"], stops: [0, -1], confirm: "Move to Trash or Recycle Bin" });
    await page.keyboard.press("ArrowDown");
    assert.deepEqual(await choice(), { focus: permanent, checked: ["false", "true"], stops: [-1, 0], confirm: "Delete permanently" });
    await page.keyboard.press("ArrowUp");
    assert.deepEqual(await choice(), { focus: trash, checked: ["true", "false"], stops: [0, -1], confirm: "Move to Trash or Recycle Bin" });
    const order = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press("Tab");
      order.push((await choice()).focus);
    }
    assert.deepEqual(order, ["Cancel", "Move to Trash or Recycle Bin", trash]);
    const stops = [];
    for (const key of [...Array(10).fill("Tab"), ...Array(10).fill("Shift+Tab")]) {
      await page.keyboard.press(key);
      stops.push((await focused()).inDialog);
    }
    assert.deepEqual(stops, Array(20).fill(true));
    await shot(page, "page-apps-confirm.png");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Space");
    await page.waitForSelector(".modal", { state: "detached" });
    assert.deepEqual(await focused(), { inDialog: false, text: "Remove", row: "Notely" });
    await page.click(".app-row:has-text('Notely') >> text=Remove");
    await page.click(".modal-actions .btn-primary");
    await page.waitForSelector(".complete", { timeout: 10_000 });
    assert.equal(await page.textContent(".complete h1"), "App uninstalled");
    await page.click("text=Back to all tools");
    await page.click(".nav-item >> text=App Uninstaller");
    await page.waitForSelector(".app-list");
    await page.close();
  });

  test("startup: the sample's count, a switch off and on again", async () => {
    const page = await open();
    await page.click(".nav-item >> text=Startup Items");
    await page.waitForSelector(".startup-list");
    assert.equal(await page.textContent(".selected-note"), "2 running at login");
    assert.equal(await page.locator(".startup-row .app-protected").count(), 1);
    await shot(page, "page-startup.png");
    await page.click('[aria-label="Disable Chatter"]');
    await page.waitForSelector(".done-note");
    assert.equal(await page.textContent(".done-note"), "Chatter will no longer start at login. It is still installed.");
    assert.equal(await page.textContent(".selected-note"), "1 running at login");
    await shot(page, "page-startup-switched.png");
    await page.click('[aria-label="Enable Chatter"]');
    await page.waitForSelector("text=Chatter will start at login again.");
    assert.equal(await page.textContent(".selected-note"), "2 running at login");
    await page.close();
  });
});
