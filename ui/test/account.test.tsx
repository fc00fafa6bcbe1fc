import { cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { AccountActivity, AccountDevice, AccountSummary } from "../backend/types";
import { formatRelativeTime } from "../components/relativeTime";
import { failing, mountScreen, type Answer } from "./screenKit";
import { flush } from "./shellHarness";

const now = Date.UTC(2026, 11, 1, 12, 0, 0);
const minute = 60_000;
const day = 24 * 60 * minute;

const device = (over: Partial<AccountDevice> = {}): AccountDevice => ({
  deviceId: "d1",
  name: "Laptop",
  platform: "linux",
  appVersion: "0.2.0",
  lastSeenAt: now - 3 * day,
  revoked: false,
  ...over,
});

const summary = (over: Partial<AccountSummary> = {}): AccountSummary => ({
  email: "a@b.cd",
  marketingSimilar: true,
  marketingBroader: false,
  securityAlerts: true,
  devices: [device()],
  activity: [],
  ...over,
});

let clipboard: { items: unknown[]; fail: boolean; startedInClick: boolean[] };
let inClick = false;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"], now });
  clipboard = { items: [], fail: false, startedInClick: [] };
  // A pending item as WebKit takes it: the write starts now, the text comes later.
  class FakeItem {
    constructor(public parts: Record<string, Promise<Blob>>) {}
  }
  vi.stubGlobal("ClipboardItem", FakeItem);
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: {
      writeText: async () => {
        throw new Error("a late write is refused");
      },
      write: async (items: FakeItem[]) => {
        clipboard.startedInClick.push(inClick);
        if (clipboard.fail) throw new Error("Write permission denied.");
        const blob = await items[0].parts["text/plain"];
        clipboard.items.push(
          await new Promise((resolve) => {
            const reader = new FileReader();
            reader.onload = () => resolve(reader.result);
            reader.readAsText(blob);
          }),
        );
      },
    },
  });
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

async function mountAccount(answers: Record<string, Answer>) {
  const onSignedOut = vi.fn();
  const kit = await mountScreen(async () => {
    const { AccountScreen } = await import("../screens/AccountScreen");
    return <AccountScreen onSignedOut={onSignedOut} />;
  }, answers);
  return { kit, onSignedOut };
}

const click = (text: string) => {
  inClick = true;
  try {
    // The first of several: the account's own Sign out comes before the devices'.
    fireEvent.click(screen.getAllByText(text, { selector: "button" })[0]);
  } finally {
    inClick = false;
  }
};
const errorLine = () => document.querySelector(".narrow > .warn-note")?.textContent ?? null;
const switchOf = (label: string) => screen.getByLabelText(label);
const isOn = (label: string) => switchOf(label).getAttribute("aria-checked") === "true";
const helpLines = (section: string) =>
  Array.from(
    Array.from(document.querySelectorAll(".settings-group")).find((group) => group.querySelector("h2")?.textContent === section)!
      .querySelectorAll(".account-list .setting-text > span"),
    (node) => node.textContent,
  );

describe("formatRelativeTime", () => {
  test.each([
    { at: 0, text: "at an unknown time" },
    { at: null, text: "at an unknown time" },
    { at: undefined, text: "at an unknown time" },
    { at: now + 5 * minute, text: "just now" },
    { at: now - 59_400, text: "just now" },
    { at: now - 59_600, text: "1 minute ago" },
    { at: now - 90 * minute, text: "1 hour ago" },
    { at: now - 2 * day, text: "2 days ago" },
    { at: now - 13 * day, text: "1 week ago" },
    { at: now - 400 * day, text: "57 weeks ago" },
  ])("$at gives $text", ({ at, text }) => {
    expect(formatRelativeTime(at, now)).toBe(text);
  });
});

