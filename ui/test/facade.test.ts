import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import type { Backend } from "../backend/types";
import { installFakeShell, type FakeShell } from "./fakeShell";

let fake: FakeShell;
let facade: typeof import("../backend/facade");
let backend: Backend;

beforeAll(async () => {
  vi.resetModules();
  fake = installFakeShell();
  facade = await import("../backend/facade");
  backend = facade.backend;
});

afterEach(() => {
  fake.calls.length = 0;
  fake.answer(async () => null);
  fake.failListen(null);
});

// The command table the dispatcher serves: name, then argument keys in order.
function commandTable(): Map<string, string[]> {
  const source = readFileSync(resolve(__dirname, "../../src/commands/table.cpp"), "utf8");
  const table = new Map<string, string[]>();
  for (const line of source.split("\n")) {
    const row = /^\s*\{"([a-z_]+)", (?:Main|Task|Job), \{(.*)\}, \w+\},\s*$/.exec(line);
    if (!row) continue;
    table.set(row[1], [...row[2].matchAll(/\{"(\w+)", arg_\w+(?:, optional)?\}/g)].map((m) => m[1]));
  }
  return table;
}

const camel = (name: string) => name.replace(/_([a-z])/g, (_, letter: string) => letter.toUpperCase());

// Arguments each method is called with; what reaches the shell is checked
// against the table, not against this list.
const sampleArgs: Record<string, unknown[]> = {
  scanJunk: [() => undefined],
  scanDuplicates: ["/home/u", () => undefined],
  scanLargeFiles: ["/home/u", 52_428_800, () => undefined],
  cleanFiles: [["/home/u/a"], "trash", "junk", () => undefined],
  runUninstaller: ["x"],
  removeAppAdmin: ["/Applications/X.app", "X", "trash"],
  setStartupEnabled: ["/home/u/.config/autostart/a.desktop", false],
  explainRows: [[{ context: "cache", names: ["a"], path: "/a" }]],
  openExplanationSource: ["linux-thumbnails"],
  flagExplanation: ["linux-thumbnails", "other", "n"],
  reportProblem: ["update", "check-failed"],
  startSignIn: [false],
  requestEmailCode: ["a@b.c", true, false],
  submitEmailCode: ["a@b.c", "123456"],
  openSitePage: ["/help"],
  setMarketingPrefs: [true, false, false],
  revokeDevice: ["d1"],
  saveSettings: [{ scheduleEnabled: false }],
};

describe("method table", () => {
  const table = commandTable();

  test("the table was read", () => {
    expect(table.size).toBe(39);
    expect(table.get("scan_large_files")).toEqual(["root", "minBytes"]);
  });

  test("every command but log_from_ui has exactly one method, plus pickFolder", () => {
    const expected = [...table.keys()].filter((name) => name !== "log_from_ui").map(camel);
    expect(Object.keys(backend).sort()).toEqual([...expected, "pickFolder"].sort());
    expect(Object.keys(backend)).toHaveLength(39);
  });

  test.each([...commandTable().entries()].filter(([name]) => name !== "log_from_ui"))(
    "%s sends its name and its argument keys",
    async (name, keys) => {
      const method = camel(name) as keyof Backend;
      await (backend[method] as (...args: unknown[]) => Promise<unknown>)(...(sampleArgs[method] ?? []));
      expect(fake.calls).toHaveLength(1);
      expect(fake.calls[0].name).toBe(name);
      if (keys.length === 0) expect(fake.calls[0].args).toBeUndefined();
      else expect(Object.keys(fake.calls[0].args ?? {})).toEqual(keys);
    },
  );

  test("arguments pass through as given", async () => {
    await backend.scanLargeFiles("/r", 7, () => undefined);
    await backend.cleanFiles(["/b", "/a"], "permanent", "largeFiles", () => undefined);
    expect(fake.calls.map((call) => call.args)).toEqual([
      { root: "/r", minBytes: 7 },
      { paths: ["/b", "/a"], mode: "permanent", scope: "largeFiles" },
    ]);
  });

  test("defaults: startSignIn opens the browser, setMarketingPrefs keeps security alerts", async () => {
    await backend.startSignIn();
    await backend.setMarketingPrefs(false, true);
    expect(fake.calls.map((call) => call.args)).toEqual([
      { openBrowser: true },
      { marketingSimilar: false, marketingBroader: true, securityAlerts: true },
    ]);
  });

  test("pickFolder opens the folder dialog; a cancel gives null", async () => {
    fake.answer(async () => "/home/u/Pictures");
    expect(await backend.pickFolder()).toBe("/home/u/Pictures");
    fake.answer(async () => null);
    expect(await backend.pickFolder()).toBeNull();
    fake.answer(async () => ["/a", "/b"]);
    expect(await backend.pickFolder()).toBeNull();
    expect(fake.calls[0]).toEqual({
      name: "plugin:dialog|open",
      args: { options: { directory: true, multiple: false } },
    });
  });
});

describe("failures", () => {
  test("a command's error text reaches the caller unchanged, as a string", async () => {
    fake.answer(() => Promise.reject("operation cancelled"));
    await expect(backend.scanJunk(() => undefined)).rejects.toBe("operation cancelled");
    await expect(backend.getSettings()).rejects.toBe("operation cancelled");
    await expect(facade.invokeCommand("x")).rejects.toBe("operation cancelled");
  });

  test("an error object from below becomes its message", async () => {
    fake.answer(() => Promise.reject(new Error("channel closed")));
    await expect(backend.appVersion()).rejects.toBe("channel closed");
  });

  test("reportProblem completes quietly with no value when the command fails", async () => {
    fake.answer(() => Promise.reject("unknown problem kind"));
    await expect(backend.reportProblem("update", "check-failed")).resolves.toBeUndefined();
  });
});

