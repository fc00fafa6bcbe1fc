// What the page-driving suites share: a signed-in scratch home, waiting on
// the page, clicking by text and screenshots of painted frames.
import { chmodSync, mkdirSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { freePort } from "./webdriver.mjs";

export const program = process.env.BRUMLET_PROGRAM;
export const artifacts = process.env.BRUMLET_ARTIFACTS ?? "artifacts";
export const hourAgo = new Date(Date.now() - 3_600_000);

// A session checked an hour ago, so the window opens signed in offline;
// the services and the updater sit on a loopback port nobody listens on. `fill` gets the
// home to put fixtures in. Answers the variables for Window.open.
export async function signedInHome(home, fill = () => {}) {
  const data = join(home, ".config", "Brumlet");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  const session = { email: "e2e@brumlet.test", uid: "u1", lastVerified: Math.floor(Date.now() / 1000) - 3600, deviceId: "dev1" };
  writeFileSync(join(data, "session.json"), JSON.stringify(session, null, 2), { mode: 0o600 });
  writeFileSync(join(data, "session.token"), "refresh-token", { mode: 0o600 });
  chmodSync(join(data, "session.json"), 0o600);
  mkdirSync(join(home, "tmp"));
  await fill(home);
  const closed = `http://127.0.0.1:${await freePort()}`;
  return {
    TMPDIR: join(home, "tmp"),
    BRUMLET_FIREBASE_API_KEY: "e2e-key",
    BRUMLET_FUNCTIONS_BASE: closed,
    BRUMLET_TEST_IDENTITY_BASE: closed,
    BRUMLET_TEST_ANALYTICS_BASE: closed,
    // The page checks for updates 4 s after start; it must not reach out.
    BRUMLET_TEST_UPDATER_ENDPOINT: `${closed}/download/updater.json`,
  };
}

// Old enough that the scan does not take it for something in use.
export function oldFile(path, bytes) {
  mkdirSync(join(path, ".."), { recursive: true });
  writeFileSync(path, Buffer.alloc(bytes, 7));
  utimesSync(path, hourAgo, hourAgo);
}

// Runs `script` until it answers something truthy; on a timeout the error
// carries what the page shows.
export async function until(win, script, what, args = [], tries = 300) {
  for (let i = 0; i < tries; i++) {
    const value = await win.execute(script, args);
    if (value) return value;
    await sleep(50);
  }
  const seen = await win.execute("return document.querySelector('.content')?.textContent ?? document.body.textContent");
  throw new Error(`timed out waiting for ${what}; the page shows: ${seen}`);
}

// A script that clicks the first element under `selector` whose text is
// `text`, answering whether it found one.
export const clickText = (selector, text) =>
  `const found = [...document.querySelectorAll(${JSON.stringify(selector)})].find((n) => n.textContent === ${JSON.stringify(text)});
   if (!found) return false; found.click(); return true;`;

export const signedInLayout = (win) => until(win, "return !!document.querySelector('.sidebar')", "the signed-in layout");

// A screenshot shows the last painted frame: wait for two, then save it
// under the artifacts folder.
export async function saveScreenshot(win, name) {
  await win.executeAsync("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))");
  await sleep(200);
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), await win.screenshot());
}
