import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type {
  DuplicateGroup,
  DuplicateScanResult,
  ExplanationRow,
  JunkCategory,
  JunkEntry,
  JunkScanResult,
  LargeFile,
  LargeFileScanResult,
} from "../backend/types";
import type { CleanRunner } from "../screens/cleanFlow";
import { DiskCleanerResults } from "../screens/DiskCleanerResults";
import { DuplicateFinderResults } from "../screens/DuplicateFinderResults";
import { LargeFilesResults } from "../screens/LargeFilesResults";
import { autoSelectCopies, lastComponent, toggleCopy, type Selection } from "../screens/selection";
import { listenForSpeech } from "./speech";

const lookups = vi.hoisted(() => ({ asked: [] as unknown[][], answer: (rows: unknown[]) => rows.map(() => null) as unknown[] }));
vi.mock("../backend/facade", () => ({
  backend: {
    explainRows: async (rows: unknown[]) => {
      lookups.asked.push(rows);
      return lookups.answer(rows);
    },
  },
}));

afterEach(cleanup);
beforeEach(() => {
  lookups.asked = [];
  lookups.answer = (rows) => rows.map(() => null);
});

const settle = () => act(async () => new Promise<void>((resolve) => setTimeout(resolve, 0)));
const boxState = (label: string) => {
  const box = screen.getByLabelText(label);
  const checked = box.getAttribute("aria-checked");
  return checked === "mixed" ? "mixed" : checked === "true" ? "on" : "off";
};
const selectedNote = () => document.querySelector(".selected-note")?.textContent;
const cleanButton = () => screen.getByText("Clean", { selector: "button" }) as HTMLButtonElement;
const click = (label: string) => fireEvent.click(screen.getByLabelText(label));

// A runner the test answers by hand.
function runner() {
  const calls: { paths: string[]; mode: string; scope: string; answer: (text: string | null) => Promise<void> }[] = [];
  const run: CleanRunner = (paths, mode, scope) =>
    new Promise((resolve) => {
      calls.push({ paths, mode, scope, answer: (text) => act(async () => resolve(text)) });
    });
  return { run, calls };
}

async function confirmTrash() {
  fireEvent.click(cleanButton());
  fireEvent.click(screen.getByText("Move to Trash or Recycle Bin (recommended)"));
  fireEvent.click(document.querySelector(".modal-actions .btn-primary")!);
  await settle();
}

const KB = 1024;
const entry = (path: string, bytes = KB, over: Partial<JunkEntry> = {}): JunkEntry => ({
  path,
  name: path.slice(path.lastIndexOf("/") + 1),
  bytes,
  files: 1,
  isDir: false,
  ...over,
});
const category = (id: string, name: string, entries: JunkEntry[], over: Partial<JunkCategory> = {}): JunkCategory => ({
  id,
  name,
  totalBytes: entries.reduce((sum, item) => sum + item.bytes, 0),
  lockedCount: 0,
  entries,
  defaultSelected: false,
  ...over,
});
const junkReport = (categories: JunkCategory[]): JunkScanResult => ({
  categories,
  totalBytes: categories.reduce((sum, item) => sum + item.totalBytes, 0),
});
const many = (prefix: string, count: number) => Array.from({ length: count }, (_, at) => entry(`${prefix}/e${at}`, KB));

function mountJunk(report: JunkScanResult, clean?: { done: number; total: number }) {
  const { run, calls } = runner();
  const onRescan = vi.fn();
  const view = render(
    <DiskCleanerResults report={report} defaultMode="trash" clean={clean} onClean={run} onRescan={onRescan} />,
  );
  return { calls, onRescan, view };
}

