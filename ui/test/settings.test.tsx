import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { AuthStatus, Settings } from "../backend/types";
import { failing, mountScreen, type Answer } from "./screenKit";
import { listenForSpeech } from "./speech";
import { flush, settings, signedIn } from "./shellHarness";

const GiB = 1024 ** 3;
const writes: string[] = [];
let clipboardFails = false;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  writes.length = 0;
  clipboardFails = false;
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: {
      writeText: async (text: string) => {
        if (clipboardFails) throw new Error("Write permission denied.");
        writes.push(text);
      },
    },
  });
  Element.prototype.scrollIntoView = vi.fn();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function mountSettings(answers: Record<string, Answer> = {}, auth: AuthStatus = signedIn) {
  const onSignedOut = vi.fn();
  const kit = await mountScreen(async () => {
    const { SettingsScreen } = await import("../screens/SettingsScreen");
    return <SettingsScreen auth={auth} onSignedOut={onSignedOut} />;
  }, { get_settings: settings, ...answers });
  return { kit, onSignedOut };
}

const saved = () => document.querySelector(".selected-note")?.textContent ?? null;
const rowOf = (title: string) =>
  Array.from(document.querySelectorAll(".setting-row")).find((row) => row.querySelector("b")?.textContent === title);
const helpOf = (title: string) => rowOf(title)?.querySelector(".setting-text span")?.textContent ?? null;
const select = (label: string) => screen.getByLabelText(label) as HTMLSelectElement;
const shownChoice = (label: string) => select(label).selectedOptions[0].textContent;
const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

describe("each setting's control saves the whole record", () => {
  const scheduled: Settings = { ...settings, scheduleEnabled: true };
  const cases: { control: string; start: Settings; act: () => void; change: Partial<Settings> }[] = [
    { control: "Scheduled scans", start: settings, act: () => fireEvent.click(screen.getByLabelText("Scheduled scans")), change: { scheduleEnabled: true } },
    { control: "How often", start: scheduled, act: () => fireEvent.change(select("How often"), { target: { value: "720" } }), change: { intervalHours: 720 } },
    {
      control: "Only tell me above",
      start: scheduled,
      act: () => fireEvent.change(select("Only tell me above"), { target: { value: String(5 * GiB) } }),
      change: { thresholdBytes: 5 * GiB },
    },
    { control: "Open at login", start: settings, act: () => fireEvent.click(screen.getByLabelText("Open at login")), change: { launchAtLogin: true } },
    {
      control: "Keep running when the window closes",
      start: settings,
      act: () => fireEvent.click(screen.getByLabelText("Keep running when the window closes")),
      change: { minimiseToTray: false },
    },
    {
      control: "Default when cleaning",
      start: settings,
      act: () => fireEvent.change(select("Default when cleaning"), { target: { value: "permanent" } }),
      change: { defaultCleanMode: "permanent" },
    },
    {
      control: "Send anonymous usage statistics",
      start: settings,
      act: () => fireEvent.click(screen.getByLabelText("Send anonymous usage statistics")),
      change: { telemetryEnabled: false },
    },
    {
      control: "Sync activity to my account",
      start: settings,
      act: () => fireEvent.click(screen.getByLabelText("Sync activity to my account")),
      change: { syncActivity: true },
    },
    { control: "Send me reminders", start: settings, act: () => fireEvent.click(screen.getByLabelText("Send me reminders")), change: { reminders: false } },
    {
      control: "Check for updates automatically",
      start: settings,
      act: () => fireEvent.click(screen.getByLabelText("Check for updates automatically")),
      change: { autoCheckUpdates: true },
    },
  ];
  test.each(cases)("$control", async ({ control, start, act: change, change: expected }) => {
    const { kit } = await mountSettings({ get_settings: start });
    const pending = kit.hold("save_settings");
    change();
    await flush();
    const record = { ...start, ...expected };
    // Shown at once, before the save has answered.
    const [key, value] = Object.entries(expected)[0];
    const control_ = screen.getByLabelText(control);
    if (control_.tagName === "SELECT") expect((control_ as HTMLSelectElement).value).toBe(String(value));
    else expect(control_.getAttribute("aria-checked")).toBe(String(value));
    expect(kit.args("save_settings")).toEqual([{ newSettings: record }]);
    expect(typeof (kit.args("save_settings")[0]!.newSettings as Record<string, unknown>)[key]).toBe(typeof value);
    expect(saved()).toBeNull();
    await (await pending).resolve(null);
    expect(saved()).toBe("Saved");
  });
});

