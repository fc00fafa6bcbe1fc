// A signed-out window against the local stand-in services: the code route
// of the sign-in screen with the code the stand-in "e-mails" (prints), then
// Home, with the session stored in the home.
// Env: BRUMLET_PROGRAM (the test build's program), BRUMLET_ARTIFACTS.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { freePort, Window } from "./webdriver.mjs";
import { clickText, program, saveScreenshot, signedInLayout, until } from "./page.mjs";

const email = "e2e-signin@brumlet.test";

// The stand-in sits beside the program's folder in the build tree.
function startStandIn() {
  const binary = join(dirname(program), "..", "testing", "brumlet-stand-in");
  const data = mkdtempSync(join(tmpdir(), "brumlet-stand-in."));
  const child = spawn(binary, ["--data", data], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = [];
  let rest = "";
  child.stdout.on("data", (chunk) => {
    const parts = (rest + chunk).split("\n");
    rest = parts.pop();
    lines.push(...parts);
  });
  return { child, data, lines };
}

async function waitFor(find, what, tries = 200) {
  for (let i = 0; i < tries; i++) {
    const found = find();
    if (found) return found;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// React keeps its own copy of an input's value: set it through the native
// setter and announce it, as typing would.
const typeInto = `const [selector, value] = arguments;
  const input = document.querySelector(selector);
  if (!input) return false;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
  return true;`;

describe("sign-in in the real window", () => {
  let standIn;
  let win;
  let home;
  before(async () => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    standIn = startStandIn();
    const base = await waitFor(() => standIn.lines[0] && JSON.parse(standIn.lines[0]).base, "the stand-in's address");
    const closed = `http://127.0.0.1:${await freePort()}`;
    win = await Window.open(program, (scratch) => {
      home = scratch;
      mkdirSync(join(scratch, "tmp"));
      return {
        TMPDIR: join(scratch, "tmp"),
        BRUMLET_FUNCTIONS_BASE: base,
        BRUMLET_SITE_URL: base,
        BRUMLET_TEST_IDENTITY_BASE: base,
        BRUMLET_FIREBASE_API_KEY: "stand-in",
        BRUMLET_TEST_ANALYTICS_BASE: closed,
        BRUMLET_TEST_UPDATER_ENDPOINT: `${closed}/download/updater.json`,
      };
    });
  });
  after(async () => {
    await win?.close();
    standIn?.child.kill("SIGTERM");
    if (standIn) rmSync(standIn.data, { recursive: true, force: true });
  });

  test("the e-mailed code signs in and Home shows", async () => {
    await until(win, "return !!document.querySelector('.signin-card')", "the sign-in screen");
    await saveScreenshot(win, "e2e-signin-intro.png");
    await until(win, clickText(".signin-card button", "Email me a code instead"), "the code route's button");
    await until(win, typeInto, "the e-mail field", ["#signin-email", email]);
    await until(win, clickText(".signin-form button", "Email me a code"), "the request button");

    const printed = `e-mailed sign-in code for ${email}: `;
    const code = await waitFor(
      () => standIn.lines.find((line) => line.includes(printed))?.split(printed)[1],
      "the stand-in's code",
    );
    assert.match(code, /^\d{6}$/);
    await until(win, typeInto, "the code field", [".signin-code-input", `${code.slice(0, 3)} ${code.slice(3)}`]);
    await saveScreenshot(win, "e2e-signin-code.png");
    await until(
      win,
      `const button = [...document.querySelectorAll('.signin-form button')].find((b) => b.textContent === 'Sign in');
       if (!button || button.disabled) return false; button.click(); return true;`,
      "an enabled Sign in",
    );

    await signedInLayout(win);
    await until(win, "return !!document.querySelector('.home')", "Home");
    assert.equal(await win.execute("return document.querySelector('.sidebar-email')?.textContent"), email);
    await saveScreenshot(win, "e2e-signin-home.png");
    const data = join(home, ".config", "Brumlet");
    assert.equal(JSON.parse(readFileSync(join(data, "session.json"), "utf8")).email, email);
  });
});
