// Settings and Account on the preview's sample data, in Debian's chromium,
// with screenshots of each.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { signInWithCode } from "./signin-steps.mjs";
import { artifacts, openPreview } from "./preview.mjs";


describe("settings and account in the preview", () => {
  let preview;
  let browser;
  let url;

  before(async () => {
    preview = await openPreview();
    ({ browser, url } = preview);
    await browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(url).origin });
  });

  after(async () => {
    await preview?.close();
  });

  async function open(view) {
    const page = await browser.newPage();
    await page.goto(url);
    await signInWithCode(page);
    await page.click(`.nav-item >> text=${view}`);
    return page;
  }
  const shot = async (page, name) => {
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(artifacts, name), fullPage: true });
  };

  test("settings: a switch saved, the schedule rows, the log, the up-to-date check and the look of a row", async () => {
    const page = await open("Settings");
    await page.waitForSelector(".settings-group");
    assert.deepEqual(await page.$$eval(".settings-group h2", (nodes) => nodes.map((node) => node.textContent)), [
      "Scheduled Scans",
      "Behaviour",
      "Privacy",
      "Account",
      "Updates",
      "Help",
      "Remove Brumlet",
      "Diagnostics",
    ]);
    const look = await page.$eval(".setting-row", (row) => {
      const style = getComputedStyle(row);
      const heading = getComputedStyle(document.querySelector(".settings-group h2"));
      return {
        padding: style.padding,
        radius: style.borderRadius,
        gradient: style.backgroundImage.startsWith("linear-gradient"),
        heading: [heading.fontSize, heading.textTransform],
        width: document.querySelector(".settings-group").getBoundingClientRect().width,
      };
    });
    assert.deepEqual(look, { padding: "14px 17px", radius: "14px", gradient: true, heading: ["13px", "uppercase"], width: 720 });

    await page.click('[aria-label="Scheduled scans"]');
    await page.waitForSelector(".selected-note >> text=Saved");
    assert.equal(await page.$eval('[aria-label="How often"]', (node) => node.selectedOptions[0].textContent), "Every week");
    assert.equal(await page.textContent(".setting-row:has-text('Only tell me above') .setting-text span"), "Currently 2.00 GB");
    await shot(page, "page-settings.png");
    await page.waitForSelector(".selected-note", { state: "detached" });

    await page.click("button >> text=Check now");
    await page.waitForSelector("text=You are up to date");
    await page.click("button >> text=Show");
    assert.equal(await page.textContent(".log-view"), "The demo keeps no log.");
    await page.click(".setting-actions >> text=Copy");
    await page.waitForSelector(".setting-actions >> text=Copied");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "The demo keeps no log.");
    await shot(page, "page-settings-log.png");

    await page.click("button >> text=Remove");
    await page.click("text=Yes, remove it");
    await page.waitForSelector("text=Settings and sign-in removed.");
    assert.equal(
      await page.textContent(".settings-group:has(h2:text('Remove Brumlet')) .warn-note"),
      "Put back 1 startup item: PixelForge Updater. Settings and sign-in removed. Quit Brumlet, then drag it from your Applications folder to the Trash.",
    );
    await page.close();
  });

  test("settings from the home link: the sync row centred and outlined, then not", async () => {
    const page = await open("Disk Cleaner");
    await page.click(".brand");
    await page.click("text=Keep a record on your account too");
    const row = page.locator("#sync-activity.setting-row-focus");
    await row.waitFor();
    // The outline's colour comes in over .4s.
    await page.waitForFunction(
      () => getComputedStyle(document.querySelector("#sync-activity")).outlineColor === "rgb(90, 170, 80)",
    );
    const outline = await row.evaluate((node) => {
      const style = getComputedStyle(node);
      const box = node.getBoundingClientRect();
      const content = document.querySelector(".content").getBoundingClientRect();
      return {
        outline: [style.outlineWidth, style.outlineStyle, style.outlineColor, style.outlineOffset],
        centred: Math.abs(box.top + box.height / 2 - (content.top + content.height / 2)) < 2,
      };
    });
    assert.deepEqual(outline, { outline: ["2px", "solid", "rgb(90, 170, 80)", "2px"], centred: true });
    await shot(page, "page-settings-focus.png");
    await page.locator("#sync-activity:not(.setting-row-focus)").waitFor({ timeout: 5_000 });
    await page.click(".nav-item >> text=Account");
    await page.click(".nav-item >> text=Settings");
    await page.waitForSelector("#sync-activity");
    assert.equal(await page.locator(".setting-row-focus").count(), 0);
    await page.close();
  });

  test("account: the sample summary, an export to the clipboard and the deletion box", async () => {
    const page = await open("Account");
    await page.waitForSelector(".settings-group");
    assert.equal(await page.textContent(".settings-group >> nth=0 >> b"), "demo@brumlet.example");
    await shot(page, "page-account.png");
    assert.equal(
      await page.textContent(".account-list .setting-text > span"),
      "macOS · version 0.1.9 · last used at an unknown time",
    );
    await page.click("button >> text=Export");
    await page.waitForSelector("text=Copied to your clipboard.");
    assert.deepEqual(JSON.parse(await page.evaluate(() => navigator.clipboard.readText())), {
      note: "The demo holds no account data.",
    });
    await page.click(".btn-danger >> text=Delete");
    await page.fill(".danger-confirm input", "delete my account");
    assert.equal(await page.isEnabled("text=Delete my account"), true);
    const box = await page.$eval(".danger-confirm", (node) => getComputedStyle(node).borderTopColor);
    assert.equal(box, "rgb(224, 108, 90)");
    await shot(page, "page-account-delete.png");
    await page.click(".btn-danger >> text=Cancel");
    await page.click("button >> text=Sign out everywhere");
    await page.waitForSelector(".signin-card");
    await page.close();
  });
});