describe("loading", () => {
  test("strict mode asks for the summary once", async () => {
    const { StrictMode } = await import("react");
    const kit = await mountScreen(async () => {
      const { AccountScreen } = await import("../screens/AccountScreen");
      return (
        <StrictMode>
          <AccountScreen onSignedOut={() => undefined} />
        </StrictMode>
      );
    }, { account_summary: summary() });
    expect(kit.args("account_summary")).toHaveLength(1);
    expect(screen.getByText("a@b.cd")).toBeTruthy();
  });

  test("a failure with no summary shows the error and Try again, which loads again", async () => {
    let fail = true;
    const { kit } = await mountAccount({
      account_summary: () => {
        if (fail) throw "We could not load your account (503).";
        return summary();
      },
    });
    expect(errorLine()).toBe("We could not load your account (503).");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Account");
    fail = false;
    click("Try again");
    await flush();
    expect(kit.args("account_summary")).toHaveLength(2);
    expect(errorLine()).toBeNull();
    expect(screen.getByText("a@b.cd")).toBeTruthy();
  });

  test("a summary without its lists shows both as empty", async () => {
    const partial = { email: null, marketingSimilar: false, marketingBroader: false, securityAlerts: true };
    await mountAccount({ account_summary: partial });
    expect(screen.getByText("Unknown")).toBeTruthy();
    expect(screen.getByText("No devices recorded yet.")).toBeTruthy();
    expect(screen.getByText(/^Nothing here yet\. Turn on/)).toBeTruthy();
  });
});

describe("devices and activity", () => {
  test("device lines: version, unknown time, revoked badge without a button", async () => {
    const devices = [
      device({ lastSeenAt: 0 }),
      device({ deviceId: "d2", name: "Desk", platform: "macos", appVersion: "", lastSeenAt: now - 2 * day }),
      device({ deviceId: "d3", name: "Old", platform: "beos", revoked: true }),
    ];
    await mountAccount({ account_summary: summary({ devices }) });
    expect(helpLines("Devices")).toEqual([
      "Linux · version 0.2.0 · last used at an unknown time",
      "macOS · last used 2 days ago",
      "beos · version 0.2.0 · will sign out next time it connects",
    ]);
    const rows = document.querySelectorAll(".account-list .setting-row");
    expect(rows[2].querySelector(".badge")?.textContent).toBe("signed out");
    expect(rows[2].querySelector("button")).toBeNull();
    expect(rows[0].querySelector(".badge")).toBeNull();
  });

  test("activity lines: count, size, mode, device and time", async () => {
    const entry = (over: Partial<AccountActivity>): AccountActivity => ({
      tool: "junk",
      filesAffected: 1234,
      bytesFreed: 3 * 1024 ** 3,
      mode: "permanent",
      deviceId: "d1",
      at: now - 2 * 3_600_000,
      ...over,
    });
    const activity = [
      entry({}),
      entry({ tool: "constructor", filesAffected: 1, bytesFreed: 0, mode: "trash", deviceId: "gone", at: now - 90 * minute }),
    ];
    await mountAccount({ account_summary: summary({ activity }) });
    expect(helpLines("Activity")).toEqual([
      "1,234 items · 3.00 GB freed · deleted permanently · Laptop · 2 hours ago",
      "1 item · to the bin · 1 hour ago",
    ]);
    expect(Array.from(document.querySelectorAll(".account-list b"), (node) => node.textContent).slice(-2)).toEqual([
      "Cleaned junk",
      "Cleaned",
    ]);
  });

  test("a device sign-out keeps the focus on its busy button, reloads the summary and clears the error line", async () => {
    const { kit } = await mountAccount({
      account_summary: summary({ devices: [device(), device({ deviceId: "d2", name: "Desk" })] }),
      set_marketing_prefs: failing("We could not save your preferences."),
    });
    fireEvent.click(switchOf("Broader marketing and product news"));
    await flush();
    expect(errorLine()).toBe("We could not save your preferences.");
    const pending = kit.hold("revoke_device");
    const pressed = document.querySelectorAll<HTMLButtonElement>(".account-list button")[1];
    pressed.focus();
    fireEvent.click(pressed);
    await flush();
    const buttons = Array.from(document.querySelectorAll<HTMLButtonElement>(".setting-actions button, .account-list button"));
    const busy = (button: HTMLButtonElement) => button.getAttribute("aria-disabled") === "true";
    expect(buttons.map((button) => [button.textContent, busy(button)])).toEqual([
      ["Sign out", true],
      ["Sign out everywhere", true],
      ["Sign out", true],
      ["Signing out…", true],
    ]);
    // Busy, the buttons keep the focus and do nothing.
    for (const button of buttons) fireEvent.click(button);
    await flush();
    expect([document.activeElement, kit.args("revoke_device"), kit.args("sign_out"), kit.args("revoke_all_devices")]).toEqual([pressed, [{ deviceId: "d2" }], [], []]);
    await (await pending).resolve(null);
    expect(kit.args("account_summary")).toHaveLength(2);
    expect(errorLine()).toBeNull();
    expect(buttons.some(busy)).toBe(false);
  });
});

