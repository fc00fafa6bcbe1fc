import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { CleanOutcome, JunkScanResult } from "../backend/types";
import { flush, mountShell, settings, signedIn, type Harness } from "./shellHarness";

const check = vi.hoisted(() => ({ found: null as null | { version: string; notes: string }, calls: 0 }));
vi.mock("../components/updates", async (original) => ({
  ...(await original<typeof import("../components/updates")>()),
  checkForUpdate: async () => {
    check.calls += 1;
    return check.found;
  },
}));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  check.found = null;
  check.calls = 0;
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const junk = (paths: string[]): JunkScanResult => ({
  categories: [
    {
      id: "app_caches",
      name: "Application caches",
      totalBytes: paths.length * 1024,
      lockedCount: 0,
      entries: paths.map((path) => ({ path, name: path.slice(path.lastIndexOf("/") + 1), bytes: 1024, files: 1, isDir: false })),
      defaultSelected: false,
    },
  ],
  totalBytes: paths.length * 1024,
});

const outcome = (over: Partial<CleanOutcome> = {}): CleanOutcome => ({
  freedBytes: 2048,
  deletedCount: 2,
  failedCount: 0,
  skippedCount: 0,
  failures: { denied: 0, outsideFence: 0, other: 0, osErrors: [] },
  failedPaths: [],
  heldBack: 0,
  ...over,
});

const activeView = () => document.querySelector(".nav-item.active")?.textContent ?? "home";
const content = () => document.querySelector(".content")?.textContent ?? "";
const progressWidth = () => document.querySelector<HTMLElement>(".results-bar .progress-fill")?.style.width;
const logged = (h: Harness) => h.fake.calls.filter((call) => call.name === "log_from_ui").map((call) => call.args);

type Step =
  | ["click", string]
  | ["nav", string]
  | ["tray"]
  | ["scheduled"]
  | ["drop", string]
  | ["emit", string, unknown]
  | ["answer", string, unknown]
  | ["fail", string, unknown];

async function run(h: Harness, steps: Step[]) {
  for (const step of steps) {
    switch (step[0]) {
      case "click":
        await h.click(step[1]);
        break;
      case "nav":
        fireEvent.click(within(document.querySelector("nav")!).getByText(step[1]));
        await h.flush();
        break;
      case "tray":
        await h.emit("tray-scan-requested", null);
        break;
      case "scheduled":
        await h.emit("scheduled-scan", 123);
        break;
      case "drop":
        await h.emit("shell:drag-drop", { type: "drop", paths: [step[1]] });
        break;
      case "emit":
        await h.emit(step[1], step[2]);
        break;
      case "answer":
        await h.answer(step[1], step[2]);
        break;
      case "fail":
        await h.fail(step[1], step[2]);
        break;
    }
  }
}