describe("Disk Cleaner results", () => {
  test("starts with the default-selected categories, all their entries, in report order", async () => {
    const report = junkReport([
      category("logs", "Logs", [entry("/l/a"), entry("/l/b")], { defaultSelected: true }),
      category("app_caches", "Caches", [entry("/c/a")]),
      category("downloads", "Downloads", many("/d", 250), { defaultSelected: true }),
    ]);
    const { calls } = mountJunk(report);
    expect([boxState("Select Logs"), boxState("Select Caches"), boxState("Select Downloads")]).toEqual(["on", "off", "on"]);
    expect(selectedNote()).toBe("Selected: 252 KB");
    await confirmTrash();
    expect(calls[0].paths).toEqual(["/l/a", "/l/b", ...many("/d", 250).map((item) => item.path)]);
    expect(calls[0].scope).toBe("junk");
  });

  test("nothing selected by default: 0 B and Clean disabled", () => {
    mountJunk(junkReport([category("logs", "Logs", [entry("/l/a")])]));
    expect(selectedNote()).toBe("Selected: 0 B");
    expect(cleanButton().disabled).toBe(true);
  });

  test("250 entries: 200 rows, the count of the rest, and the box covers all 250", async () => {
    const { calls } = mountJunk(junkReport([category("app_caches", "Caches", many("/c", 250))]));
    fireEvent.click(screen.getByText("Caches"));
    expect(document.querySelectorAll(".entry-row")).toHaveLength(200);
    expect(document.querySelector(".cat-entries .entry-more")?.textContent).toBe(
      "…and 50 more (still included when the category is selected)",
    );
    click("Select Caches");
    expect(selectedNote()).toBe("Selected: 250 KB");
    await confirmTrash();
    expect(calls[0].paths).toHaveLength(250);
    // Only the shown rows are looked up.
    expect(lookups.asked[0]).toHaveLength(200);
  });

  test("tri-state: untick one makes mixed, mixed selects all, on clears all; the head box leaves expansion alone", () => {
    mountJunk(junkReport([category("app_caches", "Caches", [entry("/c/a"), entry("/c/b")], { defaultSelected: true })]));
    fireEvent.click(screen.getByText("Caches"));
    click("Select a");
    expect(boxState("Select Caches")).toBe("mixed");
    click("Select Caches");
    expect([boxState("Select Caches"), boxState("Select a"), boxState("Select b")]).toEqual(["on", "on", "on"]);
    click("Select Caches");
    expect([boxState("Select Caches"), boxState("Select a")]).toEqual(["off", "off"]);
    // Still expanded after the clicks on the head's box.
    expect(document.querySelector(".chev")?.className).toBe("chev open");
    expect(screen.getByLabelText("Select b")).toBeTruthy();
  });

  test("an empty category stays off and says so when expanded", () => {
    mountJunk(junkReport([category("logs", "Logs", [])]));
    click("Select Logs");
    expect(boxState("Select Logs")).toBe("off");
    fireEvent.click(screen.getByText("Logs"));
    expect(document.querySelector(".cat-entries")?.textContent).toBe("Nothing found in this category.");
  });

  test.each([
    { locked: 1, text: "⚠ 1 file cannot be deleted" },
    { locked: 2, text: "⚠ 2 files cannot be deleted" },
    { locked: 0, text: undefined },
  ])("locked count $locked", ({ locked, text }) => {
    mountJunk(junkReport([category("logs", "Logs", [entry("/l/a")], { lockedCount: locked })]));
    expect(document.querySelector(".cat-locked")?.textContent).toBe(text);
  });

  test("a folder entry of one file still reads files; a file shows its size only; the note shows only when expanded", () => {
    mountJunk(
      junkReport([
        category("logs", "Logs", [entry("/l/dir", 2 * KB, { isDir: true, files: 1 }), entry("/l/f", 1234 * 1024 * 1024)], {
          note: "Rotated logs only.",
        }),
      ]),
    );
    expect(document.querySelector(".cat-note")).toBeNull();
    fireEvent.click(screen.getByText("Logs"));
    expect(document.querySelector(".cat-note")?.textContent).toBe("Rotated logs only.");
    expect(Array.from(document.querySelectorAll(".entry-size")).map((node) => node.textContent)).toEqual([
      "1 files · 2.00 KB",
      "1.21 GB",
    ]);
  });

  test("an entry listed by two categories counts once for each", () => {
    mountJunk(
      junkReport([
        category("logs", "Logs", [entry("/x/shared", 3 * KB)], { defaultSelected: true }),
        category("app_caches", "Caches", [entry("/x/shared", 3 * KB)]),
      ]),
    );
    expect(boxState("Select Caches")).toBe("on");
    expect(selectedNote()).toBe("Selected: 6.00 KB");
  });

  test("explanation rows: contexts per category and the last component, looked up once per report", async () => {
    const report = junkReport([
      category("junk_files", "Junk", [entry("/tmp/x/")]),
      category("logs", "Logs", [entry("C:\\logs\\a.log")]),
      category("downloads", "Downloads", [entry("plain")]),
      category("other", "Other", [entry("/o/a")]),
    ]);
    mountJunk(report);
    await settle();
    fireEvent.click(screen.getByText("Logs"));
    await settle();
    expect(lookups.asked).toHaveLength(1);
    expect(lookups.asked[0]).toEqual([
      { context: "temp", names: ["", ""], path: "/tmp/x/" },
      { context: "logs", names: ["C:\\logs\\a.log", "a.log"], path: "C:\\logs\\a.log" },
      { context: "file", names: ["plain", "plain"], path: "plain" },
      { context: "cache", names: ["a", "a"], path: "/o/a" },
    ]);
    expect(["/a/", "a", "a\\b", "/a/b"].map(lastComponent)).toEqual(["", "a", "b", "b"]);
  });

  test("one explanation panel open at a time", async () => {
    const row: ExplanationRow = { id: "x", title: "Thing", what: "w", remove: "r", verdict: "safe", sourceHost: "", reviewed: "" };
    lookups.answer = (rows) => rows.map(() => row);
    mountJunk(junkReport([category("logs", "Logs", [entry("/l/a"), entry("/l/b")])]));
    await settle();
    fireEvent.click(screen.getByText("Logs"));
    fireEvent.click(screen.getByLabelText("What is a?"));
    fireEvent.click(screen.getByLabelText("What is b?"));
    expect(screen.getByLabelText("Hide b explanation")).toBeTruthy();
    expect(screen.getByLabelText("What is a?")).toBeTruthy();
    expect(document.querySelectorAll(".explain-panel")).toHaveLength(1);
  });

  test("a failed clean brings the controls back with the text, keeps the selection; the next clean clears it, and its failure is said again", async () => {
    const refused = "Nothing is allowed to be cleaned in this scope.";
    const report = junkReport([category("logs", "Logs", [entry("/l/a")], { defaultSelected: true })]);
    const { calls } = mountJunk(report);
    const alert = screen.getByRole("alert");
    expect([alert.textContent, alert.className]).toEqual(["", "unseen"]);
    const speech = listenForSpeech();
    await confirmTrash();
    await calls[0].answer(refused);
    expect([screen.getByRole("alert"), alert.textContent, alert.className]).toEqual([alert, refused, "warn-note"]);
    expect(screen.getByText("Scan again")).toBeTruthy();
    expect(boxState("Select Logs")).toBe("on");
    await confirmTrash();
    expect([alert.textContent, alert.className]).toEqual(["", "unseen"]);
    await calls[1].answer(refused);
    expect(speech.said()).toEqual([refused, refused]);
    speech.stop();
    expect(calls).toHaveLength(2);
  });

  test.each([
    { done: 0, total: 0, width: "0%" },
    { done: 1, total: 4, width: "25%" },
    { done: 4, total: 4, width: "100%" },
  ])("progress $done of $total fills $width and hides the controls", ({ done, total, width }) => {
    mountJunk(junkReport([category("logs", "Logs", [entry("/l/a")])]), { done, total });
    expect(document.querySelector<HTMLElement>(".progress-fill")?.style.width).toBe(width);
    expect(screen.queryByText("Scan again")).toBeNull();
  });
});