test("strict mode asks for the settings once and still saves", async () => {
  const { StrictMode } = await import("react");
  const kit = await mountScreen(async () => {
    const { SettingsScreen } = await import("../screens/SettingsScreen");
    return (
      <StrictMode>
        <SettingsScreen auth={signedIn} onSignedOut={() => undefined} />
      </StrictMode>
    );
  }, { get_settings: settings });
  expect(kit.args("get_settings")).toHaveLength(1);
  fireEvent.click(screen.getByLabelText("Open at login"));
  await flush();
  expect(saved()).toBe("Saved");
  await advance(1_500);
  expect(saved()).toBeNull();
});

describe("the schedule rows", () => {
  test("defaults hide them; switching on shows Every week and 2 GB; off keeps the values in later saves", async () => {
    const { kit } = await mountSettings();
    expect(rowOf("How often")).toBeUndefined();
    expect(rowOf("Only tell me above")).toBeUndefined();
    fireEvent.click(screen.getByLabelText("Scheduled scans"));
    await flush();
    expect(shownChoice("How often")).toBe("Every week");
    expect(shownChoice("Only tell me above")).toBe("2 GB");
    expect(helpOf("Only tell me above")).toBe("Currently 2.00 GB");
    fireEvent.change(select("How often"), { target: { value: "24" } });
    await flush();
    fireEvent.click(screen.getByLabelText("Scheduled scans"));
    await flush();
    expect(rowOf("How often")).toBeUndefined();
    fireEvent.click(screen.getByLabelText("Send me reminders"));
    await flush();
    expect(kit.args("save_settings").at(-1)).toEqual({
      newSettings: { ...settings, scheduleEnabled: false, intervalHours: 24, reminders: false },
    });
  });

  test("512 MiB shows the choice 500 MB and the help line 512 MB", async () => {
    await mountSettings({ get_settings: { ...settings, scheduleEnabled: true, thresholdBytes: 536_870_912 } });
    expect(shownChoice("Only tell me above")).toBe("500 MB");
    expect(helpOf("Only tell me above")).toBe("Currently 512 MB");
  });

  test("stored values that match no choice show the first choice and stay in the record", async () => {
    const odd = { ...settings, scheduleEnabled: true, intervalHours: 48, thresholdBytes: 3 * GiB };
    const { kit } = await mountSettings({ get_settings: odd });
    expect(shownChoice("How often")).toBe("Every day");
    expect(shownChoice("Only tell me above")).toBe("500 MB");
    fireEvent.click(screen.getByLabelText("Open at login"));
    await flush();
    expect(kit.args("save_settings")).toEqual([{ newSettings: { ...odd, launchAtLogin: true } }]);
  });
});