describe("the scan state machine", () => {
  const cases: {
    name: string;
    steps: Step[];
    scans: [number, number, number];
    view: string;
    shows?: string[];
    hides?: string[];
  }[] = [
    {
      name: "a junk scan shows 0% and an empty path at once",
      steps: [["nav", "Disk Cleaner"], ["click", "Scan this device"]],
      scans: [1, 0, 0],
      view: "Disk Cleaner",
      shows: ["0%", "Stop"],
    },
    {
      name: "progress sets the percent and the path",
      steps: [["nav", "Disk Cleaner"], ["click", "Scan this device"], ["emit", "scan-progress", { percent: 40, currentPath: "/home/u/.cache/x" }]],
      scans: [1, 0, 0],
      view: "Disk Cleaner",
      shows: ["40%", "/home/u/.cache/x"],
    },
    {
      name: "the reply becomes the result",
      steps: [["nav", "Disk Cleaner"], ["click", "Scan this device"], ["answer", "scan_junk", junk(["/home/u/.cache/a"])]],
      scans: [1, 0, 0],
      view: "Disk Cleaner",
      shows: ["a", "Scan again"],
      hides: ["Stop"],
    },
    {
      name: "a failure brings the launcher back without a message",
      steps: [["nav", "Disk Cleaner"], ["click", "Scan this device"], ["fail", "scan_junk", "io error: gone (os error 2)"]],
      scans: [1, 0, 0],
      view: "Disk Cleaner",
      shows: ["Scan this device"],
      hides: ["io error", "Stop"],
    },
    {
      name: "a second start while scanning is refused",
      steps: [["nav", "Disk Cleaner"], ["click", "Scan this device"], ["tray"], ["drop", "/home/u/p"]],
      scans: [1, 0, 0],
      view: "Disk Cleaner",
      shows: ["Stop"],
    },
    {
      name: "the tray while a duplicate scan runs does nothing",
      steps: [["drop", "/home/u/p"], ["tray"]],
      scans: [0, 1, 0],
      view: "Duplicate Finder",
      shows: ["Listing files…"],
    },
    {
      name: "the tray from another view opens the Disk Cleaner and scans",
      steps: [["nav", "Settings"], ["tray"]],
      scans: [1, 0, 0],
      view: "Disk Cleaner",
    },
    {
      name: "scheduled-scan opens the Disk Cleaner and starts nothing",
      steps: [["scheduled"]],
      scans: [0, 0, 0],
      view: "Disk Cleaner",
      shows: ["Scan this device"],
    },
    {
      name: "a drop on the home view scans duplicates",
      steps: [["drop", "/home/u/p"]],
      scans: [0, 1, 0],
      view: "Duplicate Finder",
    },
    {
      name: "a drop on the large view scans large files",
      steps: [["nav", "Large & Old Files"], ["drop", "/home/u/p"]],
      scans: [0, 0, 1],
      view: "Large & Old Files",
      shows: ["Looking through your files…"],
    },
    {
      name: "duplicate progress while walking and hashing",
      steps: [
        ["drop", "/home/u/p"],
        ["emit", "dup-progress", { phase: "walking", scannedFiles: 12345, hashedFiles: 0, totalToHash: 0 }],
      ],
      scans: [0, 1, 0],
      view: "Duplicate Finder",
      shows: ["Listing files… 12,345"],
    },
    {
      name: "duplicate hashing label",
      steps: [
        ["drop", "/home/u/p"],
        ["emit", "dup-progress", { phase: "hashing", scannedFiles: 200, hashedFiles: 40, totalToHash: 120 }],
      ],
      scans: [0, 1, 0],
      view: "Duplicate Finder",
      shows: ["Comparing 40 / 120"],
    },
    {
      name: "large-file progress label",
      steps: [
        ["nav", "Large & Old Files"],
        ["drop", "/home/u/p"],
        ["emit", "large-progress", { scannedFiles: 5000, currentPath: "/home/u/p/x" }],
      ],
      scans: [0, 0, 1],
      view: "Large & Old Files",
      shows: ["Looked at 5,000 files…"],
    },
    {
      name: "Stop during a rescan brings the earlier results back",
      steps: [
        ["tray"],
        ["answer", "scan_junk", junk(["/home/u/.cache/first"])],
        ["click", "Scan again"],
        ["click", "Stop"],
        ["fail", "scan_junk", "operation cancelled"],
        ["click", "Application caches"],
      ],
      scans: [2, 0, 0],
      view: "Disk Cleaner",
      shows: ["first", "Scan again"],
      hides: ["operation cancelled"],
    },
    // The scan can end before the Stop reaches it; what it found then shows.
    {
      name: "a scan that answers results after Stop shows them",
      steps: [["tray"], ["click", "Stop"], ["answer", "scan_junk", junk(["/home/u/.cache/late"])], ["click", "Application caches"]],
      scans: [1, 0, 0],
      view: "Disk Cleaner",
      shows: ["late", "Scan again"],
      hides: ["Stop"],
    },
    {
      name: "a rescan that answers results after Stop replaces the earlier results",
      steps: [
        ["tray"],
        ["answer", "scan_junk", junk(["/home/u/.cache/first"])],
        ["click", "Scan again"],
        ["click", "Stop"],
        ["answer", "scan_junk", junk(["/home/u/.cache/late"])],
        ["click", "Application caches"],
      ],
      scans: [2, 0, 0],
      view: "Disk Cleaner",
      shows: ["late"],
      hides: ["first"],
    },
    {
      name: "a Stop does not reach the next scan",
      steps: [
        ["tray"],
        ["click", "Stop"],
        ["fail", "scan_junk", "operation cancelled"],
        ["click", "Scan this device"],
        ["answer", "scan_junk", junk(["/home/u/.cache/next"])],
        ["click", "Application caches"],
      ],
      scans: [2, 0, 0],
      view: "Disk Cleaner",
      shows: ["next"],
    },
  ];

  test.each(cases)("$name", async ({ steps, scans, view, shows = [], hides = [] }) => {
    const h = await mountShell();
    await run(h, steps);
    expect([h.count("scan_junk"), h.count("scan_duplicates"), h.count("scan_large_files")]).toEqual(scans);
    expect(activeView()).toContain(view === "home" ? "" : view);
    for (const text of shows) expect(content()).toContain(text);
    for (const text of hides) expect(content()).not.toContain(text);
    // A failed or stopped scan is never logged.
    expect(logged(h)).toEqual([]);
  });

  test("Stop sends cancel_scan; the scan ends by its failure", async () => {
    const h = await mountShell();
    await run(h, [["tray"], ["click", "Stop"]]);
    expect(h.count("cancel_scan")).toBe(1);
    expect(content()).toContain("Stop");
    await h.fail("scan_junk", "operation cancelled");
    expect(content()).toContain("Scan this device");
  });

  test("the folder launchers: duplicates ignore a cancelled dialog, large files fall back to home", async () => {
    const h = await mountShell();
    await run(h, [["nav", "Duplicate Finder"], ["click", "Choose folder…"], ["answer", "plugin:dialog|open", null]]);
    expect(h.count("scan_duplicates")).toBe(0);
    await run(h, [["nav", "Large & Old Files"], ["click", "Choose folder…"], ["answer", "plugin:dialog|open", null]]);
    expect(h.args("scan_large_files")).toEqual({ root: "/home/u", minBytes: 52_428_800 });
  });

  test("tray, drop and boot work while the sign-in gate shows", async () => {
    const h = await mountShell({ auth: { ...signedIn, signedIn: false, email: null } });
    expect(document.querySelector(".sidebar")).toBeNull();
    await run(h, [["tray"]]);
    expect(h.count("scan_junk")).toBe(1);
    await h.answer("scan_junk", junk(["/home/u/.cache/waiting"]));
    const start = { verifyUrl: "https://x.test/v", expiresInSeconds: 900, userCode: null, pairingUrl: "https://x.test", emailCodes: true };
    const answers: Record<string, unknown> = {
      start_sign_in: start,
      request_email_code: { delivered: true, expiresInMinutes: 10 },
      auth_status: signedIn,
      explain_rows: [],
    };
    h.fake.answer(async (call) => answers[call.name] ?? null);
    await h.click("Email me a code instead");
    fireEvent.change(screen.getByLabelText("Email address"), { target: { value: "a@b.cd" } });
    await h.click("Email me a code");
    fireEvent.change(screen.getByLabelText("Six-digit code"), { target: { value: "123456" } });
    await h.click("Sign in");
    expect(activeView()).toBe("Disk Cleaner");
    await h.click("Application caches");
    expect(content()).toContain("waiting");
  });
});