const group = (bytesEach: number, ...paths: string[]): DuplicateGroup => ({ bytesEach, paths });
const dupReport = (groups: DuplicateGroup[], scannedFiles = 1234): DuplicateScanResult => ({
  root: "/home/u/Pictures",
  scannedFiles,
  wastedBytes: groups.reduce((sum, item) => sum + item.bytesEach * (item.paths.length - 1), 0),
  groups,
});

function mountDuplicates(report: DuplicateScanResult) {
  const { run, calls } = runner();
  const onBack = vi.fn();
  render(<DuplicateFinderResults report={report} defaultMode="trash" clean={undefined} onClean={run} onBack={onBack} />);
  return { calls, onBack };
}
const keeps = () => Array.from(document.querySelectorAll(".dup-path")).map((row) => row.querySelector(".keep") !== null);

describe("Duplicate Finder results", () => {
  test("of two copies, the second cannot be ticked once the first is; its keep badge stays", () => {
    mountDuplicates(dupReport([group(KB, "/p/a.jpg", "/p/b/a.jpg")]));
    click("Select /p/b/a.jpg");
    click("Select /p/a.jpg");
    expect([boxState("Select /p/b/a.jpg"), boxState("Select /p/a.jpg")]).toEqual(["on", "off"]);
    expect(keeps()).toEqual([true, false]);
  });

  test("Auto-select copies over sets of 2, 3 and 4 replaces a hand-ticked first path", async () => {
    const report = dupReport([
      group(KB, "/a/1", "/a/2"),
      group(2 * KB, "/b/1", "/b/2", "/b/3"),
      group(4 * KB, "/c/1", "/c/2", "/c/3", "/c/4"),
    ]);
    const { calls } = mountDuplicates(report);
    click("Select /b/1");
    fireEvent.click(screen.getByText("Auto-select copies"));
    expect(selectedNote()).toBe("Selected: 17.0 KB");
    expect(keeps()).toEqual([true, false, true, false, false, true, false, false, false]);
    // A first path cannot join until another copy leaves.
    click("Select /a/1");
    expect(boxState("Select /a/1")).toBe("off");
    click("Select /a/2");
    click("Select /a/1");
    expect(boxState("Select /a/1")).toBe("on");
    await confirmTrash();
    expect(calls[0].paths).toEqual(["/b/2", "/b/3", "/c/2", "/c/3", "/c/4", "/a/1"]);
    expect(calls[0].scope).toBe("duplicates");
  });

  test("texts: summary, group head and rows", () => {
    mountDuplicates(dupReport([group(3 * KB, "/p/x/report.pdf", "/p/y/report (1).pdf", "/p/z/r.pdf")]));
    expect(document.querySelector(".dup-summary")?.textContent).toBe(
      "Scanned 1,234 files in /home/u/Pictures. 1 duplicate set, 6.00 KB wasted.",
    );
    expect(document.querySelector(".dup-group-head")?.textContent).toBe("report.pdf3 copies · 3.00 KB each · 6.00 KB wasted");
    expect(Array.from(document.querySelectorAll(".dup-path .path")).map((node) => node.textContent)).toEqual(
      // Each folder is a left-to-right isolate (see the row's look).
      ["\u2066/p/x\u2069\u200E", "\u2066/p/y\u2069\u200E", "\u2066/p/z\u2069\u200E"],
    );
    expect(document.querySelector(".dup-path")?.getAttribute("title")).toBe("/p/x/report.pdf");
  });

  test("two sets take the plural", () => {
    mountDuplicates(dupReport([group(KB, "/a/1", "/a/2"), group(KB, "/b/1", "/b/2")]));
    expect(document.querySelector(".dup-summary")?.textContent).toContain("2 duplicate sets, 2.00 KB wasted.");
  });

  test("no groups: the tidy state, Clean disabled, both Scan another folder buttons go back", () => {
    const { onBack } = mountDuplicates(dupReport([], 12));
    expect(document.querySelector(".dup-summary")?.textContent).toBe("Scanned 12 files in /home/u/Pictures. No duplicates found.");
    expect(document.querySelector(".empty-state p")?.textContent).toBe("This folder is already tidy. 🎉");
    expect(document.querySelector(".dup-group")).toBeNull();
    expect(cleanButton().disabled).toBe(true);
    for (const button of screen.getAllByText("Scan another folder")) fireEvent.click(button);
    expect(onBack).toHaveBeenCalledTimes(2);
  });

  // A small seeded generator keeps failures reproducible.
  function random(seed: number) {
    let state = seed;
    return () => {
      state = (state * 1_103_515_245 + 12_345) % 2 ** 31;
      return state / 2 ** 31;
    };
  }

  test("over random toggles and auto-selects, every set keeps at least one copy", () => {
    for (let seed = 1; seed <= 50; seed++) {
      const next = random(seed);
      const groups = Array.from({ length: 1 + Math.floor(next() * 6) }, (_, g) =>
        group(KB, ...Array.from({ length: 2 + Math.floor(next() * 4) }, (_, p) => `/g${g}/p${p}`)),
      );
      let selection: Selection = new Set();
      for (let step = 0; step < 60; step++) {
        if (next() < 0.05) selection = autoSelectCopies(groups);
        else {
          const chosen = groups[Math.floor(next() * groups.length)];
          selection = toggleCopy(chosen, chosen.paths[Math.floor(next() * chosen.paths.length)], selection);
        }
        for (const item of groups) {
          expect(item.paths.some((path) => !selection.has(path)), `seed ${seed} step ${step}`).toBe(true);
        }
      }
    }
  });
});

