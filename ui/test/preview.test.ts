// Outside the shell: the design preview answers, and nothing reaches a shell.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createDemoBackend, demoEmail, demoEmailCode } from "../backend/demo";
import { matchOne, normaliseKeyName, sourceHostOf } from "../backend/explainMatch";
import { backend, inShell, onAppEvent, onFolderDrop } from "../backend/facade";
import type { Backend, Explanation, Query } from "../backend/types";
import { uiLog } from "../components/uiLog";

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;

describe("outside the shell", () => {
  test("the backend is the preview and the subscriptions do nothing", async () => {
    expect(inShell).toBe(false);
    expect(await backend.appVersion()).toBe("demo");
    const stopEvent = await onAppEvent("scheduled-scan", () => undefined);
    const stopDrop = await onFolderDrop(() => undefined);
    expect(stopEvent()).toBeUndefined();
    expect(stopDrop()).toBeUndefined();
  });

  test("uiLog returns at once and sends nothing", () => {
    const invoke = vi.fn();
    Object.defineProperty(window, "__BRUMLET_SHELL__", { value: { invoke, listen: vi.fn() }, configurable: true });
    try {
      uiLog.failure("clean/junk", new TypeError("boom"));
      uiLog.info("explain/lookup", "x");
      expect(invoke).not.toHaveBeenCalled();
    } finally {
      delete (window as unknown as Record<string, unknown>).__BRUMLET_SHELL__;
    }
  });
});

describe("preview backend", () => {
  let demo: Backend;
  beforeEach(() => {
    vi.useFakeTimers();
    demo = createDemoBackend();
  });
  afterEach(() => vi.useRealTimers());

  async function settle<T>(promise: Promise<T>): Promise<T> {
    await vi.runAllTimersAsync();
    return promise;
  }

  test("the junk scan: 51 reports, then the sample with the engine's categories", async () => {
    const seen: { percent: number; currentPath: string }[] = [];
    const result = await settle(demo.scanJunk((progress) => seen.push(progress)));
    expect(seen.map((p) => p.percent)).toEqual(Array.from({ length: 51 }, (_, i) => i * 2));
    expect(seen[0].currentPath).not.toBe(seen[50].currentPath);
    expect(result.categories.map((c) => [c.id, c.defaultSelected])).toEqual([
      ["app_caches", false],
      ["junk_files", false],
      ["logs", true],
      ["downloads", true],
      ["dev_caches", false],
    ]);
    for (const category of result.categories) {
      expect(category.totalBytes).toBe(category.entries.reduce((sum, e) => sum + e.bytes, 0));
    }
    expect(result.totalBytes / GiB).toBeCloseTo(24.1, 1);
  });

  test("each listing answer is a fresh copy", async () => {
    const first = await settle(demo.listApps());
    first.apps.splice(0, 1);
    const again = await settle(demo.listApps());
    expect(again.apps).toHaveLength(4);
    expect(again.apps.filter((a) => a.protection === "system" && !a.removable)).toHaveLength(1);
  });

  test("a clean adds each known item's size and 24 MiB for an unknown one", async () => {
    const apps = await settle(demo.listApps());
    const junk = await settle(demo.scanJunk(() => undefined));
    const steps: [number, number][] = [];
    const paths = [junk.categories[2].entries[0].path, apps.apps[0].path, "/nowhere/else"];
    const outcome = await settle(demo.cleanFiles(paths, "trash", "junk", (done, total) => steps.push([done, total])));
    expect(steps).toEqual([
      [1, 3],
      [2, 3],
      [3, 3],
    ]);
    expect(outcome.freedBytes).toBe(junk.categories[2].entries[0].bytes + apps.apps[0].appBytes + 24 * MiB);
    expect([outcome.deletedCount, outcome.failedCount, outcome.failedPaths]).toEqual([3, 0, []]);
  });

  test("duplicate and large-file samples follow the scanned root", async () => {
    const dup = await settle(demo.scanDuplicates("/Volumes/Work", () => undefined));
    const large = await settle(demo.scanLargeFiles("/Volumes/Work", 1, () => undefined));
    expect(dup.root).toBe("/Volumes/Work");
    expect(dup.groups.map((g) => g.paths.length)).toEqual([2, 3, 2, 2, 2]);
    expect(dup.groups.flatMap((g) => g.paths).every((p) => p.startsWith("/Volumes/Work/"))).toBe(true);
    expect(large.files).toHaveLength(8);
    expect(large.files.every((f) => f.path.startsWith("/Volumes/Work/"))).toBe(true);
    expect(large.totalBytes).toBe(large.files.reduce((sum, f) => sum + f.bytes, 0));
  });

  test("sign-in: the fourth poll after starting authorises", async () => {
    await settle(demo.startSignIn());
    const answers = [];
    for (let i = 0; i < 4; i++) answers.push((await demo.pollSignIn()).status);
    expect(answers).toEqual(["pending", "pending", "pending", "authorised"]);
    expect(await demo.authStatus()).toMatchObject({ signedIn: true, email: demoEmail, offlineDaysLeft: 30 });
    await demo.signOut();
    expect((await demo.authStatus()).signedIn).toBe(false);
  });

  test("a wrong e-mail code always gets the same message; the right one signs in", async () => {
    for (let i = 0; i < 3; i++) {
      const attempt = demo.submitEmailCode("me@x.org", "000000").catch((error: Error) => error.message);
      expect(await settle(attempt)).toBe("That code is not right. 4 attempts left.");
    }
    expect(await settle(demo.submitEmailCode("me@x.org", demoEmailCode))).toBe("me@x.org");
    expect((await demo.authStatus()).signedIn).toBe(true);
  });

  test("a switched startup item keeps its state; an unknown id changes nothing", async () => {
    const before = await settle(demo.listStartupItems());
    const target = before.items.find((item) => item.enabled && !item.protected)!;
    await settle(demo.setStartupEnabled(target.id, false));
    await settle(demo.setStartupEnabled("/no/such/item", false));
    const after = await settle(demo.listStartupItems());
    expect(after.items.map((item) => item.enabled)).toEqual(
      before.items.map((item) => (item.id === target.id ? false : item.enabled)),
    );
  });

  test("saved settings come back as a copy", async () => {
    const settings = await demo.getSettings();
    expect(settings).toMatchObject({ intervalHours: 168, thresholdBytes: 2 * GiB, defaultCleanMode: "trash" });
    const changed = { ...settings, intervalHours: 24 };
    await demo.saveSettings(changed);
    changed.intervalHours = 1;
    expect((await demo.getSettings()).intervalHours).toBe(24);
  });
});