describe("e-mail preferences", () => {
  test("a summary without securityAlerts shows it off; a marketing change sends true and then shows it on", async () => {
    const { kit } = await mountAccount({ account_summary: summary({ securityAlerts: undefined as unknown as boolean }) });
    expect(isOn("Tell me when a new computer signs in")).toBe(false);
    fireEvent.click(switchOf("News about Brumlet and similar tools"));
    await flush();
    expect(kit.args("set_marketing_prefs")).toEqual([{ marketingSimilar: false, marketingBroader: false, securityAlerts: true }]);
    expect(isOn("Tell me when a new computer signs in")).toBe(true);
  });

  test("a failed change puts its switch back and shows the error", async () => {
    await mountAccount({ account_summary: summary(), set_marketing_prefs: failing(new Error("Network is unreachable.")) });
    fireEvent.click(switchOf("News about Brumlet and similar tools"));
    expect(isOn("News about Brumlet and similar tools")).toBe(false);
    await flush();
    expect(isOn("News about Brumlet and similar tools")).toBe(true);
    expect(errorLine()).toBe("Network is unreachable.");
  });

  test("a failure that answers after a later successful change leaves the later change on screen", async () => {
    const { kit } = await mountAccount({ account_summary: summary() });
    const first = kit.hold("set_marketing_prefs");
    const second = kit.hold("set_marketing_prefs");
    fireEvent.click(switchOf("News about Brumlet and similar tools"));
    fireEvent.click(switchOf("Broader marketing and product news"));
    await flush();
    expect(kit.args("set_marketing_prefs")).toEqual([
      { marketingSimilar: false, marketingBroader: false, securityAlerts: true },
      { marketingSimilar: false, marketingBroader: true, securityAlerts: true },
    ]);
    await (await second).resolve(null);
    await (await first).reject("We could not save your preferences.");
    expect([isOn("News about Brumlet and similar tools"), isOn("Broader marketing and product news")]).toEqual([false, true]);
    expect(errorLine()).toBe("We could not save your preferences.");
  });
});

