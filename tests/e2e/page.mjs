// What the page-driving suites share: a signed-in scratch home, the local
// stand-in services, waiting on the page, clicking by text, typing into
// React's inputs and screenshots of painted frames.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { machine, tmpdir } from "node:os";
import { dirname, join } from "node:path";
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

// A signed-out scratch home whose browser opener does nothing (the browser
// route of sign-in opens the site's page). Answers the variables for
// Window.open, with `env` added.
export function signedOutHome(home, env) {
  mkdirSync(join(home, "tmp"));
  const bin = join(home, "bin");
  mkdirSync(bin);
  writeFileSync(join(bin, "xdg-open"), "#!/bin/sh\nexit 0\n");
  chmodSync(join(bin, "xdg-open"), 0o755);
  return { ...env, TMPDIR: join(home, "tmp"), PATH: `${bin}:${process.env.PATH}` };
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

// The window is resized as a user would, by its X window; the page's
// viewport then follows.
export async function resizeWindow(win, width, height) {
  const ids = execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(win.programPid()), "--name", "^Brumlet$"]);
  execFileSync("xdotool", ["windowsize", "--sync", String(ids).trim().split("\n")[0], String(width), String(height)]);
  await until(win, `return innerWidth === ${width} && innerHeight === ${height}`, `a ${width}x${height} viewport`);
  await win.executeAsync("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))");
}

// A screenshot shows the last painted frame: wait for two, then save it
// under the artifacts folder.
export async function saveScreenshot(win, name) {
  await win.executeAsync("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))");
  await sleep(200);
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), await win.screenshot());
}

// brumlet-stand-in, built beside the program's folder: it prints its
// address first and every e-mailed code after. `stop` ends it and removes
// its accounts.
export function startStandIn() {
  const binary = join(dirname(program), "..", "testing", "brumlet-stand-in");
  if (!existsSync(binary)) throw new Error(`the stand-in is not built beside the program: ${binary}`);
  const data = mkdtempSync(join(tmpdir(), "brumlet-stand-in."));
  const child = spawn(binary, ["--data", data], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", (chunk) => (out += String(chunk)));
  const wait = async (find, what) => {
    for (let i = 0; i < 200; i++) {
      const found = find();
      if (found) return found;
      await sleep(50);
    }
    throw new Error(`timed out waiting for ${what}; the stand-in printed: ${out}`);
  };
  return {
    base: () => wait(() => out.includes("\n") && JSON.parse(out.slice(0, out.indexOf("\n"))).base, "its address"),
    // The newest code e-mailed to `email`, once there are more than `seen`.
    async code(email, seen = 0) {
      const printed = `e-mailed sign-in code for ${email}: `;
      const codes = () => out.split("\n").filter((line) => line.includes(printed)).map((line) => line.split(printed)[1]);
      return wait(() => codes().length > seen && codes().at(-1), `a code for ${email}`);
    },
    codesFor: (email) => out.split("\n").filter((line) => line.includes(`e-mailed sign-in code for ${email}: `)).length,
    stop() {
      child.kill("SIGTERM");
      rmSync(data, { recursive: true, force: true });
    },
  };
}

// The variables that point the program at the stand-in; analytics and the
// updater go to a closed port.
export async function standInEnv(base) {
  const closed = `http://127.0.0.1:${await freePort()}`;
  return {
    BRUMLET_FUNCTIONS_BASE: base,
    BRUMLET_SITE_URL: base,
    BRUMLET_TEST_IDENTITY_BASE: base,
    BRUMLET_FIREBASE_API_KEY: "stand-in",
    BRUMLET_TEST_ANALYTICS_BASE: closed,
    BRUMLET_TEST_UPDATER_ENDPOINT: `${closed}/download/updater.json`,
  };
}

// React keeps its own copy of an input's value: set it through the native
// setter and announce it, as typing would.
export const typeInto = `const [selector, value] = arguments;
  const input = document.querySelector(selector);
  if (!input) return false;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
  return true;`;

// The sign-in screen's code route, as a user takes it: the address, the
// code the stand-in printed, then Sign in. `shot` names a screenshot of the
// filled-in code, if wanted. Answers the code.
export async function signInWithCode(win, standIn, email, shot) {
  const seen = standIn.codesFor(email);
  await until(win, "return !!document.querySelector('.signin-card')", "the sign-in screen");
  await until(win, clickText(".signin-card button", "Email me a code instead"), "the code route's button");
  await until(win, typeInto, "the e-mail field", ["#signin-email", email]);
  await until(win, clickText(".signin-form button", "Email me a code"), "the request button");
  const code = await standIn.code(email, seen);
  await until(win, typeInto, "the code field", [".signin-code-input", `${code.slice(0, 3)} ${code.slice(3)}`]);
  if (shot) await saveScreenshot(win, shot);
  await until(
    win,
    `const button = [...document.querySelectorAll('.signin-form button')].find((b) => b.textContent === 'Sign in');
     if (!button || button.disabled) return false; button.click(); return true;`,
    "an enabled Sign in",
  );
  await signedInLayout(win);
  return code;
}

// The update site on loopback over TLS: a certificate made for 127.0.0.1,
// trusted by the test build through BRUMLET_TEST_CA_FILE, and a manifest
// that offers `version` for this machine. Answers the variables that point
// the program at it, and `stop`.
export async function startUpdateSite(version) {
  const folder = mkdtempSync(join(tmpdir(), "brumlet-update-site."));
  const key = join(folder, "key.pem");
  const cert = join(folder, "cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert], { stdio: "ignore" });
  let base = "";
  const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (request, response) => {
    if (request.url !== "/download/updater.json") {
      response.writeHead(404).end();
      return;
    }
    const platforms = { [`linux-${machine()}`]: { url: `${base}/download/package`, signature: "unsigned" } };
    response.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({ version, notes: "", platforms }));
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  base = `https://127.0.0.1:${server.address().port}`;
  return {
    env: { BRUMLET_TEST_UPDATER_ENDPOINT: `${base}/download/updater.json`, BRUMLET_TEST_CA_FILE: cert, NO_PROXY: "127.0.0.1,localhost" },
    stop() {
      server.close();
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

// The last of the cores this process may use ("0-3,6" -> "6"): what hides on
// two loaded cores shows on one.
export function lastCore() {
  const list = execFileSync("taskset", ["-c", "-p", String(process.pid)], { encoding: "utf8" }).split(":").pop().trim();
  const cores = list.split(",").flatMap((part) => {
    const [a, b = a] = part.split("-").map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
  return String(cores.at(-1));
}

// Four busy loops on `core` for at most `seconds`, and the processes `pids`
// (every thread, and what they start later) moved onto it until the stop
// this returns, which gives this process its cores back; the others end with
// the window.
export function busyCore(core, pids, seconds) {
  const previous = execFileSync("taskset", ["-p", String(process.pid)], { encoding: "utf8" }).split(":").pop().trim();
  for (const pid of pids) execFileSync("taskset", ["-a", "-p", "-c", core, String(pid)], { stdio: "ignore" });
  const loops = Array.from({ length: 4 }, () =>
    spawn("timeout", [String(seconds), "taskset", "-c", core, "sh", "-c", "while :; do :; done"], { stdio: "ignore" }));
  return () => {
    for (const loop of loops) loop.kill("SIGTERM");
    execFileSync("taskset", ["-a", "-p", previous, String(process.pid)], { stdio: "ignore" });
  };
}
