// The page channel in the real window: a no-op round trip (app_version,
// answered on the main thread) and 10,000 events from a worker thread
// followed by their reply, timed inside the page. Args: PROGRAM [ROUNDS]
import { Window } from "../tests/e2e/webdriver.mjs";
import { setTimeout as sleep } from "node:timers/promises";

const [program, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg ?? 2000);
const win = await Window.open(program);
try {
  for (let i = 0; i < 100 && !(await win.execute("return !!document.querySelector('h1')")); i++) {
    await sleep(50);
  }
  const trip = await win.executeAsync(`
    const [rounds, done] = arguments;
    const shell = window.__BRUMLET_SHELL__;
    // The page's clock ticks in whole milliseconds: time batches of 100 calls.
    const batches = [];
    (async () => {
      for (let i = 0; i < 50; i++) await shell.invoke("app_version");  // warm up
      for (let b = 0; b < rounds / 100; b++) {
        const start = performance.now();
        for (let i = 0; i < 100; i++) await shell.invoke("app_version");
        batches.push((performance.now() - start) / 100);
      }
      batches.sort((a, b) => a - b);
      done({ median: batches[batches.length >> 1], min: batches[0],
             max: batches[batches.length - 1] });
    })().catch((e) => done({ error: String(e) }));`, [rounds]);
  if (trip.error) throw new Error(trip.error);
  console.log(`round trip   median ${trip.median.toFixed(3)} ms a call  (batches of 100: min ` +
    `${trip.min.toFixed(3)}, max ${trip.max.toFixed(3)}; ${rounds} calls; target: under 1 ms)`);

  for (let run = 0; run < 3; run++) {
    const flood = await win.executeAsync(`
      const done = arguments[0];
      const shell = window.__BRUMLET_SHELL__;
      const count = 10000;
      let next = 0, outOfOrder = 0, lastAt = 0;
      shell.listen("test-progress", (e) => {
        if (e.payload.index !== next) outOfOrder++;
        next++;
        lastAt = performance.now();
      }).then((unlisten) => {
        const start = performance.now();
        return shell.invoke("test:emit_then_reply", { count, delayMs: 0 }).then((reply) => {
          const end = performance.now();
          unlisten();
          done({ reply, received: next, outOfOrder, ms: end - start, lastBeforeReply: lastAt <= end });
        });
      }).catch((e) => done({ error: String(e) }));`);
    if (flood.error) throw new Error(flood.error);
    const ordered = flood.received === 10000 && flood.outOfOrder === 0 && flood.reply === 10000 &&
      flood.lastBeforeReply;
    console.log(`10,000 events ${flood.ms.toFixed(1)} ms = ${Math.round(10000 / (flood.ms / 1000))}` +
      ` events/s, ${ordered ? "all in order before the reply" : `NOT IN ORDER: ${JSON.stringify(flood)}`}` +
      ` (target: at least 5,000 events/s)`);
  }
} finally {
  await win.close();
}