describe("signing out", () => {
  test.each([
    { name: "Sign out that succeeds", button: "Sign out", command: "sign_out", fails: null, signedOut: true, error: null },
    { name: "Sign out that fails still leaves", button: "Sign out", command: "sign_out", fails: "x", signedOut: true, error: null },
    { name: "Sign out everywhere", button: "Sign out everywhere", command: "revoke_all_devices", fails: null, signedOut: true, error: null },
    {
      name: "Sign out everywhere that fails stays with the error",
      button: "Sign out everywhere",
      command: "revoke_all_devices",
      fails: "We could not sign out your devices (500).",
      signedOut: false,
      error: "We could not sign out your devices (500).",
    },
  ])("$name", async ({ button, command, fails, signedOut, error }) => {
    const { kit, onSignedOut } = await mountAccount({ account_summary: summary() });
    const pending = kit.hold(command);
    click(button);
    await flush();
    if (button === "Sign out") expect(screen.getByText("Signing out…")).toBeTruthy();
    expect(screen.getByText("Sign out everywhere").getAttribute("aria-disabled")).toBe("true");
    expect(onSignedOut).not.toHaveBeenCalled();
    const deferred = await pending;
    if (fails !== null) await deferred.reject(fails);
    else await deferred.resolve(null);
    expect(onSignedOut).toHaveBeenCalledTimes(signedOut ? 1 : 0);
    expect(errorLine()).toBe(error);
    if (!signedOut) expect(screen.getByText("Sign out everywhere").getAttribute("aria-disabled")).toBeNull();
  });
});

describe("your data", () => {
  test.each([
    { name: "an answer", reply: { email: "a@b.cd", devices: [] }, copied: '{\n  "email": "a@b.cd",\n  "devices": []\n}' },
    { name: "null", reply: null, copied: "null" },
  ])("export of $name goes to the clipboard through a write started inside the click", async ({ reply, copied }) => {
    const { kit } = await mountAccount({ account_summary: summary() });
    const pending = kit.hold("export_account_data");
    click("Export");
    expect(clipboard.startedInClick).toEqual([true]);
    await (await pending).resolve(reply);
    await flush();
    expect(clipboard.items).toEqual([copied]);
    expect(screen.getByText("Copied to your clipboard.").className).toBe("settings-footnote");
    expect(errorLine()).toBeNull();
  });

  test.each([
    { name: "the export call", answers: { export_account_data: failing("We could not export your data (500).") }, fail: false, error: "We could not export your data (500)." },
    { name: "the clipboard", answers: { export_account_data: {} }, fail: true, error: "Write permission denied." },
  ])("a failure of $name goes to the error line", async ({ answers, fail, error }) => {
    clipboard.fail = fail;
    await mountAccount({ account_summary: summary(), ...answers });
    click("Export");
    await flush();
    expect(errorLine()).toBe(error);
    expect(screen.queryByText("Copied to your clipboard.")).toBeNull();
  });

  test("deletion: the exact phrase enables it; closing keeps the typed text; a failure lets it be tried again", async () => {
    let fail = true;
    const { kit, onSignedOut } = await mountAccount({
      account_summary: summary(),
      delete_account: () => {
        if (fail) throw "We could not delete your account (500).";
        return null;
      },
    });
    click("Delete");
    const input = screen.getByLabelText("Type delete my account to confirm") as HTMLInputElement;
    const confirm = () => screen.getByText(/^(Delete my account|Deleting…)$/, { selector: "button" }) as HTMLButtonElement;
    for (const [typed, enabled] of [
      ["Delete my account", false],
      ["delete my", false],
      ["  delete my account \t", true],
    ] as const) {
      fireEvent.change(input, { target: { value: typed } });
      expect([typed, confirm().disabled]).toEqual([typed, !enabled]);
    }
    click("Cancel");
    expect(document.querySelector(".danger-confirm")).toBeNull();
    click("Delete");
    expect((screen.getByLabelText("Type delete my account to confirm") as HTMLInputElement).value).toBe("  delete my account \t");
    const pending = kit.hold("delete_account");
    fireEvent.click(confirm());
    await flush();
    expect(confirm().textContent).toBe("Deleting…");
    expect((screen.getByText("Export") as HTMLButtonElement).disabled).toBe(true);
    await (await pending).reject("We could not delete your account (500).");
    expect(errorLine()).toBe("We could not delete your account (500).");
    expect(confirm().disabled).toBe(false);
    expect(onSignedOut).not.toHaveBeenCalled();
    fail = false;
    fireEvent.click(confirm());
    await flush();
    expect(onSignedOut).toHaveBeenCalledTimes(1);
  });
});