describe("mounting", () => {
  test("under strict mode the boot asks once and each event has one live handler", async () => {
    const h = await mountShell({ strict: true });
    // The boot asks each once; the home view asks the settings for itself, once.
    expect([h.count("auth_status"), h.count("get_settings")]).toEqual([1, 2]);
    for (const name of ["tray-scan-requested", "scheduled-scan", "shell:drag-drop"]) {
      expect(h.fake.listenerCount(name)).toBe(1);
    }
    await run(h, [["tray"]]);
    expect(h.count("scan_junk")).toBe(1);
    expect(screen.getByText("a@b.cd").className).toBe("sidebar-email");
  });

  test("the boot screen stays until auth_status answers", async () => {
    vi.resetModules();
    const { installFakeShell } = await import("./fakeShell");
    const fake = installFakeShell();
    let answerAuth: (value: unknown) => void = () => undefined;
    fake.answer((call) =>
      call.name === "auth_status" ? new Promise((resolve) => (answerAuth = resolve)) : Promise.resolve(settings),
    );
    const { AppShell } = await import("../screens/AppShell");
    const { render } = await import("@testing-library/react");
    render(<AppShell />);
    const { flush } = await import("./shellHarness");
    // The calls travel through the lazily loaded shell module, whose first
    // load takes real time on a busy machine: wait by the clock, not by turns.
    const settle = async (done: () => boolean) => {
      const until = performance.now() + 5_000;
      while (!done() && performance.now() < until) await flush();
    };
    await settle(() => fake.calls.some((call) => call.name === "auth_status"));
    expect(document.querySelector(".app.boot svg")?.getAttribute("width")).toBe("44");
    await act(async () => answerAuth(signedIn));
    await settle(() => document.querySelector(".sidebar") !== null);
    expect(document.querySelector(".app.boot")).toBeNull();
    expect(document.querySelector(".sidebar")).not.toBeNull();
  });
});

