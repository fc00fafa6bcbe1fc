// A small WebDriver client for the real window: starts WebKitWebDriver with
// a scratch home, opens a session whose browser is the program itself, and
// runs scripts, reads the address and takes screenshots over HTTP.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// WebDriver's codes for the keys the suites press.
export const Key = {
  tab: "\uE004",
  shift: "\uE008",
  enter: "\uE007",
  space: "\uE00D",
  left: "\uE012",
  up: "\uE013",
  right: "\uE014",
  down: "\uE015",
};

export class Window {
  // `extraEnv` is an object, or a function of the scratch home that fills
  // the home and answers the variables to add.
  static async open(program, extraEnv = {}) {
    const home = mkdtempSync(join(tmpdir(), "brumlet-e2e-home."));
    const added = typeof extraEnv === "function" ? await extraEnv(home) : extraEnv;
    const port = await freePort();
    const env = {
      ...process.env,
      HOME: home,
      LANG: "en_US.UTF-8",
      BRUMLET_AUTOMATION: "1",
      BRUMLET_TEST_SECRET_STORE: "none",
      NO_PROXY: "127.0.0.1,localhost",
    };
    // The runtime folder too: the tray's icon would go there.
    for (const key of ["XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"]) {
      delete env[key];
    }
    Object.assign(env, added);
    const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    const log = [];
    driver.stdout.on("data", (d) => log.push(String(d)));
    driver.stderr.on("data", (d) => log.push(String(d)));
    const window = new Window(`http://127.0.0.1:${port}`, driver, home, log);
    await window.#waitForDriver();
    const created = await window.#request("POST", "/session", {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args: [] } },
      },
    });
    window.session = created.sessionId;
    window.capabilities = created.capabilities;
    return window;
  }

  constructor(base, driver, home, log) {
    this.base = base;
    this.driver = driver;
    this.home = home;
    this.log = log;
  }

  async #waitForDriver() {
    for (let i = 0; i < 100; i++) {
      try {
        const res = await fetch(`${this.base}/status`);
        if (res.ok) return;
      } catch {
        // not listening yet
      }
      await sleep(50);
    }
    throw new Error(`WebKitWebDriver did not start:\n${this.log.join("")}`);
  }

  async #request(method, path, body) {
    const res = await fetch(`${this.base}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await res.json();
    if (!res.ok) {
      const v = answer.value ?? {};
      throw new Error(`${method} ${path}: ${v.error}: ${v.message}\n${this.log.join("")}`);
    }
    return answer.value;
  }

  // The process the driver started for the session.
  programPid() {
    const children = readFileSync(`/proc/${this.driver.pid}/task/${this.driver.pid}/children`, "utf8");
    return children.trim().split(/\s+/).filter(Boolean).map(Number)[0];
  }

  // The session's waits, in milliseconds ({script: 300000}).
  timeouts(values) {
    return this.#request("POST", `/session/${this.session}/timeouts`, values);
  }

  execute(script, args = []) {
    return this.#request("POST", `/session/${this.session}/execute/sync`, { script, args });
  }

  // `script` gets the arguments and then the callback that ends it.
  executeAsync(script, args = []) {
    return this.#request("POST", `/session/${this.session}/execute/async`, { script, args });
  }

  // Calls the page's bridge: {ok: true, value} or {ok: false, error, type}.
  invoke(name, args) {
    return this.executeAsync(
      `const [name, args, done] = arguments;
       window.__BRUMLET_SHELL__.invoke(name, args === null ? undefined : args).then(
         (value) => done({ ok: true, value }),
         (error) => done({ ok: false, error, type: typeof error }));`,
      [name, args ?? null],
    );
  }

  // Scrolls the first element under `selector` into view and moves the
  // pointer over its middle.
  async hover(selector, then = []) {
    const found = await this.#request("POST", `/session/${this.session}/element`, { using: "css selector", value: selector });
    const origin = { "element-6066-11e4-a52e-4f735466cecf": found["element-6066-11e4-a52e-4f735466cecf"] };
    await this.execute("arguments[0].scrollIntoView({ block: 'center' });", [origin]);
    await this.#request("POST", `/session/${this.session}/actions`, {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [{ type: "pointerMove", duration: 0, origin, x: 0, y: 0 }, ...then],
        },
      ],
    });
  }

  // A press and release of the real pointer over the element's middle, for
  // what a script's click() does not do (selecting text).
  click(selector) {
    return this.hover(selector, [
      { type: "pointerDown", button: 0 },
      { type: "pointerUp", button: 0 },
    ]);
  }

  // Presses and releases each key in turn on the real keyboard; a stroke
  // given as [modifier, key] holds the modifier around the key.
  keys(...strokes) {
    const actions = strokes.flatMap((stroke) => {
      const [held, key] = Array.isArray(stroke) ? stroke : [null, stroke];
      const press = [
        { type: "keyDown", value: key },
        { type: "keyUp", value: key },
      ];
      return held ? [{ type: "keyDown", value: held }, ...press, { type: "keyUp", value: held }] : press;
    });
    return this.#request("POST", `/session/${this.session}/actions`, { actions: [{ type: "key", id: "keyboard", actions }] });
  }

  // The role and the name the accessibility tree gives the first element
  // under `selector`: what a screen reader hears of it.
  async computed(selector) {
    const found = await this.#request("POST", `/session/${this.session}/element`, { using: "css selector", value: selector });
    const element = `/session/${this.session}/element/${found["element-6066-11e4-a52e-4f735466cecf"]}`;
    return {
      role: await this.#request("GET", `${element}/computedrole`),
      label: await this.#request("GET", `${element}/computedlabel`),
    };
  }

  url() {
    return this.#request("GET", `/session/${this.session}/url`);
  }

  // Loads the page afresh and answers once the new one has loaded. A script
  // that calls location.reload() answers at once, and the next script can
  // then land on the page being unloaded.
  reload() {
    return this.#request("POST", `/session/${this.session}/refresh`, {});
  }

  async screenshot() {
    return Buffer.from(await this.#request("GET", `/session/${this.session}/screenshot`), "base64");
  }

  async close() {
    let program;
    try {
      program = this.programPid();
    } catch {
      // The driver has already gone.
    }
    try {
      await this.#request("DELETE", `/session/${this.session}`);
    } catch {
      // The window is the program's own; the session cannot close it.
    }
    // The driver ends the program it started, but not always before its own
    // end; a program left behind would hold the suite's output pipes open.
    if (program !== undefined) {
      for (let i = 0; i < 100 && isRunning(program); i++) await sleep(50);
      if (isRunning(program)) process.kill(program, "SIGKILL");
    }
    this.driver.kill("SIGTERM");
    await new Promise((resolve) => {
      if (this.driver.exitCode !== null || this.driver.signalCode !== null) resolve();
      else this.driver.once("exit", resolve);
    });
    rmSync(this.home, { recursive: true, force: true });
  }
}