describe("saving", () => {
  test("two quick changes make two saves, the second holding the first; Saved goes 1,500 ms after the first answer", async () => {
    const { kit } = await mountSettings();
    const first = kit.hold("save_settings");
    const second = kit.hold("save_settings");
    fireEvent.click(screen.getByLabelText("Open at login"));
    fireEvent.click(screen.getByLabelText("Send me reminders"));
    await flush();
    expect(kit.args("save_settings").map((args) => args?.newSettings)).toEqual([
      { ...settings, launchAtLogin: true },
      { ...settings, launchAtLogin: true, reminders: false },
    ]);
    await (await first).resolve(null);
    await advance(1_000);
    await (await second).resolve(null);
    expect(saved()).toBe("Saved");
    await advance(499);
    expect(saved()).toBe("Saved");
    await advance(1);
    expect(saved()).toBeNull();
  });

  test("a failed save says so in the bar instead of Saved and shows what is stored; the next save that completes takes the line away", async () => {
    const refusals = ["io error: Permission denied (os error 13)"];
    const { kit } = await mountSettings({
      save_settings: () => {
        if (refusals.length > 0) throw refusals.shift();
        return null;
      },
    });
    const alert = () => document.querySelector(".results-bar .warn-note[role='alert']")?.textContent ?? null;
    fireEvent.click(screen.getByLabelText("Open at login"));
    await flush();
    expect(kit.args("save_settings")).toHaveLength(1);
    expect(saved()).toBeNull();
    expect(alert()).toBe("That did not finish: io error: Permission denied (os error 13)");
    // The stored record comes back once, and the switch shows it.
    expect(kit.args("get_settings")).toHaveLength(2);
    expect(screen.getByLabelText("Open at login").getAttribute("aria-checked")).toBe("false");
    await advance(5_000);
    expect(alert()).not.toBeNull();
    fireEvent.click(screen.getByLabelText("Send me reminders"));
    await flush();
    expect(saved()).toBe("Saved");
    expect(alert()).toBeNull();
    expect(kit.args("get_settings")).toHaveLength(2);
  });

  test("a failure hides the Saved of the save before it, and each failure puts its words up anew in the alert that was there, so a screen reader hears every one", async () => {
    const denied = "io error: Permission denied (os error 13)";
    const folder = "io error: Is a directory (os error 21)";
    const answers: (string | null)[] = [null, denied, denied, folder];
    await mountSettings({
      save_settings: () => {
        const answer = answers.shift();
        if (answer) throw answer;
        return null;
      },
    });
    const line = () => document.querySelector<HTMLElement>(".results-bar .warn-note[role='alert']");
    const region = document.querySelector(".results-bar [role='alert']");
    const speech = listenForSpeech();
    const bars: [string | null, string | null][] = [];
    for (const label of ["Open at login", "Send me reminders", "Send me reminders", "Send me reminders"]) {
      fireEvent.click(screen.getByLabelText(label));
      await flush();
      bars.push([saved(), line()?.textContent ?? null]);
    }
    // All within the first save's 1,500 ms.
    expect(bars).toEqual([
      ["Saved", null],
      [null, `That did not finish: ${denied}`],
      [null, `That did not finish: ${denied}`],
      [null, `That did not finish: ${folder}`],
    ]);
    expect(line()).toBe(region);
    expect(speech.said()).toEqual([
      "Saved",
      `That did not finish: ${denied}`,
      `That did not finish: ${denied}`,
      `That did not finish: ${folder}`,
    ]);
    speech.stop();
  });
});

describe("the account section", () => {
  const auth = (over: Partial<AuthStatus>): AuthStatus => ({ ...signedIn, ...over });
  test.each([
    { days: 30, note: [] },
    { days: null, note: [] },
    { days: 1, note: ["You are offline. Brumlet will keep working for another 1 day without a connection."] },
    { days: 0, note: ["You are offline. Brumlet will keep working for another 0 days without a connection."] },
    { days: 12, note: ["You are offline. Brumlet will keep working for another 12 days without a connection."] },
  ])("offline days left $days", async ({ days, note }) => {
    await mountSettings({}, auth({ offlineDaysLeft: days }));
    expect(Array.from(document.querySelectorAll(".settings-group .warn-note"), (node) => node.textContent)).toEqual(note);
  });

  test("the storage warning as it comes; without an e-mail the row reads Signed in", async () => {
    await mountSettings({}, auth({ email: null, storageWarning: "Secure storage is not available." }));
    expect(rowOf("Signed in")).toBeDefined();
    expect(Array.from(document.querySelectorAll(".warn-note"), (node) => node.textContent)).toEqual([
      "Secure storage is not available.",
    ]);
  });

  test("Sign out calls sign_out, then onSignedOut", async () => {
    const { kit, onSignedOut } = await mountSettings();
    const pending = kit.hold("sign_out");
    fireEvent.click(screen.getByText("Sign out", { selector: "button" }));
    await flush();
    expect(onSignedOut).not.toHaveBeenCalled();
    await (await pending).resolve(null);
    expect(onSignedOut).toHaveBeenCalledTimes(1);
  });
});