describe("cleaning and the completion view", () => {
  async function results(h: Harness, paths: string[]) {
    await run(h, [["tray"], ["answer", "scan_junk", junk(paths)]]);
  }

  test("select all, confirm, progress, then the completion; Back goes home and the result is gone", async () => {
    const h = await mountShell({ settings: { ...settings, defaultCleanMode: "permanent" } });
    await results(h, ["/home/u/.cache/a", "/home/u/.cache/b"]);
    fireEvent.click(screen.getByLabelText("Select Application caches"));
    await h.click("Clean");
    // The dialog opens on the settings' default mode.
    expect(document.querySelector(".mode-option.active")?.textContent).toContain("Delete permanently");
    await h.click("Move to Trash or Recycle Bin (recommended)");
    fireEvent.click(document.querySelector(".modal-actions .btn-primary")!);
    await h.flush();
    expect(h.args("clean_files")).toEqual({ paths: ["/home/u/.cache/a", "/home/u/.cache/b"], mode: "trash", scope: "junk" });
    await h.emit("clean-progress", { done: 1, total: 2 });
    expect(progressWidth()).toBe("50%");
    await h.answer("clean_files", outcome());
    expect(screen.getByText("Cleaning complete")).toBeTruthy();
    expect(content()).toContain("2 files moved");
    await h.click("Back to all tools");
    expect(activeView()).toBe("home");
    await run(h, [["nav", "Disk Cleaner"]]);
    expect(content()).toContain("Scan this device");
  });

  test("a failed clean shows its text, logs it, and keeps the selection", async () => {
    const h = await mountShell();
    await results(h, ["/home/u/.cache/a"]);
    await h.click("Application caches");
    fireEvent.click(screen.getByLabelText("Select a"));
    await h.click("Clean");
    await h.click("Move to Trash or Recycle Bin");
    await h.fail("clean_files", "Nothing is allowed to be cleaned in this scope.");
    expect(screen.getByRole("alert").textContent).toBe("Nothing is allowed to be cleaned in this scope.");
    expect(logged(h)).toEqual([
      { level: "error", area: "clean/junk", message: "Nothing is allowed to be cleaned in this scope." },
    ]);
    expect(screen.getByLabelText("Select a").getAttribute("aria-checked")).toBe("true");
  });

  test("a failed clean that is not a text shows the fixed text and keeps the selection", async () => {
    const h = await mountShell();
    // The shell's facade turns every failure into a text; only a backend
    // failing otherwise reaches the fallback.
    const { backend } = await import("../backend/facade");
    vi.spyOn(backend, "cleanFiles").mockRejectedValueOnce(new Error("the disk went away"));
    const report = { root: "/home/u/p", scannedFiles: 2, wastedBytes: 1024, groups: [{ bytesEach: 1024, paths: ["/a/1", "/a/2"] }] };
    await run(h, [
      ["nav", "Duplicate Finder"],
      ["click", "Choose folder…"],
      ["answer", "plugin:dialog|open", "/home/u/p"],
      ["answer", "scan_duplicates", report],
    ]);
    fireEvent.click(screen.getByLabelText("Select /a/2"));
    await h.click("Clean");
    await h.click("Move to Trash or Recycle Bin");
    expect(screen.getByRole("alert").textContent).toBe("Some items could not be removed. Nothing else was changed.");
    expect(screen.getByLabelText("Select /a/2").getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText("Auto-select copies")).toBeTruthy();
  });

  test("back in a view whose clean still runs, the same items cannot be cleaned again", async () => {
    const h = await mountShell();
    await results(h, ["/home/u/.cache/a"]);
    fireEvent.click(screen.getByLabelText("Select Application caches"));
    await h.click("Clean");
    await h.click("Move to Trash or Recycle Bin");
    await run(h, [["nav", "Settings"], ["nav", "Disk Cleaner"]]);
    expect(screen.queryByText("Clean")).toBeNull();
    expect(progressWidth()).toBe("0%");
    // The outcome arrives while the user is elsewhere: the completion takes over.
    await run(h, [["nav", "Settings"], ["answer", "clean_files", outcome({ deletedCount: 1 })]]);
    expect(screen.getByText("Cleaning complete")).toBeTruthy();
    expect(h.count("clean_files")).toBe(1);
  });

  // The dialog goes with the view it was opened on; the focus goes to the
  // heading of the view that takes its place.
  test.each<{ name: string; step: Step; heading: string }>([
    { name: "the tray's Scan now", step: ["tray"], heading: "Disk Cleaner" },
    { name: "a drop on the window", step: ["drop", "/home/u/p"], heading: "Duplicate Finder" },
  ])("the dialog open when $name changes the view: the focus on the new view's heading", async ({ step, heading }) => {
    const h = await mountShell();
    await results(h, ["/home/u/.cache/a"]);
    fireEvent.click(screen.getByLabelText("Select Application caches"));
    const clean = screen.getByText("Clean");
    clean.focus();
    fireEvent.click(clean);
    expect(document.activeElement?.textContent).toContain("Move to Trash or Recycle Bin (recommended)");
    await run(h, [step]);
    expect(document.querySelector(".modal")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: heading }));
    expect(document.querySelector("[inert]")).toBeNull();
  });

  test("a navigation item or a new scan closes the completion view", async () => {
    const h = await mountShell();
    await results(h, ["/home/u/.cache/a"]);
    fireEvent.click(screen.getByLabelText("Select Application caches"));
    await h.click("Clean");
    await h.click("Move to Trash or Recycle Bin");
    await h.answer("clean_files", outcome());
    await run(h, [["nav", "Large & Old Files"]]);
    expect(document.querySelector(".complete")).toBeNull();
    expect(activeView()).toBe("Large & Old Files");
  });
});