const file = (name: string, bytes: number, modifiedDaysAgo: number | null, kind: LargeFile["kind"]): LargeFile => ({
  path: `/home/u/${name}`,
  name,
  bytes,
  modifiedDaysAgo,
  kind,
});
const largeReport = (files: LargeFile[]): LargeFileScanResult => ({
  root: "/home/u",
  scannedFiles: 5000,
  totalBytes: files.reduce((sum, item) => sum + item.bytes, 0),
  files,
});
const sample = [
  file("old.mkv", 5 * KB, 180, "Video"),
  file("recent.mp4", 4 * KB, 179, "Video"),
  file("undated.iso", 3 * KB, null, "Installer or disk image"),
  file("a.jpg", 2 * KB, 400, "Photo"),
  file("b.jpg", KB, 10, "Photo"),
  file("pack.zip", KB, 2, "Archive"),
];

function mountLarge(report: LargeFileScanResult) {
  const { run, calls } = runner();
  const onRescan = vi.fn();
  render(<LargeFilesResults report={report} defaultMode="trash" clean={undefined} onClean={run} onRescan={onRescan} />);
  return { calls, onRescan };
}
const chipClick = (label: string) => fireEvent.click(screen.getByText(label, { selector: ".chip" }));
const shownNames = () => Array.from(document.querySelectorAll(".file-name")).map((node) => node.textContent);

