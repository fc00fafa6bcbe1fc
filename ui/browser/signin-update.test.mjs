// The sign-in screen's two routes and the update row on the preview, in
// Debian's chromium: the browser route waits out the preview's pending polls,
// the code route takes a wrong code and then the preview's fixed one, and the
// row's "Check now" finds nothing outside the shell.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { demoCode } from "./signin-steps.mjs";
import { artifacts, openPreview } from "./preview.mjs";


describe("sign-in and the update row in the preview", () => {
  let preview;
  let browser;
  let url;

  before(async () => {
    preview = await openPreview({ pages: { row: "browser/pages/update-row.html" } });
    ({ browser, url } = preview);
  });

  after(async () => {
    await preview?.close();
  });

  const shot = (page, name) => page.screenshot({ path: join(artifacts, name) });
  const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);

  test("the browser route: countdown, pairing code, then the fourth poll signs in", async () => {
    const page = await browser.newPage();
    await page.goto(url);
    await page.waitForSelector(".signin-card");
    await shot(page, "page-signin-intro.png");
    await page.click("text=Continue in your browser");
    await page.waitForSelector(".signin-spinner");
    const waiting = await page.evaluate(() => ({
      countdown: document.querySelector(".signin-countdown").textContent,
      label: document.querySelector(".signin-pairing-label").textContent,
      code: document.querySelector(".signin-pairing-code").textContent,
      buttons: Array.from(document.querySelectorAll(".signin-card button"), (b) => b.textContent),
      selectable: getComputedStyle(document.querySelector(".signin-pairing-code")).userSelect,
      lead: getComputedStyle(document.querySelector(".signin-lead")).userSelect,
    }));
    assert.match(waiting.countdown, /^This request expires in 1[45]:\d\d$/);
    assert.match(waiting.label, /^Browser didn’t open\? Go to [^/]+\/auth\/device on any device and enter:$/);
    assert.equal(waiting.code, "QXWT-4821");
    assert.deepEqual(waiting.buttons, ["Copy the sign-in link", "Email me a code instead"]);
    assert.deepEqual([waiting.selectable, waiting.lead], ["all", "none"]);
    await page.waitForFunction(() => document.querySelector(".signin-countdown")?.textContent.endsWith("14:58"));
    await shot(page, "page-signin-waiting.png");
    // Polls every 3 s; the fourth authorises.
    await page.waitForSelector(".app .sidebar", { timeout: 20_000 });
    await page.close();
  });

  test("the code route: a wrong code empties the field, the fixed one signs in", async () => {
    const page = await browser.newPage();
    await page.goto(url);
    await page.click("text=Email me a code instead");
    await page.waitForSelector("#signin-email");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "signin-email");
    await page.fill("#signin-email", "someone@example.c");
    await page.click("button:has-text('Email me a code')");
    assert.equal(await text(page, ".signin-error"), "Please enter a valid email address.");
    await page.fill("#signin-email", "  someone@example.test ");
    await shot(page, "page-signin-email.png");
    await page.click("button:has-text('Email me a code')");
    await page.waitForSelector(".signin-code-input");
    assert.equal(await text(page, ".signin-lead"), "Enter the code we sent to someone@example.test");
    await page.fill(".signin-code-input", "111 111");
    await page.click("button:has-text('Sign in')");
    await page.waitForSelector(".signin-form .signin-error");
    assert.equal(await text(page, ".signin-error"), "That code is not right. 4 attempts left.");
    assert.equal(await page.inputValue(".signin-code-input"), "");
    await shot(page, "page-signin-code.png");
    await page.fill(".signin-code-input", `${demoCode.slice(0, 3)}-${demoCode.slice(3)}`);
    await page.click("button:has-text('Sign in')");
    await page.waitForSelector(".app .sidebar");
    assert.equal(await text(page, ".sidebar-email"), "demo@brumlet.example");
    await page.close();
  });

  test("the update line and the row find nothing outside the shell", async () => {
    const page = await browser.newPage();
    await page.goto(url);
    await page.click("text=Check for updates");
    await page.waitForFunction(() => document.querySelector(".signin-escape")?.textContent === "Brumlet is up to date.Check again");
    await page.close();

    const row = await browser.newPage();
    await row.goto(new URL("browser/pages/update-row.html", url).href);
    await row.waitForSelector(".setting-row");
    assert.equal(await text(row, ".setting-text span"), "You are running version demo. Look for a newer one straight away.");
    await row.click("button:has-text('Check now')");
    await row.waitForFunction(() => document.querySelector(".setting-text b")?.textContent === "You are up to date");
    assert.equal(await text(row, ".setting-text span"), "Running version demo. No newer version is available.");
    await shot(row, "page-update-row-current.png");
    await row.close();
  });
});