describe("automatic update checks", () => {
  const hour = 3_600_000;
  test.each([
    { auto: true, at: 3_999, calls: 0 },
    { auto: true, at: 4_000, calls: 1 },
    { auto: true, at: 24 * hour - 1, calls: 1 },
    { auto: true, at: 24 * hour, calls: 2 },
    { auto: true, at: 48 * hour, calls: 3 },
    { auto: false, at: 48 * hour, calls: 0 },
  ])("autoCheckUpdates $auto, $at ms after the settings: $calls checks", async ({ auto, at, calls }) => {
    await mountShell({ settings: { ...settings, autoCheckUpdates: auto } });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(at);
    });
    expect(check.calls).toBe(calls);
  });

  test("an online event checks; a found update shows the bar, Not now hides it", async () => {
    check.found = { version: "0.2.0", notes: "" };
    const h = await mountShell({ settings: { ...settings, autoCheckUpdates: true } });
    await act(async () => {
      window.dispatchEvent(new Event("online"));
    });
    await h.flush();
    expect(check.calls).toBe(1);
    expect(content()).toContain("Version 0.2.0 of Brumlet is available.");
    await h.click("Not now");
    expect(document.querySelector(".update-bar")).toBeNull();
    // The next daily check brings it back.
    check.found = { version: "0.2.1", notes: "" };
    await act(async () => {
      await vi.advanceTimersByTimeAsync(24 * hour);
    });
    expect(content()).toContain("Version 0.2.1 of Brumlet is available.");
  });

  test("under strict mode exactly one check at 4 s, and one per online event", async () => {
    await mountShell({ strict: true, settings: { ...settings, autoCheckUpdates: true } });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4_000);
    });
    expect(check.calls).toBe(1);
    await act(async () => {
      window.dispatchEvent(new Event("online"));
    });
    expect(check.calls).toBe(2);
  });

  test("the checks stop when the shell view goes away", async () => {
    await mountShell({ settings: { ...settings, autoCheckUpdates: true } });
    cleanup();
    window.dispatchEvent(new Event("online"));
    await vi.advanceTimersByTimeAsync(48 * hour);
    expect(check.calls).toBe(0);
  });

  test("Later opens Settings; a failed install keeps its text and reports once", async () => {
    check.found = { version: "0.2.0", notes: "" };
    const h = await mountShell({ settings: { ...settings, autoCheckUpdates: true } });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4_000);
    });
    await h.click("Later, in Settings");
    expect(activeView()).toBe("Settings");
    expect(document.querySelector(".update-bar")).not.toBeNull();
    // can_self_update answers null (not false): the install goes ahead, and
    // its own check finds nothing.
    await h.click("Update now");
    expect(document.querySelector(".update-bar span")?.textContent).toBe(
      "That update did not install. You can try again from Settings.",
    );
    expect(document.querySelectorAll(".update-bar button")).toHaveLength(0);
    expect(h.fake.calls.filter((call) => call.name === "report_problem").map((call) => call.args)).toEqual([
      { area: "update", kind: "install-failed" },
    ]);
    check.found = { version: "0.3.0", notes: "" };
    await act(async () => {
      await vi.advanceTimersByTimeAsync(24 * hour);
    });
    expect(document.querySelector(".update-bar span")?.textContent).toBe(
      "That update did not install. You can try again from Settings.",
    );
  });
});

