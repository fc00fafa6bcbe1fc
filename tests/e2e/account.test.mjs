// The Account screen in the real window against brumlet-stand-in (the
// account service, identity service and web site on loopback): signed in
// with the e-mailed code, a preference changed on the service, the export
// copied to the clipboard, and "Sign out everywhere" back to sign-in.
// Env: BRUMLET_PROGRAM (the test build's program), BRUMLET_ARTIFACTS.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { Window } from "./webdriver.mjs";
import { clickText, program, saveScreenshot, signedInLayout, standInEnv, startStandIn, until } from "./page.mjs";

const email = "e2e@example.test";

describe("the account screen in the real window", () => {
  let standIn;
  let win;
  before(async () => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    standIn = startStandIn();
    win = await Window.open(program, { ...(await standInEnv(await standIn.base())), HOSTNAME: "e2e-host" });
    await until(win, "return !!document.querySelector('.signin-card')", "the sign-in screen");
    // Signed in through the bridge; the page then boots afresh, signed in.
    const started = await win.invoke("start_sign_in", { openBrowser: false });
    assert.equal(started.ok, true, JSON.stringify(started));
    const asked = await win.invoke("request_email_code", { email, marketingSimilar: true, marketingBroader: false });
    assert.equal(asked.ok, true, JSON.stringify(asked));
    const submitted = await win.invoke("submit_email_code", { email, code: await standIn.code(email) });
    assert.equal(submitted.ok, true, JSON.stringify(submitted));
    await win.reload();
    await signedInLayout(win);
    await until(win, clickText(".nav-item", "Account"), "the Account item");
    await until(win, "return !!document.querySelector('.settings-group')", "the account summary");
  });
  after(async () => {
    await win?.close();
    standIn?.stop();
  });

  test("the summary: the e-mail address and this device", async () => {
    const shown = await win.execute(
      `return [document.querySelector('.settings-group b').textContent,
               document.querySelector('.account-list b').textContent,
               document.querySelector('.account-list .setting-text > span').textContent]`,
    );
    assert.equal(shown[0], email);
    assert.equal(shown[1], "e2e-host");
    assert.match(shown[2], /^Linux · version \S+ · last used (just now|1 minute ago)$/);
    await saveScreenshot(win, "e2e-account.png");
  });

  test("a preference switched on the screen reaches the service", async () => {
    await until(
      win,
      "document.querySelector('[aria-label=\"Broader marketing and product news\"]').click(); return true;",
      "the switch",
    );
    for (let i = 0; i < 100; i++) {
      const summary = await win.invoke("account_summary");
      if (summary.ok && summary.value.marketingBroader === true) break;
      if (i === 99) assert.fail(`the service still holds ${JSON.stringify(summary)}`);
      await sleep(50);
    }
    assert.equal(await win.execute("return document.querySelector('.narrow > .warn-note')"), null);
  });

  test("the export is copied from inside the click", async () => {
    await until(win, clickText(".setting-row button", "Export"), "the Export button");
    const state = await until(
      win,
      `const error = document.querySelector('.narrow > .warn-note');
       if (error) return 'error: ' + error.textContent;
       return [...document.querySelectorAll('.settings-footnote')].some((p) => p.textContent === 'Copied to your clipboard.') && 'copied';`,
      "the export note",
    );
    assert.equal(state, "copied");
    const copied = await win.executeAsync("navigator.clipboard.readText().then(arguments[0], (e) => arguments[0]('refused: ' + e))");
    assert.equal(JSON.parse(copied).email, email);
    await win.execute(
      "[...document.querySelectorAll('.settings-footnote')].find((p) => p.textContent === 'Copied to your clipboard.').scrollIntoView({ block: 'center' })",
    );
    await saveScreenshot(win, "e2e-account-exported.png");
  });

  test("Sign out everywhere returns to the sign-in screen", async () => {
    await until(win, clickText(".setting-actions button", "Sign out everywhere"), "the button");
    await until(
      win,
      "return !!document.querySelector('.signin-card') && !document.querySelector('.sidebar')",
      "the sign-in screen",
    );
    const status = await win.invoke("auth_status");
    assert.equal(status.value.signedIn, false);
  });
});