describe("Large & Old Files results", () => {
  test.each([
    { chip: "All (6)", shown: ["old.mkv", "recent.mp4", "undated.iso", "a.jpg", "b.jpg", "pack.zip"] },
    { chip: "Untouched 6+ months", shown: ["old.mkv", "a.jpg"] },
    { chip: "Video", shown: ["old.mkv", "recent.mp4"] },
    { chip: "Archives & images", shown: ["undated.iso", "pack.zip"] },
  ])("$chip shows $shown", ({ chip, shown }) => {
    mountLarge(largeReport(sample));
    chipClick("Video");
    chipClick(chip);
    expect(shownNames()).toEqual(shown);
    expect(document.querySelector(".chip.active")?.textContent).toBe(chip);
    // The first chip counts every file whatever the filter.
    expect(document.querySelector(".chip")?.textContent).toBe("All (6)");
  });

  test("row texts: age unknown for null, folder under the name, kind as it comes", () => {
    mountLarge(largeReport([sample[2]]));
    const row = document.querySelector(".file-row")!;
    expect(row.getAttribute("title")).toBe("/home/u/undated.iso");
    expect(["file-name", "file-path", "file-kind", "file-age", "file-size"].map((name) => row.querySelector(`.${name}`)?.textContent)).toEqual([
      "undated.iso",
      "\u2066/home/u\u2069\u200E",
      "Installer or disk image",
      "unknown",
      "3.00 KB",
    ]);
    expect(document.querySelector(".dup-summary")?.textContent).toBe(
      "Looked at 5,000 files in /home/u. The 1 biggest add up to 3.00 KB.",
    );
  });

  test("Select all shown replaces the selection: photos ticked, then all videos", () => {
    mountLarge(largeReport(sample));
    click("Select a.jpg");
    click("Select b.jpg");
    chipClick("Video");
    fireEvent.click(screen.getByText("Select all shown"));
    chipClick("All (6)");
    expect(sample.map((item) => boxState(`Select ${item.name}`))).toEqual(["on", "on", "off", "off", "off", "off"]);
    expect(selectedNote()).toBe("Selected: 9.00 KB");
  });

  test("hidden selected files stay in the size and the clean; a failure keeps selection and filter", async () => {
    const { calls } = mountLarge(largeReport(sample));
    click("Select a.jpg");
    click("Select old.mkv");
    chipClick("Archives & images");
    expect(selectedNote()).toBe("Selected: 7.00 KB");
    await confirmTrash();
    expect(calls[0]).toMatchObject({ paths: ["/home/u/a.jpg", "/home/u/old.mkv"], mode: "trash", scope: "largeFiles" });
    await calls[0].answer("operation cancelled");
    expect(screen.getByRole("alert").textContent).toBe("operation cancelled");
    expect(document.querySelector(".chip.active")?.textContent).toBe("Archives & images");
    expect(selectedNote()).toBe("Selected: 7.00 KB");
  });

  test("no files: 0 in the chip and summary, nothing matches under every chip, Clean disabled", () => {
    mountLarge(largeReport([]));
    expect(document.querySelector(".dup-summary")?.textContent).toBe("Looked at 5,000 files in /home/u. The 0 biggest add up to 0 B.");
    for (const chip of ["All (0)", "Untouched 6+ months", "Video", "Archives & images"]) {
      chipClick(chip);
      expect(document.querySelector(".empty-state")?.textContent).toBe("Nothing matches that filter.");
    }
    expect(cleanButton().disabled).toBe(true);
  });

  test("files are looked up by name only", async () => {
    mountLarge(largeReport([sample[0]]));
    await settle();
    expect(lookups.asked).toEqual([[{ context: "file", names: ["old.mkv"], path: "" }]]);
  });
});

