// A signed-out window against the local stand-in services: the code route
// of the sign-in screen with the code the stand-in "e-mails" (prints), then
// Home, with the session stored in the home.
// Env: BRUMLET_PROGRAM (the test build's program), BRUMLET_ARTIFACTS.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Window } from "./webdriver.mjs";
import { program, saveScreenshot, signInWithCode, standInEnv, startStandIn, until } from "./page.mjs";

const email = "e2e-signin@brumlet.test";

describe("sign-in in the real window", () => {
  let standIn;
  let win;
  let home;
  before(async () => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    standIn = startStandIn();
    const env = await standInEnv(await standIn.base());
    win = await Window.open(program, (scratch) => {
      home = scratch;
      mkdirSync(join(scratch, "tmp"));
      return { ...env, TMPDIR: join(scratch, "tmp") };
    });
  });
  after(async () => {
    await win?.close();
    standIn?.stop();
  });

  test("the e-mailed code signs in and Home shows", async () => {
    await until(win, "return !!document.querySelector('.signin-card')", "the sign-in screen");
    await saveScreenshot(win, "e2e-signin-intro.png");
    const code = await signInWithCode(win, standIn, email, "e2e-signin-code.png");
    assert.match(code, /^\d{6}$/);
    await until(win, "return !!document.querySelector('.home')", "Home");
    assert.equal(await win.execute("return document.querySelector('.sidebar-email')?.textContent"), email);
    await saveScreenshot(win, "e2e-signin-home.png");
    const data = join(home, ".config", "Brumlet");
    assert.equal(JSON.parse(readFileSync(join(data, "session.json"), "utf8")).email, email);
  });
});