describe("where the focus goes when the focused control leaves", () => {
  const trail: string[] = [];
  const onFocus = (event: FocusEvent) => {
    const at = event.target as HTMLElement;
    trail.push(`${at.tagName.toLowerCase()} ${at.getAttribute("aria-label") ?? at.textContent}`);
  };
  beforeEach(() => {
    trail.length = 0;
    document.addEventListener("focusin", onFocus);
    Element.prototype.scrollIntoView = vi.fn();
  });
  afterEach(() => {
    document.removeEventListener("focusin", onFocus);
  });

  test("Keep a record on your account too: Settings still loading, then its rows; the focus goes to the row's switch and never to a heading", async () => {
    let settingsCalls = 0;
    let loaded: (value: unknown) => void = () => undefined;
    const h = await mountShell({
      answer: (call) => {
        if (call.name === "lifetime_stats") {
          return Promise.resolve({ freedBytes: 5_000_000, binnedBytes: 0, cleans: 2, since: null, last: null, fromLog: false });
        }
        if (call.name !== "get_settings") return undefined;
        // The boot's, Home's, then the Settings screen's, which waits.
        settingsCalls += 1;
        return settingsCalls < 3 ? Promise.resolve(settings) : new Promise((resolve) => (loaded = resolve));
      },
    });
    const link = screen.getByText("Keep a record on your account too");
    link.focus();
    trail.length = 0;
    fireEvent.click(link);
    await h.flush();
    expect(content()).toBe("Loading settings…");
    await act(async () => loaded(settings));
    await h.flush();
    const toggle = screen.getByLabelText("Sync activity to my account");
    expect(document.activeElement).toBe(toggle);
    expect(trail).toEqual(["button Sync activity to my account"]);
    expect(document.getElementById("sync-activity")!.classList.contains("setting-row-focus")).toBe(true);
    expect(vi.mocked(Element.prototype.scrollIntoView).mock.contexts).toEqual([document.getElementById("sync-activity")]);
  });

  test("a Home card that goes with its view: the focus on the new view's marked heading, brought into sight", async () => {
    const h = await mountShell();
    const card = screen.getByText("Large & Old Files", { selector: ".home-card-name" }).closest("button")!;
    card.focus();
    fireEvent.click(card);
    await h.flush();
    const heading = screen.getByRole("heading", { name: "Large & Old Files" });
    expect([document.activeElement, heading.hasAttribute("data-view-heading")]).toEqual([heading, true]);
    expect(vi.mocked(Element.prototype.scrollIntoView).mock.contexts).toEqual([heading]);
    expect(heading.scrollIntoView).toHaveBeenCalledWith({ block: "nearest" });
  });

  test("the heading is the one its view marks, whatever the classes around it", async () => {
    const { keepFocusOnPage, viewHeading } = await import("../components/focusKeeper");
    const { render } = await import("@testing-library/react");
    function View({ gone }: { gone: boolean }) {
      return (
        <div className="renamed">
          <h1>Not this one</h1>
          <h2 {...viewHeading}>The view</h2>
          {!gone && <button type="button">Go</button>}
        </div>
      );
    }
    const stop = keepFocusOnPage();
    const view = render(<View gone={false} />);
    screen.getByText("Go").focus();
    view.rerender(<View gone />);
    await flush();
    expect(document.activeElement?.textContent).toBe("The view");
    stop();
  });
});