describe("the focus hand-off", () => {
  test("a requested row is centred and outlined for 2,400 ms once; a later visit does nothing", async () => {
    // The screen kit reloads modules: ask through the copy the screen will use.
    const kit = await mountScreen(async () => {
      (await import("../components/settingFocus")).requestSettingFocus("sync-activity");
      const { SettingsScreen } = await import("../screens/SettingsScreen");
      return <SettingsScreen auth={signedIn} onSignedOut={() => undefined} />;
    }, { get_settings: settings });
    const row = document.getElementById("sync-activity")!;
    expect(row.classList.contains("setting-row-focus")).toBe(true);
    expect(row.scrollIntoView).toHaveBeenCalledWith({ block: "center" });
    // Then its switch takes the focus, leaving the row where it was put.
    expect(document.activeElement).toBe(screen.getByLabelText("Sync activity to my account"));
    // A change sets the record again; the request is already spent.
    fireEvent.click(screen.getByLabelText("Send me reminders"));
    await flush();
    await advance(2_399);
    expect(row.classList.contains("setting-row-focus")).toBe(true);
    await advance(1);
    expect(row.classList.contains("setting-row-focus")).toBe(false);
    kit.unmount();

    const { SettingsScreen } = await import("../screens/SettingsScreen");
    const { render } = await import("@testing-library/react");
    render(<SettingsScreen auth={signedIn} onSignedOut={() => undefined} />);
    await flush();
    expect(document.getElementById("sync-activity")!.classList.contains("setting-row-focus")).toBe(false);
  });
});

describe("removing Brumlet", () => {
  const answer = (restoredStartupItems: string[]) => ({
    restoredStartupItems,
    settingsRemoved: true,
    signedOut: true,
    finishHint: "Delete the AppImage file.",
  });
  test.each([
    { name: "one name", reply: answer(["Notes"]), text: "Put back 1 startup item: Notes. Settings and sign-in removed. Delete the AppImage file." },
    {
      name: "two names",
      reply: answer(["Notes", "Chat"]),
      text: "Put back 2 startup items: Notes, Chat. Settings and sign-in removed. Delete the AppImage file.",
    },
    { name: "none", reply: answer([]), text: "There were no startup items to put back. Settings and sign-in removed. Delete the AppImage file." },
    { name: "a failure", reply: new Error("io error: Permission denied (os error 13)"), text: "That did not finish: io error: Permission denied (os error 13)" },
  ])("$name", async ({ reply, text }) => {
    const { kit } = await mountSettings();
    fireEvent.click(screen.getByText("Remove"));
    expect(screen.getByText(/This cannot be undone from inside the app/)).toBeTruthy();
    fireEvent.click(screen.getByText("Cancel"));
    expect(screen.queryByText("Yes, remove it")).toBeNull();
    fireEvent.click(screen.getByText("Remove"));
    const pending = kit.hold("prepare_uninstall");
    fireEvent.click(screen.getByText("Yes, remove it"));
    await flush();
    expect(screen.getByText("Putting things back…").closest('[role="status"]')?.className).toBe("settings-note");
    expect((screen.getByText("Remove") as HTMLButtonElement).disabled).toBe(true);
    const deferred = await pending;
    if (reply instanceof Error) await deferred.reject(reply);
    else await deferred.resolve(reply);
    expect(document.querySelector(".settings-group .warn-note")?.textContent).toBe(text);
    expect((screen.getByText("Remove") as HTMLButtonElement).disabled).toBe(false);
    // Remove again replaces the result with the confirmation.
    fireEvent.click(screen.getByText("Remove"));
    expect(screen.queryByText(text)).toBeNull();
    expect(screen.getByText("Yes, remove it")).toBeTruthy();
  });
});

