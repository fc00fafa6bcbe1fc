// A Stop on a loaded machine: a cancel_scan sent right after a duplicate
// scan was asked for stops it, however late the scan's task starts, and the
// page shows nothing of a scan it stopped.
// Env: BRUMLET_PROGRAM, BRUMLET_ARTIFACTS.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { Window } from "./webdriver.mjs";
import { busyCore, clickText, lastCore, program, saveScreenshot, signedInHome, signedInLayout, until } from "./page.mjs";

const rounds = 20;

describe("a Stop on a busy machine", () => {
  let win;
  let tree;
  let stopLoad = () => {};
  before(async () => {
    assert.ok(program, "BRUMLET_PROGRAM names the program");
    win = await Window.open(program, (home) => {
      // 20,000 files in sets of equal size: on the loaded core the scan takes
      // long enough that a Stop it missed shows as a finished scan.
      tree = join(home, "tree");
      for (let d = 0; d < 200; d++) {
        const folder = join(tree, `d${d}`);
        mkdirSync(folder, { recursive: true });
        for (let f = 0; f < 100; f++) writeFileSync(join(folder, `f${f}`), Buffer.alloc(1024 + ((d * 100 + f) % 400), d));
      }
      return signedInHome(home);
    });
    await win.timeouts({ script: 120000 });
    await signedInLayout(win);
    // The page's process stays free; the program, whose main thread takes
    // the calls and hands the scan to a new task, shares the core.
    stopLoad = busyCore(lastCore(), [process.pid, win.programPid()], 120);
  });
  after(async () => {
    stopLoad();
    await win?.close();
  });

  test(`${rounds} times, a cancel_scan right after scan_duplicates stops it`, async () => {
    const answers = await win.executeAsync(
      `const [root, rounds, done] = arguments;
       const shell = window.__BRUMLET_SHELL__;
       (async () => {
         const answers = [];
         for (let i = 0; i < rounds; i++) {
           const scan = shell.invoke("scan_duplicates", { root });
           await shell.invoke("cancel_scan");
           answers.push(await scan.then((found) => "found " + found.scannedFiles + " files", String));
         }
         return answers;
       })().then(done, (error) => done([String(error)]));`,
      [tree, rounds],
    );
    assert.deepEqual(answers, Array(rounds).fill("operation cancelled"));
  });

  test("Stop pressed as a dropped folder's scan starts shows no results", async () => {
    await until(win, clickText(".nav-item", "Duplicate Finder"), "the Duplicate Finder item");
    // The drop and the Stop go out from inside the page, the Stop as soon as
    // the launcher offers it.
    const stopped = await win.executeAsync(
      `const [uri, done] = arguments;
       const stop = () => [...document.querySelectorAll(".tool-card button")].find((b) => b.textContent === "Stop");
       const watch = new MutationObserver(() => {
         if (!stop()) return;
         watch.disconnect();
         stop().click();
         done(true);
       });
       watch.observe(document.querySelector(".content"), { subtree: true, childList: true });
       window.__BRUMLET_SHELL__.invoke("test:shell_drop", { uris: [uri] });
       setTimeout(() => { watch.disconnect(); done(false); }, 60000);`,
      [`file://${encodeURI(tree)}`],
    );
    assert.equal(stopped, true, "the launcher offered Stop");
    await until(win, "return [...document.querySelectorAll('.tool-card button')].some((b) => b.textContent === 'Choose folder…')", "the launcher", [], 1200);
    await sleep(500);
    assert.equal(await win.execute("return document.querySelectorAll('.dup-group, .results-bar').length"), 0);
    await saveScreenshot(win, "e2e-duplicates-stopped.png");
  });
});