describe("withProgress", () => {
  const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

  test("subscribes first, delivers in order, then unsubscribes before the caller resumes", async () => {
    const seen: unknown[] = [];
    let finish: (value: unknown) => void = () => undefined;
    fake.answer(() => {
      // The subscription stands before the command starts.
      expect(fake.listenerCount("scan-progress")).toBe(1);
      return new Promise((resolve) => (finish = resolve));
    });
    const done = backend.scanJunk((progress) => seen.push(progress)).then((reply) => {
      seen.push({ reply, listeners: fake.listenerCount("scan-progress") });
    });
    await tick();
    fake.emit("scan-progress", { percent: 10, currentPath: "/a" });
    fake.emit("scan-progress", { percent: 100, currentPath: "" });
    finish({ categories: [], totalBytes: 0 });
    // Events are tasks of their own: one queued behind the reply finds the gate shut.
    await tick();
    fake.emit("scan-progress", { percent: 55, currentPath: "/late" });
    await done;
    fake.emit("scan-progress", { percent: 99, currentPath: "/later" });
    expect(seen).toEqual([
      { percent: 10, currentPath: "/a" },
      { percent: 100, currentPath: "" },
      { reply: { categories: [], totalBytes: 0 }, listeners: 0 },
    ]);
  });

  test("no callback after an error, and the subscription ends", async () => {
    const seen: unknown[] = [];
    let fail: (reason: unknown) => void = () => undefined;
    fake.answer(() => new Promise((_, reject) => (fail = reject)));
    const done = backend.scanDuplicates("/r", (progress) => seen.push(progress)).catch((error: unknown) => {
      seen.push({ error });
    });
    await tick();
    fake.emit("dup-progress", { phase: "walking", scannedFiles: 256, hashedFiles: 0, totalToHash: 0 });
    fail("operation cancelled");
    await tick();
    fake.emit("dup-progress", { phase: "hashing", scannedFiles: 256, hashedFiles: 64, totalToHash: 64 });
    await done;
    expect(seen).toEqual([
      { phase: "walking", scannedFiles: 256, hashedFiles: 0, totalToHash: 0 },
      { error: "operation cancelled" },
    ]);
    expect(fake.listenerCount("dup-progress")).toBe(0);
  });

  test("a failed subscription fails the method and the command is not invoked", async () => {
    fake.failListen("listen refused");
    await expect(backend.scanLargeFiles("/r", 1, () => undefined)).rejects.toBe("listen refused");
    expect(fake.calls).toEqual([]);
  });

  test("cleanFiles hands on done and total as two numbers; the scans the whole payload", async () => {
    const seen: unknown[][] = [];
    fake.answer(async (call) => {
      fake.emit(call.name === "clean_files" ? "clean-progress" : "large-progress", call.name === "clean_files"
        ? { done: 1, total: 3 }
        : { scannedFiles: 512, currentPath: "/r/x" });
      return null;
    });
    await backend.cleanFiles(["/a"], "trash", "junk", (...args) => seen.push(args));
    await backend.scanLargeFiles("/r", 1, (...args) => seen.push(args));
    expect(seen).toEqual([[1, 3], [{ scannedFiles: 512, currentPath: "/r/x" }]]);
  });
});

describe("subscriptions", () => {
  test("onAppEvent hands the handler the payload and ends on request", async () => {
    const seen: unknown[] = [];
    const stop = await facade.onAppEvent("scheduled-scan", (payload) => seen.push(payload));
    fake.emit("scheduled-scan", 3_221_225_472);
    stop();
    fake.emit("scheduled-scan", 1);
    expect(seen).toEqual([3_221_225_472]);
  });

  test.each([
    ["enter", { type: "enter", paths: ["/a"] }, []],
    ["over", { type: "over" }, []],
    ["leave", { type: "leave" }, []],
    ["a drop without paths", { type: "drop", paths: [] }, []],
    ["a drop missing its paths", { type: "drop" }, []],
    ["a drop of one file", { type: "drop", paths: ["/home/u/notes.txt"] }, ["/home/u/notes.txt"]],
    ["a drop of three", { type: "drop", paths: ["/one", "/two", "/three"] }, ["/one"]],
  ])("folder drops: %s", async (_label, payload, expected) => {
    const seen: string[] = [];
    const stop = await facade.onFolderDrop((path) => seen.push(path));
    fake.emit("shell:drag-drop", payload);
    stop();
    fake.emit("shell:drag-drop", { type: "drop", paths: ["/after"] });
    expect(seen).toEqual(expected);
  });

  test("the exported record is read-only and inShell is true here", () => {
    expect(facade.inShell).toBe(true);
    expect(Object.isFrozen(facade.facade)).toBe(true);
    expect(facade.facade.backend).toBe(backend);
  });
});

describe("uiLog inside the shell", () => {
  test("sends log_from_ui and never fails", async () => {
    const { uiLog } = await import("../components/uiLog");
    fake.answer(() => Promise.reject("the log is gone"));
    expect(uiLog.failure("clean/junk", new TypeError("boom"))).toBeUndefined();
    uiLog.warn("explain/flag", "late");
    uiLog.info("explain/source", "x");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(fake.calls).toEqual([
      { name: "log_from_ui", args: { level: "error", area: "clean/junk", message: "TypeError: boom" } },
      { name: "log_from_ui", args: { level: "warn", area: "explain/flag", message: "late" } },
      { name: "log_from_ui", args: { level: "info", area: "explain/source", message: "x" } },
    ]);
  });
});
