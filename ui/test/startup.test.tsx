import { cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, test } from "vitest";
import type { StartupItem, StartupList } from "../backend/types";
import { failing, mountScreen, type Answer } from "./screenKit";
import { flush } from "./shellHarness";

afterEach(cleanup);

const auto = "/home/u/.config/autostart";
const item = (file: string, over: Partial<StartupItem> = {}): StartupItem => ({
  id: `${auto}/${file}`,
  name: file.replace(/\..*$/, ""),
  path: `${auto}/${file}`,
  source: "Login item",
  command: `/usr/bin/${file.replace(/\..*$/, "")}`,
  enabled: true,
  protected: false,
  ...over,
});
const listOf = (items: StartupItem[]): StartupList => ({ items, supported: true, note: "" });

const sample = [
  item("chat.desktop"),
  item("notes.desktop", { enabled: false, command: "" }),
  item("printer.desktop", { protected: true, source: "System service", path: "/etc/xdg/autostart/printer.desktop" }),
];

async function mountStartup(answers: Record<string, Answer>) {
  return mountScreen(async () => {
    const { StartupItemsScreen } = await import("../screens/StartupItemsScreen");
    return <StartupItemsScreen />;
  }, answers);
}

const count = () => document.querySelector(".selected-note")?.textContent;
const switchOf = (name: string) => screen.getByRole("switch", { name: new RegExp(`^(Enable|Disable) ${name}$`) });

describe("the startup list", () => {
  test("loading, then a failed listing shows only its text", async () => {
    await mountStartup({ list_startup_items: () => new Promise(() => undefined) });
    expect(document.querySelector(".empty-state")?.textContent).toBe("Checking what starts at login…");
    cleanup();
    await mountStartup({ list_startup_items: failing("io error: Permission denied (os error 13)") });
    expect(document.body.textContent).toBe("io error: Permission denied (os error 13)");
    expect(document.querySelector(".results-bar")).toBeNull();
  });

  test("an empty list: count 0, the paragraph, then the empty line", async () => {
    await mountStartup({ list_startup_items: listOf([]) });
    expect(count()).toBe("0 running at login");
    expect(document.querySelector(".dup-summary")?.textContent).toBe(
      "Turning something off here does not delete it. Brumlet moves it aside and can put it straight back whenever you want.",
    );
    expect(document.querySelector(".empty-state")?.textContent).toBe("Nothing is set to launch at login.");
  });

  test("rows: counted items, protected and disabled ones, the command line", async () => {
    await mountStartup({ list_startup_items: listOf(sample) });
    // Only the enabled item that is not protected runs at login.
    expect(count()).toBe("1 running at login");
    const rows = Array.from(document.querySelectorAll(".startup-row"));
    expect(rows.map((row) => row.querySelector(".startup-name")?.textContent)).toEqual(["chat", "notes", "printer"]);
    const commands = rows.map((row) => row.querySelector(".startup-command")!);
    expect(commands.map((line) => [line.textContent, line.getAttribute("title")])).toEqual([
      ["/usr/bin/chat", "/usr/bin/chat"],
      [`${auto}/notes.desktop`, `${auto}/notes.desktop`],
      ["/usr/bin/printer", "/usr/bin/printer"],
    ]);
    expect(switchOf("chat").getAttribute("aria-checked")).toBe("true");
    expect(switchOf("notes").getAttribute("aria-checked")).toBe("false");
    expect(rows[2].querySelector('[role="switch"]')).toBeNull();
    const system = rows[2].querySelector(".app-protected")!;
    expect([system.textContent, system.getAttribute("title")]).toEqual(["System", "Managed by the system"]);
    expect(rows[2].querySelector(".startup-source")?.textContent).toBe("System service");
  });

  test("the lookup sends each item with its names and path", async () => {
    const kit = await mountStartup({
      list_startup_items: listOf([
        item("chat.DESKTOP", { name: "Chat" }),
        item("tool.sh", { name: "Tool" }),
        item("agent.Plist", { name: "Agent" }),
      ]),
    });
    expect(kit.args("explain_rows")).toEqual([
      {
        queries: [
          { context: "startup", names: ["Chat", "chat.DESKTOP"], path: `${auto}/chat.DESKTOP` },
          { context: "startup", names: ["Tool"], path: `${auto}/tool.sh` },
          { context: "startup", names: ["Agent", "agent.Plist"], path: `${auto}/agent.Plist` },
        ],
      },
    ]);
  });

  test("an explanation opens under its row, and one at a time", async () => {
    const row = (title: string) => ({
      id: `linux-${title}`,
      title,
      what: `${title} does things.`,
      remove: "Nothing breaks.",
      verdict: "safe",
      sourceHost: "example.org",
      reviewed: "2026-01",
    });
    await mountStartup({ list_startup_items: listOf(sample), explain_rows: [row("Chat"), null, row("Printer")] });
    const toggles = screen.getAllByText("What is this?");
    expect(toggles).toHaveLength(2);
    fireEvent.click(toggles[0]);
    expect(texts(".explain-title")).toEqual(["Chat"]);
    fireEvent.click(screen.getByText("What is this?"));
    expect(texts(".explain-title")).toEqual(["Printer"]);
    fireEvent.click(screen.getByText("Hide"));
    expect(texts(".explain-title")).toEqual([]);
  });
});

