// Hostile page scripts against the real window: a 200 MB call and floods of
// known and unknown calls on a busy machine, the size limits of a call, and
// the largest call the page legitimately sends.
// Env: BRUMLET_PROGRAM, BRUMLET_ARTIFACTS.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { Window } from "./webdriver.mjs";
import { busyCore, lastCore, program, until } from "./page.mjs";

const helpers = join(dirname(fileURLToPath(import.meta.url)), "helpers");
const MiB = 1024 * 1024;

function hasTaskset() {
  try {
    execFileSync("taskset", ["-p", String(process.pid)], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

// Starts `script` in the page (it answers a promise) and waits for what it
// settles to, polling, so no script timeout of the driver applies.
async function settle(win, script, what, seconds) {
  await win.execute(`window.__settled = undefined;
    const shell = window.__BRUMLET_SHELL__;
    (${script})(shell).then((value) => { window.__settled = { value }; },
                            (error) => { window.__settled = { error: String(error) }; });`);
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const done = await win.execute("return window.__settled");
    if (done) {
      assert.equal(done.error, undefined, `${what}: ${done.error}`);
      return done.value;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const hostileScripts = [
  ["a 200 MB call", `async (shell) =>
    shell.invoke("log_from_ui", { level: "info", message: "x".repeat(200 * 1024 * 1024) }).then(() => "answered", String)`],
  ["100,000 app_version at once", `async (shell) => {
    const all = await Promise.allSettled(Array.from({ length: 100000 }, () => shell.invoke("app_version")));
    return all.filter((r) => r.status === "fulfilled").length;
  }`],
  ["100,000 unknown names at once", `async (shell) => {
    const all = await Promise.allSettled(Array.from({ length: 100000 }, (_, i) => shell.invoke("nope" + i)));
    return all.filter((r, i) => r.status === "rejected" && r.reason === "Command nope" + i + " not found").length;
  }`],
];

describe("a hostile page", () => {
  let scratch;
  before(() => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    scratch = mkdtempSync(join(tmpdir(), "brumlet-e2e-flood."));
  });
  after(() => rmSync(scratch, { recursive: true, force: true }));

  test("floods on a busy machine leave the window alive and answering", async () => {
    const exitFile = join(scratch, "exit-status");
    // The load ends on its own after 90 s, so the test's share of a CI run stays bounded.
    const stop = hasTaskset() ? busyCore(lastCore(), [process.pid], 90) : () => {};
    let win;
    try {
      win = await Window.open(join(helpers, "record_exit.sh"), {
        BRUMLET_REAL_PROGRAM: program,
        BRUMLET_EXIT_FILE: exitFile,
      });
      // A page busy with a flood answers the driver's scripts late.
      await win.timeouts({ script: 300000 });
      await until(win, "return !!window.__BRUMLET_SHELL__", "the page", [], 600);
      const ended = () => (existsSync(exitFile) ? `the program ended with status ${readFileSync(exitFile, "utf8").trim()}` : "");
      for (let round = 1; round <= 3; round++) {
        for (const [what, script] of hostileScripts) {
          try {
            const value = await settle(win, script, `${what}, round ${round}`, 180);
            if (typeof value === "number") assert.equal(value, 100000, what);
          } catch (error) {
            await sleep(500);
            throw new Error(`${what}, round ${round}: ${ended() || "the program still runs"}: ${error.message}`.slice(0, 2000));
          }
        }
      }
      assert.equal(ended(), "");
      const answer = await win.invoke("app_version");
      assert.equal(answer.ok, true);
      assert.match(answer.value, /^\d+\.\d+\.\d+/);
    } finally {
      stop();
      // The driver ends the wrapper at most; the program under it must go too.
      let real;
      try {
        const shell = win.programPid();
        real = Number(readFileSync(`/proc/${shell}/task/${shell}/children`, "utf8").trim().split(/\s+/)[0]);
      } catch {
        // already gone
      }
      await win?.close();
      if (real) {
        try {
          process.kill(real, "SIGKILL");
        } catch {
          // ended with the session
        }
      }
    }
  });

  describe("on a quiet machine", () => {
    let win;
    before(async () => {
      win = await Window.open(program);
      await until(win, "return !!window.__BRUMLET_SHELL__", "the page");
    });
    after(async () => {
      await win?.close();
    });

    test("an oversized call is refused before it is posted, within 5 s", async () => {
      const answer = await settle(win, `async (shell) => {
        const args = { level: "info", area: "x", message: "x".repeat(200 * 1024 * 1024) };
        const start = performance.now();
        const error = await shell.invoke("log_from_ui", args).then(() => null, (e) => e);
        return { error, ms: performance.now() - start };
      }`, "the refusal", 120);
      assert.equal(answer.error, "command arguments are over 64 MiB");
      assert.ok(answer.ms < 5000, `refused after ${answer.ms} ms`);
    });

    test("names and arguments are measured in UTF-8 bytes", async () => {
      const cases = [
        // [what, name, arguments, the answer]
        ["a 1 KiB name", "'n'.repeat(1024)", "undefined", `Command ${"n".repeat(1024)} not found`],
        ["a 1 KiB + 1 name", "'n'.repeat(1025)", "undefined", "command name is over 1 KiB"],
        ["513 two-byte letters", "'é'.repeat(513)", "undefined", "command name is over 1 KiB"],
        ["32 Mi two-byte letters of arguments", "'app_version'", "{ s: 'é'.repeat(32 * 1024 * 1024) }",
         "command arguments are over 64 MiB"],
      ];
      for (const [what, name, args, expected] of cases) {
        const answer = await settle(win, `async (shell) => shell.invoke(${name}, ${args}).then(() => "answered", (e) => e)`, what, 30);
        assert.equal(answer, expected, what);
      }
    });

    test("a call posted past the page's script is refused by the program too", async () => {
      const cases = [
        ["a 2 KiB name", `{ token: "", name: "n".repeat(2048), args: "" }`, "command name is over 1 KiB"],
        ["65 MiB of arguments", `{ token: "", name: "app_version", args: "x".repeat(65 * 1024 * 1024) }`,
         "command arguments are over 64 MiB"],
        // A name is measured as written, as the page's script measures it (a
        // lone surrogate two bytes), not as JSON escapes it. Without the token
        // every name within the cap meets the access check.
        ["a 1 KiB name ending in a NUL", `{ token: "", name: "n".repeat(1023) + "\\u0000", args: "" }`,
         `Command ${"n".repeat(1023)}\\u0000 not allowed by ACL`],
        ["a 1 KiB name ending in a lone surrogate", `{ token: "", name: "n".repeat(1022) + "\\ud800", args: "" }`,
         `Command ${"n".repeat(1022)}\\ud800 not allowed by ACL`],
        ["a 1 KiB name of NULs and line feeds beside a lone surrogate",
         `{ token: "", name: "\\u0000\\n".repeat(511) + "\\udc00", args: "" }`,
         `Command ${"\\u0000\\n".repeat(511)}\\udc00 not allowed by ACL`],
        ["a 1 KiB name of quotes, backslashes and tabs", `{ token: "", name: '"\\\\\\t'.repeat(341) + "n", args: "" }`,
         `Command ${'"\\\t'.repeat(341)}n not allowed by ACL`],
        ["a 1 KiB + 1 name ending in a NUL", `{ token: "", name: "n".repeat(1024) + "\\u0000", args: "" }`,
         "command name is over 1 KiB"],
        ["a 1 KiB + 1 name ending in a lone surrogate", `{ token: "", name: "n".repeat(1023) + "\\ud800", args: "" }`,
         "command name is over 1 KiB"],
        ["a 1 KiB + 1 name of quotes, backslashes and tabs", `{ token: "", name: '"\\\\\\t'.repeat(341) + "nn", args: "" }`,
         "command name is over 1 KiB"],
      ];
      for (const [what, message, expected] of cases) {
        const reply = await settle(win, `async () => window.webkit.messageHandlers.brumlet.postMessage(${message})
          .then((value) => "resolved " + value, (error) => error.message)`, what, 60);
        assert.deepEqual(JSON.parse(reply), { ok: false, error: expected }, what);
      }
    });

    test("a clean of 1,000 sets of 200 copies with 200-byte paths reaches the command", async () => {
      const answer = await settle(win, `async (shell) => {
        const paths = [];
        for (let set = 0; set < 1000; set++) {
          for (let copy = 0; copy < 200; copy++) {
            const head = "/home/user/photos/set-" + set + "/copy-" + copy + "/";
            paths.push(head + "p".repeat(200 - head.length));
          }
        }
        const bytes = JSON.stringify({ paths, mode: "trash", scope: "duplicates" }).length;
        const error = await shell.invoke("clean_files", { paths, mode: "trash", scope: "duplicates" }).then(() => null, (e) => e);
        return { bytes, error };
      }`, "the clean", 60);
      assert.ok(answer.bytes > 40 * 1000 * 1000, `${answer.bytes} bytes`);
      // No duplicate scan ran, so the scope has nothing in it: the command's own answer.
      assert.equal(answer.error, "Nothing is allowed to be cleaned in this scope.");
    });
  });
});