describe("the activity log", () => {
  const logView = () => document.querySelector(".log-view")?.textContent ?? null;
  test.each([
    { name: "empty", log: "", shown: "Nothing logged yet." },
    { name: "white space only", log: " \n\t\n", shown: "Nothing logged yet." },
    { name: "lines, trimmed", log: "\n2026-12-01T10:00:00Z INFO [log] cleared by the user\n", shown: "2026-12-01T10:00:00Z INFO [log] cleared by the user" },
    { name: "a failed read", log: failing("io error: Permission denied (os error 13)"), shown: "io error: Permission denied (os error 13)" },
  ])("$name", async ({ log, shown }) => {
    await mountSettings({ read_log: log });
    await act(async () => fireEvent.click(screen.getByText("Show")));
    await flush();
    expect(logView()).toBe(shown);
    // Whatever is shown is what Copy writes.
    fireEvent.click(screen.getByText("Copy"));
    await flush();
    expect(writes).toEqual([shown]);
    expect(screen.getByText("Copied")).toBeTruthy();
    await advance(2_000);
    expect(screen.getByText("Copy")).toBeTruthy();
    fireEvent.click(screen.getByText("Hide"));
    expect(logView()).toBeNull();
  });

  test("Clear clears, then reads again; Show stays until the answer", async () => {
    let log = "old line\n";
    const { kit } = await mountSettings({
      read_log: () => log,
      clear_log: () => {
        log = "2026-12-01T10:00:00Z INFO [log] cleared by the user\n";
        return null;
      },
    });
    const first = kit.hold("read_log");
    fireEvent.click(screen.getByText("Show"));
    await flush();
    expect(screen.getByText("Show")).toBeTruthy();
    await (await first).resolve(log);
    expect(logView()).toBe("old line");
    fireEvent.click(screen.getByText("Clear"));
    await flush();
    expect(kit.args("clear_log")).toHaveLength(1);
    expect(kit.args("read_log")).toHaveLength(2);
    expect(logView()).toBe("2026-12-01T10:00:00Z INFO [log] cleared by the user");
  });
});

describe("failures land where they belong and send no problem report", () => {
  test.each([
    {
      name: "clear_log",
      answers: { read_log: "a line", clear_log: failing("could not clear the log") },
      run: async () => {
        fireEvent.click(screen.getByText("Show"));
        await flush();
        fireEvent.click(screen.getByText("Clear"));
      },
      check: () => expect(document.querySelector(".log-view")?.textContent).toBe("could not clear the log"),
    },
    {
      name: "the clipboard",
      answers: { read_log: "a line" },
      run: async () => {
        clipboardFails = true;
        fireEvent.click(screen.getByText("Show"));
        await flush();
        fireEvent.click(screen.getByText("Copy"));
      },
      check: () => {
        expect(screen.queryByText("Copied")).toBeNull();
        expect(screen.getByText("Copy")).toBeTruthy();
      },
    },
    {
      name: "sign_out",
      answers: { sign_out: failing("not signed out") },
      run: async () => fireEvent.click(screen.getByText("Sign out", { selector: "button" })),
      check: () => expect(document.querySelector(".settings-group .warn-note")?.textContent).toBe("not signed out"),
    },
    {
      name: "the account and help pages",
      answers: { open_account_page: failing("no browser"), open_site_page: failing("no browser") },
      run: async () => {
        fireEvent.click(screen.getByText("Manage account"));
        fireEvent.click(screen.getByText("Open help"));
      },
      check: () => expect(document.querySelector(".warn-note")).toBeNull(),
    },
  ])("$name", async ({ answers, run, check }) => {
    const { kit, onSignedOut } = await mountSettings(answers);
    await run();
    await flush();
    check();
    expect(onSignedOut).not.toHaveBeenCalled();
    expect(kit.args("report_problem")).toEqual([]);
  });

  test("the help page is /help and the text names the support address", async () => {
    const { kit } = await mountSettings();
    fireEvent.click(screen.getByText("Open help"));
    await flush();
    expect(kit.args("open_site_page")).toEqual([{ path: "/help" }]);
    expect(helpOf("Answers and troubleshooting")).toMatch(/write to us at \S+@\S+\.$/);
  });
});