describe("the preview's explanation matcher", () => {
  const file = resolve(__dirname, "../../engine/explain/entries.json");
  const all = JSON.parse(readFileSync(file, "utf8")) as Explanation[];
  const kept = all.filter((entry) => entry.platforms.includes("macos"));

  const entry = (id: string, fields: Omit<Partial<Explanation>, "keys"> & { keys?: Partial<Explanation["keys"]> }): Explanation => ({
    id,
    title: id,
    what: "",
    remove: "",
    verdict: "safe",
    platforms: ["macos"],
    contexts: ["cache"],
    source: "https://www.example.org/a",
    reviewed: "2026-11",
    ...fields,
    keys: { names: [], prefixes: [], paths: [], extensions: [], ...fields.keys },
  });

  test("the knowledge base it loads", () => {
    expect(all).toHaveLength(311);
    expect(kept).toHaveLength(189);
  });

  const fixture = [
    entry("by-name", { keys: { names: ["Com.Tool.Agent.plist"] } }),
    entry("short-prefix", { keys: { prefixes: ["com."] } }),
    entry("long-prefix", { keys: { prefixes: ["", "com.tool"] } }),
    entry("tie-prefix", { keys: { prefixes: ["com.tool"] } }),
    entry("by-path", { keys: { paths: ["/Library/Caches/Tool"] } }),
    entry("logs-path", { contexts: ["logs"], keys: { paths: ["/library/logs/"] } }),
    entry("by-ext", { contexts: ["file"], keys: { extensions: ["dmg"] } }),
  ];
  const q = (context: string, names: string[], path = ""): Query => ({ context, names, path });

  test.each([
    ["a name key, normalised on both sides", q("cache", [" com.tool.agent "]), "by-name"],
    ["the longest prefix, the first of equals", q("cache", ["com.tool.helper"]), "long-prefix"],
    ["a path fragment in any case, backslashes turned", q("cache", [], "C:\\users\\demo\\library\\caches\\tool\\x"), "by-path"],
    ["leftover under Library/Logs in any case", q("leftover", [], "/Users/demo/LIBRARY/Logs/app"), "logs-path"],
    ["an extension for files only", q("file", ["Setup.DMG"]), "by-ext"],
    ["no extension match outside file", q("cache", ["Setup.dmg"]), null],
    ["no match", q("startup", ["zzz"]), null],
  ])("%s", (_label, query, id) => {
    expect(matchOne(fixture, query)?.id ?? null).toBe(id);
  });

  test.each([
    ["Foo.PLIST", "foo"],
    [" a.desktop ", "a"],
    ["x.lnk.lnk", "x.lnk"],
    ["Bar.savedState", "bar"],
  ])("normaliseKeyName(%s)", (name, normal) => {
    expect(normaliseKeyName(name)).toBe(normal);
  });

  test.each([
    ["https://www.example.org/path?q", "example.org"],
    ["https://docs.example.com#x", "docs.example.com"],
    ["no scheme here", ""],
  ])("sourceHostOf(%s)", (source, host) => {
    expect(sourceHostOf(source)).toBe(host);
  });

  test("explainRows answers one row or null per query, in order", async () => {
    const demo = createDemoBackend();
    const rows = await demo.explainRows([
      q("leftover", [], "/Users/demo/Library/Caches/com.apple.Safari"),
      q("cache", ["definitely-not-a-known-name"]),
    ]);
    expect(rows).toHaveLength(2);
    expect(rows[0]).toEqual({
      id: expect.any(String),
      title: expect.any(String),
      what: expect.any(String),
      remove: expect.any(String),
      verdict: expect.stringMatching(/^(check|safe-rebuilds|safe|keep)$/),
      sourceHost: expect.not.stringContaining("/"),
      reviewed: "2026-11",
    });
    expect(rows[1]).toBeNull();
  });
});