// The bar's selected total is a polite region outside the controls: said
// once for each change the user makes, not for the selection a screen starts
// with, and kept on the page while a clean's progress stands in for the
// controls.
describe("the selected total, as a screen reader hears it", () => {
  const total = () => document.querySelector<HTMLElement>(".results-bar [aria-live]")!;
  test.each([
    {
      name: "Disk Cleaner: a tick, the category's box, an untick",
      mount: () => mountJunk(junkReport([category("logs", "Logs", [entry("/l/a"), entry("/l/b", 2 * KB)], { defaultSelected: true })])),
      steps: [() => fireEvent.click(screen.getByText("Logs")), () => click("Select a"), () => click("Select Logs"), () => click("Select Logs")],
      said: ["Selected: 2.00 KB", "Selected: 3.00 KB", "Selected: 0 B"],
    },
    {
      name: "Duplicate Finder: the automatic selection, then a tick that is refused",
      mount: () => mountDuplicates(dupReport([group(KB, "/p/a.jpg", "/p/b/a.jpg"), group(2 * KB, "/q/1", "/q/2", "/q/3")])),
      steps: [
        () => fireEvent.click(screen.getByText("Auto-select copies")),
        () => click("Select /p/a.jpg"),
        () => fireEvent.click(screen.getByText("Auto-select copies")),
      ],
      // The same figure again is said again: each is an answer to a press.
      said: ["Selected: 5.00 KB", "Selected: 5.00 KB"],
    },
    {
      name: "Large & Old Files: Select all shown, a tick",
      mount: () => mountLarge(largeReport(sample)),
      steps: [() => chipClick("Video"), () => fireEvent.click(screen.getByText("Select all shown")), () => click("Select old.mkv")],
      said: ["Selected: 9.00 KB", "Selected: 4.00 KB"],
    },
  ])("$name", async ({ mount, steps, said }) => {
    mount();
    const region = total();
    expect([region.getAttribute("aria-live"), region.getAttribute("aria-atomic"), region.closest(".results-controls")]).toEqual([
      "polite",
      "true",
      null,
    ]);
    // The starting total is plain text; each change comes in an element of
    // its own, which WebKitGTK announces.
    expect(region.querySelector('[role="generic"]')).toBeNull();
    const speech = listenForSpeech();
    const arrived: (Element | null)[] = [];
    for (const step of steps) {
      step();
      await settle();
      arrived.push(region.querySelector('[role="generic"]'));
    }
    expect(speech.said()).toEqual(said);
    expect(new Set(arrived.filter((element) => element !== null)).size).toBe(said.length);
    speech.stop();
  });

  test("a clean's progress does not take it off the page, and coming back says nothing", async () => {
    const report = junkReport([category("logs", "Logs", [entry("/l/a")], { defaultSelected: true })]);
    const { view } = mountJunk(report);
    const region = total();
    const speech = listenForSpeech();
    const rerender = (clean?: { done: number; total: number }) =>
      view.rerender(<DiskCleanerResults report={report} defaultMode="trash" clean={clean} onClean={vi.fn()} onRescan={vi.fn()} />);
    rerender({ done: 0, total: 1 });
    await settle();
    expect([total(), region.className, region.textContent]).toEqual([region, "unseen", "Selected: 1.00 KB"]);
    expect(document.querySelector(".results-bar [role='progressbar']")).not.toBeNull();
    rerender(undefined);
    await settle();
    expect([total(), region.className]).toEqual([region, "selected-note"]);
    expect(speech.said()).toEqual([]);
    speech.stop();
  });
});