const texts = (selector: string) => Array.from(document.querySelectorAll(selector), (node) => node.textContent);

describe("switching", () => {
  test("busy while it runs, then the note and the count; the same item again by its listed id", async () => {
    const kit = await mountStartup({ list_startup_items: listOf(sample) });
    const first = kit.hold("set_startup_enabled");
    fireEvent.click(switchOf("chat"));
    const call = await first;
    expect(switchOf("chat").classList.contains("busy")).toBe(true);
    expect((switchOf("chat") as HTMLButtonElement).disabled).toBe(true);
    // Only the busy item waits; another can switch meanwhile.
    expect((switchOf("notes") as HTMLButtonElement).disabled).toBe(false);
    await call.resolve(null);
    expect(switchOf("chat").classList.contains("busy")).toBe(false);
    expect(switchOf("chat").getAttribute("aria-checked")).toBe("false");
    expect(screen.getByRole("status").textContent).toBe("chat will no longer start at login. It is still installed.");
    expect(count()).toBe("0 running at login");

    fireEvent.click(switchOf("chat"));
    await flush();
    expect(screen.getByRole("status").textContent).toBe("chat will start at login again.");
    expect(count()).toBe("1 running at login");
    expect(kit.args("set_startup_enabled")).toEqual([
      { id: `${auto}/chat.desktop`, enabled: false },
      { id: `${auto}/chat.desktop`, enabled: true },
    ]);
  });

  test("switching a disabled item on adds it to the count", async () => {
    await mountStartup({ list_startup_items: listOf(sample) });
    fireEvent.click(switchOf("notes"));
    await flush();
    expect(count()).toBe("2 running at login");
    expect(switchOf("notes").getAttribute("aria-label")).toBe("Disable notes");
  });

  test("a failed switch: the alert, no done note, the item and the count as they were", async () => {
    const kit = await mountStartup({ list_startup_items: listOf(sample) });
    fireEvent.click(switchOf("notes"));
    await screen.findByRole("status");
    const refused = kit.hold("set_startup_enabled");
    fireEvent.click(switchOf("chat"));
    // A new switch clears the last note at once.
    expect(screen.queryByRole("status")).toBeNull();
    await (await refused).reject(`path outside allowed scope: ${auto}/chat.desktop`);
    expect(screen.getByRole("alert").textContent).toBe(`path outside allowed scope: ${auto}/chat.desktop`);
    expect(screen.queryByRole("status")).toBeNull();
    expect(switchOf("chat").getAttribute("aria-checked")).toBe("true");
    expect((switchOf("chat") as HTMLButtonElement).disabled).toBe(false);
    expect(count()).toBe("2 running at login");
  });
});

describe("startupItemNames", () => {
  test.each([
    ["/a/chat.desktop", ["N", "chat.desktop"]],
    ["/a/Chat.DESKTOP", ["N", "Chat.DESKTOP"]],
    ["C:\\Users\\u\\Start Menu\\x.LnK", ["N", "x.LnK"]],
    ["/a/site.url", ["N", "site.url"]],
    ["/a/agent.plist", ["N", "agent.plist"]],
    ["/a/run.sh", ["N"]],
    ["/a/desktop", ["N"]],
    ["chat.desktop", ["N", "chat.desktop"]],
    ["/a/", ["N"]],
  ])("%s", async (path, names) => {
    const { startupItemNames } = await import("../screens/StartupItemsScreen");
    expect(startupItemNames("N", path)).toEqual(names);
  });
});