describe("what a screen reader hears, and where the focus stays", () => {
  // The next Tab stop after `from`, in the page's order.
  const nextStop = (from: Element) => {
    const stops = Array.from(document.querySelectorAll<HTMLElement>("button, input, select, textarea, [tabindex]")).filter(
      (node) => node.tabIndex >= 0 && !(node as HTMLButtonElement).disabled,
    );
    return stops[stops.indexOf(from as HTMLElement) + 1] ?? null;
  };

  test("Saved is said by the note that was there before, at each completed save", async () => {
    await mountSettings();
    const note = document.querySelector(".results-bar [role='status']")!;
    expect([note.textContent, note.className]).toEqual(["", "unseen"]);
    const speech = listenForSpeech();
    fireEvent.click(screen.getByLabelText("Open at login"));
    await flush();
    fireEvent.click(screen.getByLabelText("Send me reminders"));
    await flush();
    expect([saved(), note.className, speech.said()]).toEqual(["Saved", "selected-note", ["Saved", "Saved"]]);
    await advance(1_500);
    expect([saved(), note.textContent, note.className]).toEqual([null, "", "unseen"]);
    speech.stop();
  });

  test("a failed sign-out is said by the alert that was there before, each time", async () => {
    await mountSettings({ sign_out: failing("The account service did not answer.") });
    const alert = rowOf("Sign out")!.nextElementSibling!;
    expect([alert.getAttribute("role"), alert.textContent, alert.className]).toEqual(["alert", "", "unseen"]);
    const speech = listenForSpeech();
    for (const round of [1, 2]) {
      fireEvent.click(screen.getByText("Sign out", { selector: "button" }));
      await flush();
      expect([alert.textContent, alert.className]).toEqual(["The account service did not answer.", "warn-note"]);
      expect(speech.said()).toHaveLength(round);
    }
    speech.stop();
  });

  test("Remove keeps the focus and names the question it opens, the next Tab stop; Cancel gives the focus back; Yes gives it to the line that then says how it went", async () => {
    const { kit } = await mountSettings();
    const remove = screen.getByText("Remove") as HTMLButtonElement;
    const line = rowOf("Undo everything and uninstall")!.nextElementSibling as HTMLElement;
    expect([line.getAttribute("role"), line.tabIndex, line.textContent, line.className]).toEqual(["status", -1, "", "unseen"]);
    expect([remove.getAttribute("aria-expanded"), remove.getAttribute("aria-controls")]).toEqual(["false", null]);
    remove.focus();
    fireEvent.click(remove);
    const question = document.getElementById(remove.getAttribute("aria-controls")!)!;
    expect([document.activeElement, remove.getAttribute("aria-expanded"), question.textContent]).toEqual([
      remove,
      "true",
      expect.stringMatching(/^This cannot be undone from inside the app/),
    ]);
    expect(nextStop(remove)?.textContent).toBe("Yes, remove it");
    screen.getByText("Cancel").focus();
    fireEvent.click(screen.getByText("Cancel"));
    expect([document.activeElement, remove.getAttribute("aria-expanded"), remove.getAttribute("aria-controls")]).toEqual([
      remove,
      "false",
      null,
    ]);
    fireEvent.click(remove);
    const speech = listenForSpeech();
    const pending = kit.hold("prepare_uninstall");
    screen.getByText("Yes, remove it").focus();
    fireEvent.click(screen.getByText("Yes, remove it"));
    await flush();
    expect([document.activeElement, line.textContent, line.className]).toEqual([line, "Putting things back…", "settings-note"]);
    await (await pending).resolve({ restoredStartupItems: [], settingsRemoved: true, signedOut: true, finishHint: "Delete the AppImage file." });
    const result = "There were no startup items to put back. Settings and sign-in removed. Delete the AppImage file.";
    expect([document.activeElement, line.textContent, line.className]).toEqual([line, result, "warn-note"]);
    expect(speech.said()).toEqual(["Putting things back…", result]);
    speech.stop();
  });
});
