import { cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { AppList, CleanOutcome, InstalledApp, JunkEntry } from "../backend/types";
import { failing, mountScreen, type Answer } from "./screenKit";
import { flush } from "./shellHarness";

afterEach(cleanup);

const MiB = 1024 ** 2;
const left = (path: string, bytes: number): JunkEntry => ({
  path,
  name: path.slice(path.lastIndexOf("/") + 1),
  bytes,
  files: 1,
  isDir: true,
});
const app = (id: string, over: Partial<InstalledApp> = {}): InstalledApp => {
  const leftovers = over.leftovers ?? [left(`/home/u/.config/${id}`, 2 * MiB), left(`/home/u/.cache/${id}`, MiB)];
  return {
    id,
    name: id.toUpperCase(),
    version: "1.0",
    path: `/opt/${id}`,
    appBytes: 10 * MiB,
    leftovers,
    leftoverBytes: leftovers.reduce((sum, entry) => sum + entry.bytes, 0),
    modifiedDaysAgo: 40,
    uninstallCommand: null,
    removable: true,
    protection: null,
    ...over,
  };
};
const listOf = (apps: InstalledApp[]): AppList => ({ apps, supported: true, note: "" });
const outcome = (over: Partial<CleanOutcome> = {}): CleanOutcome => ({
  freedBytes: 13 * MiB,
  deletedCount: 3,
  failedCount: 0,
  skippedCount: 0,
  failures: { denied: 0, outsideFence: 0, other: 0, osErrors: [] },
  failedPaths: [],
  heldBack: 0,
  ...over,
});

async function mountApps(answers: Record<string, Answer>, defaultMode: "trash" | "permanent" = "trash") {
  const onDone = vi.fn();
  const kit = await mountScreen(async () => {
    const { AppUninstallerScreen } = await import("../screens/AppUninstallerScreen");
    return <AppUninstallerScreen defaultMode={defaultMode} onDone={onDone} />;
  }, answers);
  return { kit, onDone };
}

const texts = (selector: string) => Array.from(document.querySelectorAll(selector), (node) => node.textContent);
const names = () => texts(".app-name");
const fill = () => (document.querySelector(".progress-fill") as HTMLElement | null)?.style.width;
const removeButton = (row: number) => document.querySelectorAll(".app-row")[row].querySelector(".btn")!;
const removeOf = (name: string) =>
  Array.from(document.querySelectorAll(".app-row"))
    .find((row) => row.querySelector(".app-name")?.textContent === name)!
    .querySelector(".btn")!;

describe("the screen's states", () => {
  test.each<[string, Answer, string]>([
    ["loading", () => new Promise(() => undefined), "Looking at your applications…"],
    ["a failed listing", failing("io error: Permission denied (os error 13)"), "io error: Permission denied (os error 13)"],
    [
      "not supported",
      { apps: [], supported: false, note: "On Linux, applications are managed by your distribution's package manager." },
      "App UninstallerOn Linux, applications are managed by your distribution's package manager.",
    ],
    ["not supported, no note", { apps: [], supported: false, note: "" }, "App Uninstaller"],
    [
      "supported, no applications",
      listOf([]),
      "App UninstallerBiggestLeast used0 applications. Removing one also clears the caches, preferences and support files it leaves behind.",
    ],
    [
      "one application",
      listOf([app("a", { leftovers: [], modifiedDaysAgo: null })]),
      "App UninstallerBiggestLeast used1 applications. Removing one also clears the caches, preferences and support files it leaves behind.AVersion 1.010.0 MBRemove",
    ],
  ])("%s", async (_, answer, text) => {
    await mountApps({ list_apps: answer });
    expect(document.body.textContent).toBe(text);
  });

  test("the not-supported note sits in an empty-state block under the heading", async () => {
    await mountApps({ list_apps: { apps: [], supported: false, note: "n" } });
    expect(texts(".results-bar h1")).toEqual(["App Uninstaller"]);
    expect(texts(".empty-state")).toEqual(["n"]);
  });
});

describe("the list", () => {
  const apps = [
    app("small", { appBytes: MiB, leftovers: [], modifiedDaysAgo: null }),
    app("big", { appBytes: 50 * MiB, modifiedDaysAgo: 3 }),
    app("old", { appBytes: MiB, leftovers: [], modifiedDaysAgo: 900 }),
    app("tie", { appBytes: MiB, leftovers: [], modifiedDaysAgo: 0 }),
  ];

  test("Biggest and Least used sort a copy, stably, null counting as 0", async () => {
    const { kit } = await mountApps({ list_apps: listOf(apps) });
    // The chosen chip says so to a screen reader too, not only by its look.
    const chips = () => Array.from(document.querySelectorAll(".chip"), (chip) => `${chip.textContent} ${chip.getAttribute("aria-pressed")}`);
    expect(names()).toEqual(["BIG", "SMALL", "OLD", "TIE"]);
    expect(chips()).toEqual(["Biggest true", "Least used false"]);
    fireEvent.click(screen.getByText("Least used"));
    expect(names()).toEqual(["OLD", "BIG", "SMALL", "TIE"]);
    expect(document.querySelector(".chip.active")?.textContent).toBe("Least used");
    expect(chips()).toEqual(["Biggest false", "Least used true"]);
    // Explanations were asked once, in the engine's order.
    expect(kit.args("explain_rows")).toHaveLength(1);
    const queries = (kit.args("explain_rows")[0]!.queries as { names: string[] }[]).map((query) => query.names);
    expect(queries).toEqual([["small", "SMALL"], ["big", "BIG"], ["big"], ["big"], ["old", "OLD"], ["tie", "TIE"]]);
  });

  test("the meta line, sizes and leftovers that open one application at a time", async () => {
    await mountApps({ list_apps: listOf([app("a"), app("b"), app("c", { leftovers: [], modifiedDaysAgo: null })]) });
    expect(texts(".app-meta")).toEqual(["Version 1.0 · last updated 1 month ago", "Version 1.0 · last updated 1 month ago", "Version 1.0"]);
    expect(texts(".app-size")).toEqual(["13.0 MB", "13.0 MB", "10.0 MB"]);
    // No leftovers, no button.
    expect(texts(".app-leftover")).toEqual(["Show 3.00 MB of leftovers", "Show 3.00 MB of leftovers"]);
    fireEvent.click(screen.getAllByText("Show 3.00 MB of leftovers")[0]);
    expect(texts(".app-leftovers .entry-name")).toEqual(["/home/u/.config/a", "/home/u/.cache/a"]);
    expect(texts(".app-leftovers .entry-size")).toEqual(["2.00 MB", "1.00 MB"]);
    fireEvent.click(screen.getByText("Show 3.00 MB of leftovers"));
    expect(texts(".app-leftovers .entry-name")).toEqual(["/home/u/.config/b", "/home/u/.cache/b"]);
    fireEvent.click(screen.getByText("Hide 3.00 MB of leftovers"));
    expect(document.querySelector(".app-leftovers")).toBeNull();
  });

  test.each<[string, Partial<InstalledApp>, string, string | null]>([
    ["removable", { removable: true }, "Remove", null],
    ["removable and admin", { removable: true, protection: "admin" }, "Remove", null],
    ["admin", { removable: false, protection: "admin" }, "Remove…", "Installed with administrator rights. macOS will ask for your password."],
    ["system", { removable: false, protection: "system" }, "Protected", "Part of the operating system"],
    ["neither, with an uninstaller", { removable: false, uninstallCommand: "/opt/a/uninstall" }, "Protected", "Part of the operating system"],
  ])("the action of an application that is %s", async (_, over, label, tooltip) => {
    await mountApps({ list_apps: listOf([app("a", over)]) });
    const action = document.querySelector(".app-head > :last-child")!;
    expect([action.textContent, action.getAttribute("title")]).toEqual([label, tooltip]);
    fireEvent.click(action);
    expect(screen.queryByRole("dialog") !== null).toBe(label !== "Protected");
  });
});

describe("the confirmation", () => {
  test.each<[string, Partial<InstalledApp>, string, string[]]>([
    ["with an uninstaller", { uninstallCommand: "u", protection: "admin" }, "This will launch the application's own uninstaller.", ["Cancel", "Continue"]],
    [
      "admin",
      { protection: "admin", leftovers: [left("/x", 1)] },
      "This app was installed with administrator rights, so macOS will ask for your password. The application and 1 leftover item will be removed.",
      ["Cancel", "Move to Trash or Recycle Bin"],
    ],
    ["direct", {}, "The application and 2 leftover items will be removed.", ["Cancel", "Move to Trash or Recycle Bin"]],
    ["direct, none left", { leftovers: [] }, "The application and 0 leftover items will be removed.", ["Cancel", "Move to Trash or Recycle Bin"]],
  ])("%s", async (_, over, subtitle, buttons) => {
    await mountApps({ list_apps: listOf([app("a", over)]) });
    fireEvent.click(removeButton(0));
    expect(document.querySelector(".modal h3")?.textContent).toBe("Remove A?");
    expect(document.querySelector(".modal .sub")?.textContent).toBe(subtitle);
    expect(texts(".modal-actions .btn")).toEqual(buttons);
    fireEvent.click(screen.getByText("Cancel"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

test("the uninstaller's Continue dialog takes the focus and gives it back to Remove", async () => {
  await mountApps({ list_apps: listOf([app("a", { uninstallCommand: "u" })]) });
  const remove = removeButton(0) as HTMLElement;
  remove.focus();
  fireEvent.click(remove);
  expect(document.activeElement?.textContent).toBe("Cancel");
  expect(document.querySelector(".app-list")!.closest("[inert]")).not.toBeNull();
  fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
  expect(document.activeElement?.textContent).toBe("Continue");
  fireEvent.click(screen.getByText("Cancel"));
  expect(document.activeElement).toBe(remove);
});

describe("removal routes", () => {
  test("the uninstaller route launches it and changes nothing else", async () => {
    const { kit, onDone } = await mountApps({ list_apps: listOf([app("a", { uninstallCommand: "/opt/a/uninstall", protection: "admin" })]) });
    fireEvent.click(removeButton(0));
    fireEvent.click(screen.getByText("Continue"));
    expect(screen.queryByRole("dialog")).toBeNull();
    await flush();
    expect(kit.args("run_uninstaller")).toEqual([{ command: "/opt/a/uninstall" }]);
    expect([kit.args("clean_files"), kit.args("remove_app_admin")]).toEqual([[], []]);
    expect(names()).toEqual(["A"]);
    expect(onDone).not.toHaveBeenCalled();
    expect(fill()).toBeUndefined();
  });

  test("the uninstaller route's failure is the whole screen", async () => {
    const { kit } = await mountApps({ list_apps: listOf([app("a", { uninstallCommand: "u" })]), run_uninstaller: failing("no such program") });
    fireEvent.click(removeButton(0));
    fireEvent.click(screen.getByText("Continue"));
    await flush();
    expect(document.body.textContent).toBe("no such program");
  });

  test("admin route without leftovers: no clean, 0 of 1 until it ends, an outcome from the app alone", async () => {
    const { kit, onDone } = await mountApps({ list_apps: listOf([app("a", { protection: "admin", removable: false, leftovers: [] }), app("b")]) }, "permanent");
    const admin = kit.hold("remove_app_admin");
    fireEvent.click(removeOf("A"));
    fireEvent.click(screen.getByText("Delete permanently", { selector: ".btn" }));
    const call = await admin;
    expect(fill()).toBe("0%");
    expect(document.querySelector(".chip")).toBeNull();
    await call.resolve({ removed: true, cancelled: false });
    expect(kit.args("remove_app_admin")).toEqual([{ path: "/opt/a", name: "A", mode: "permanent" }]);
    expect(kit.args("clean_files")).toEqual([]);
    expect(onDone.mock.calls).toEqual([
      [
        {
          freedBytes: 10 * MiB,
          deletedCount: 1,
          failedCount: 0,
          skippedCount: 0,
          failures: { denied: 0, outsideFence: 0, other: 0, osErrors: [] },
          failedPaths: [],
        },
        "permanent",
      ],
    ]);
    expect(names()).toEqual(["B"]);
    expect(fill()).toBeUndefined();
  });

  test("admin route with leftovers: progress one ahead, the app added to the clean's outcome", async () => {
    const { kit, onDone } = await mountApps({
      list_apps: listOf([app("a", { protection: "admin" })]),
      remove_app_admin: { removed: true, cancelled: false },
    });
    const clean = kit.hold("clean_files");
    fireEvent.click(removeButton(0));
    fireEvent.click(screen.getByText("Move to Trash or Recycle Bin", { selector: ".btn" }));
    const call = await clean;
    expect(kit.args("clean_files")).toEqual([{ paths: ["/home/u/.config/a", "/home/u/.cache/a"], mode: "trash", scope: "apps" }]);
    await kit.emit("clean-progress", { done: 1, total: 2 });
    expect(fill()).toBe("66.66666666666666%");
    await call.resolve(outcome({ freedBytes: 3 * MiB, deletedCount: 2, heldBack: 0, freeBefore: 5, freeAfter: 9 }));
    expect(onDone.mock.calls).toEqual([[outcome({ freedBytes: 13 * MiB, deletedCount: 3, freeBefore: 5, freeAfter: 9 }), "trash"]]);
    expect(names()).toEqual([]);
  });

  test.each<[string, Answer, Answer]>([
    ["the admin removal is cancelled", { removed: false, cancelled: true }, outcome()],
    ["the admin removal fails", failing("Administrator removal is only needed, and only available, on macOS."), outcome()],
    ["the leftovers' clean fails", { removed: true, cancelled: false }, failing("operation cancelled")],
  ])("admin route: %s", async (name, adminAnswer, cleanAnswer) => {
    const { kit, onDone } = await mountApps({
      list_apps: listOf([app("a", { protection: "admin" })]),
      remove_app_admin: adminAnswer,
      clean_files: cleanAnswer,
    });
    fireEvent.click(removeButton(0));
    fireEvent.click(screen.getByText("Move to Trash or Recycle Bin", { selector: ".btn" }));
    await flush();
    expect(onDone).not.toHaveBeenCalled();
    if (name.includes("cancelled")) {
      // Quietly: the bar goes and the application stays.
      expect(fill()).toBeUndefined();
      expect(names()).toEqual(["A"]);
      expect(kit.args("clean_files")).toEqual([]);
    } else {
      expect(document.body.textContent).toBe(
        name.includes("admin removal") ? "Administrator removal is only needed, and only available, on macOS." : "operation cancelled",
      );
    }
  });

  test.each<[string, string[], boolean, string[]]>([
    ["succeeds", [], false, ["B"]],
    ["fails on a leftover only", ["/home/u/.cache/a"], false, ["B"]],
    ["fails on the app's own path", ["/opt/a"], true, ["A", "B"]],
  ])("direct route: the clean %s", async (_, failedPaths, uninstallFailed, left) => {
    const { kit, onDone } = await mountApps({ list_apps: listOf([app("a"), app("b", { appBytes: MiB })]) }, "permanent");
    const clean = kit.hold("clean_files");
    fireEvent.click(removeOf("A"));
    fireEvent.click(screen.getByText("Delete permanently", { selector: ".btn" }));
    const call = await clean;
    expect(kit.args("clean_files")).toEqual([
      { paths: ["/opt/a", "/home/u/.config/a", "/home/u/.cache/a"], mode: "permanent", scope: "apps" },
    ]);
    expect(fill()).toBe("0%");
    await kit.emit("clean-progress", { done: 3, total: 3 });
    expect(fill()).toBe("100%");
    const result = outcome({ failedPaths, failedCount: failedPaths.length, deletedCount: 3 - failedPaths.length });
    await call.resolve(result);
    expect(onDone.mock.calls).toEqual([[result, "permanent", { uninstallFailed }]]);
    expect(names()).toEqual(left);
    expect(fill()).toBeUndefined();
  });

  test("direct route: a failed clean is the whole screen and hands nothing over", async () => {
    const { kit, onDone } = await mountApps({ list_apps: listOf([app("a")]), clean_files: failing("invalid scope") });
    fireEvent.click(removeButton(0));
    fireEvent.click(screen.getByText("Move to Trash or Recycle Bin", { selector: ".btn" }));
    await flush();
    expect(document.body.textContent).toBe("invalid scope");
    expect(onDone).not.toHaveBeenCalled();
  });
});
