import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { StrictMode, useState } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { InstallStatus } from "../components/UpdateBar";
import type { UpdateRowState } from "../components/updates";
import { installFakeShell, type FakeShell } from "./fakeShell";
import { failing, mountScreen, type Answer, type ScreenKit } from "./screenKit";
import { flush } from "./shellHarness";
import { listenForSpeech } from "./speech";

type Download = { event: string; data?: Record<string, unknown> }[];

// The updater's commands as the shell answers them: a check, then a
// download that sends its events under the name it was given before it
// answers, then the restart.
function updater(fake: () => FakeShell, options: { found?: boolean | (() => boolean); events?: Download } = {}) {
  const found = () => (typeof options.found === "function" ? options.found() : options.found ?? true);
  return {
    "plugin:updater|check": () => (found() ? { rid: 7, version: "0.3.0", notes: "Faster scans." } : null),
    "plugin:updater|download_and_install": (args: Record<string, unknown> | undefined) => {
      for (const event of options.events ?? [{ event: "Started", data: { contentLength: 10 } }, { event: "Finished" }]) {
        fake().emit(String(args?.onEvent), event);
      }
      return null;
    },
    "plugin:process|restart": null,
  } satisfies Record<string, Answer>;
}

let online = true;
beforeEach(() => {
  online = true;
  vi.spyOn(navigator, "onLine", "get").mockImplementation(() => online);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("installUpdate", () => {
  async function install(events: Download, found = true) {
    const kit = await mountScreen(async () => <div />, updater(() => kit.fake, { found, events }));
    const { installUpdate } = await import("../components/updates");
    const seen: number[] = [];
    const outcome = await installUpdate((percent) => seen.push(percent)).then(
      () => "done",
      (error: Error) => error.message,
    );
    return { seen, outcome, kit };
  }
  const chunk = (chunkLength: number) => ({ event: "Progress", data: { chunkLength } });

  test.each([
    {
      name: "four quarters of a known length stop at 99 until Finished",
      events: [{ event: "Started", data: { contentLength: 1_000_000 } }, ...[1, 2, 3, 4].map(() => chunk(250_000)), { event: "Finished" }],
      seen: [0, 25, 50, 75, 99, 100],
    },
    {
      name: "without a length every chunk reads 50",
      events: [{ event: "Started", data: { contentLength: null } }, chunk(10), chunk(10), { event: "Finished" }],
      seen: [0, 50, 50, 100],
    },
    {
      name: "halves round up",
      events: [{ event: "Started", data: { contentLength: 200 } }, chunk(1), { event: "Finished" }],
      seen: [0, 1, 100],
    },
  ])("$name", async ({ events, seen }) => {
    const result = await install(events);
    expect(result.seen).toEqual(seen);
    expect(result.outcome).toBe("done");
    expect(result.kit.args("plugin:updater|download_and_install")).toEqual([{ rid: 7, onEvent: expect.any(String) }]);
    expect(result.kit.args("plugin:process|restart")).toHaveLength(1);
  });

  test("its own check finding nothing fails before any download", async () => {
    const result = await install([], false);
    expect(result.outcome).toBe("There is no update to install.");
    expect(result.kit.args("plugin:updater|download_and_install")).toEqual([]);
  });
});

describe("outside the shell", () => {
  test("the probe says no and the check finds nothing", async () => {
    vi.resetModules();
    delete (window as unknown as Record<string, unknown>).__BRUMLET_SHELL__;
    const { probeSelfUpdate, checkForUpdate } = await import("../components/updates");
    expect([await probeSelfUpdate(), await checkForUpdate()]).toEqual([false, null]);
  });
});

describe("probeSelfUpdate in the shell", () => {
  test.each([
    [true, true],
    [false, false],
    [failing("no answer"), true],
  ] as [Answer, boolean][])("can_self_update %o gives %s", async (answer, able) => {
    vi.resetModules();
    const fake = installFakeShell();
    fake.answer(async () => {
      if (typeof answer === "function") return (answer as () => unknown)();
      return answer;
    });
    const { probeSelfUpdate } = await import("../components/updates");
    expect(await probeSelfUpdate()).toBe(able);
    fake.uninstall();
  });
});

describe("the update row", () => {
  let last: UpdateRowState = { kind: "idle" };
  async function mountRow(answers: Record<string, Answer>) {
    last = { kind: "idle" };
    return mountScreen(async () => {
      const { UpdateRow } = await import("../components/UpdateRow");
      function Holder() {
        const [state, setState] = useState<UpdateRowState>({ kind: "idle" });
        last = state;
        return <UpdateRow state={state} setState={setState} />;
      }
      return (
        <StrictMode>
          <Holder />
        </StrictMode>
      );
    }, answers);
  }
  const bold = () => document.querySelector(".setting-text b")?.textContent;
  const line = () => document.querySelector(".setting-text span")?.textContent;
  const button = () => document.querySelector<HTMLButtonElement>(".setting-row button")!;
  const press = async () => {
    fireEvent.click(button());
    await flush();
  };
  const reports = (kit: ScreenKit) => kit.args("report_problem");

  test("idle with and without the running version, asked once under strict mode", async () => {
    const kit = await mountRow({ app_version: "0.2.0" });
    expect([kit.args("app_version").length, kit.args("can_self_update").length]).toEqual([1, 1]);
    expect([bold(), line(), button().textContent, button().className]).toEqual([
      "Check now",
      "You are running version 0.2.0. Look for a newer one straight away.",
      "Check now",
      "btn btn-secondary",
    ]);
    cleanup();
    await mountRow({ app_version: failing("no version") });
    expect(line()).toBe("Look for a newer version straight away.");
  });

  test("the running version arriving changes the idle text without saying it", async () => {
    let arrive = (_version: string) => undefined as void;
    await mountRow({ app_version: () => new Promise<string>((resolve) => (arrive = resolve)) });
    const speech = listenForSpeech();
    await act(async () => arrive("0.2.0"));
    await flush();
    expect([line(), speech.said()]).toEqual(["You are running version 0.2.0. Look for a newer one straight away.", []]);
    speech.stop();
  });

  test("Checking… while the check runs, then the update with its notes; Update installs and ends ready", async () => {
    let kit: ScreenKit;
    kit = await mountRow({
      app_version: "0.2.0",
      can_self_update: true,
      ...updater(() => kit.fake, { events: [{ event: "Started", data: { contentLength: 4 } }, { event: "Progress", data: { chunkLength: 1 } }] }),
    });
    const held = kit.hold("plugin:updater|check");
    await press();
    // Busy, the button keeps its place and the focus, says it is
    // unavailable and starts no second check.
    expect([bold(), button().textContent, button().disabled, button().getAttribute("aria-disabled")]).toEqual([
      "Check now",
      "Checking…",
      false,
      "true",
    ]);
    await press();
    expect(kit.args("plugin:updater|check")).toHaveLength(1);
    await (await held).resolve({ rid: 1, version: "0.3.0", notes: "Faster scans." });
    expect([bold(), line(), button().textContent, button().className]).toEqual([
      "Version 0.3.0 is available",
      "Faster scans.",
      "Update",
      "btn btn-primary",
    ]);
    const restart = kit.hold("plugin:process|restart");
    await press();
    expect([bold(), line(), button().disabled, button().getAttribute("aria-disabled")]).toEqual([
      "Downloading… 25%",
      "Brumlet will restart once it has installed.",
      false,
      "true",
    ]);
    await (await restart).resolve(null);
    expect([bold(), line()]).toEqual(["Installed", "Restarting into the new version."]);
    expect(last).toEqual({ kind: "ready" });
  });

  test("none found: up to date, with the version when it is known", async () => {
    let kit: ScreenKit;
    kit = await mountRow({ app_version: "0.2.0", ...updater(() => kit.fake, { found: false }) });
    await press();
    expect([bold(), line(), button().textContent]).toEqual([
      "You are up to date",
      "Running version 0.2.0. No newer version is available.",
      "Check now",
    ]);
  });

  test("empty notes get the default line; a packaged copy opens the download page and stays", async () => {
    let kit: ScreenKit;
    kit = await mountRow({ can_self_update: false, ...updater(() => kit.fake) });
    kit.fake.answer(async (call) => (call.name === "plugin:updater|check" ? { rid: 1, version: "0.3.0", notes: "" } : call.name === "can_self_update" ? false : null));
    await press();
    expect([line(), button().textContent]).toEqual([
      "This copy was installed from a package, so it updates from the download page rather than from here.",
      "Open download page",
    ]);
    await press();
    expect(kit.args("open_site_page")).toEqual([{ path: "/download" }]);
    expect(kit.args("plugin:updater|download_and_install")).toEqual([]);
    expect(last).toEqual({ kind: "available", version: "0.3.0", notes: "" });
  });

  test.each([
    { online: true, reports: [{ area: "update", kind: "check-failed" }] },
    { online: false, reports: [] },
  ])("a failed check shows its text and reports only online ($online)", async (c) => {
    online = c.online;
    const kit = await mountRow({ "plugin:updater|check": failing("manifest unreachable") });
    await press();
    expect([bold(), line(), button().textContent, button().disabled]).toEqual([
      "Could not check for updates",
      "manifest unreachable",
      "Check now",
      false,
    ]);
    expect(reports(kit)).toEqual(c.reports);
  });

  test("the focus stays on the row's one button from Check now through Checking… to each answer and the download; each answer is said, the busy texts are not", async () => {
    let kit: ScreenKit;
    kit = await mountRow({
      app_version: "0.2.0",
      can_self_update: true,
      ...updater(() => kit.fake, { events: [{ event: "Started", data: { contentLength: 4 } }, { event: "Progress", data: { chunkLength: 1 } }, { event: "Progress", data: { chunkLength: 1 } }] }),
    });
    const texts = document.querySelector(".setting-text")!;
    expect([texts.getAttribute("role"), texts.getAttribute("aria-atomic")]).toEqual(["status", "true"]);
    const first = button();
    first.focus();
    const speech = listenForSpeech();
    const checked = kit.hold("plugin:updater|check");
    await press();
    expect([document.activeElement, texts.getAttribute("aria-live")]).toEqual([first, "off"]);
    await (await checked).reject("manifest unreachable");
    expect([document.activeElement, button()]).toEqual([first, first]);
    // Each answer's bold line is a new element, which WebKitGTK announces.
    const failedLine = texts.querySelector("b")!;
    expect(failedLine.getAttribute("role")).toBe("generic");
    const found = kit.hold("plugin:updater|check");
    await press();
    await (await found).resolve({ rid: 1, version: "0.3.0", notes: "Faster scans." });
    expect([document.activeElement, button().textContent, texts.querySelector("b") !== failedLine]).toEqual([first, "Update", true]);
    const restart = kit.hold("plugin:process|restart");
    await press();
    expect([document.activeElement, bold(), texts.getAttribute("aria-live")]).toEqual([first, "Downloading… 50%", "off"]);
    await (await restart).resolve(null);
    expect([document.activeElement, texts.getAttribute("aria-live")]).toEqual([first, null]);
    expect(speech.said()).toEqual([
      "Could not check for updatesmanifest unreachable",
      "Version 0.3.0 is availableFaster scans.",
      "InstalledRestarting into the new version.",
    ]);
    speech.stop();
  });

  test("an install whose own check finds nothing fails with that text and reports, even offline", async () => {
    online = false;
    let calls = 0;
    let kit: ScreenKit;
    kit = await mountRow({ can_self_update: failing("no answer"), ...updater(() => kit.fake, { found: () => ++calls === 1 }) });
    await press();
    await press();
    expect([bold(), line()]).toEqual(["Could not check for updates", "There is no update to install."]);
    expect(reports(kit)).toEqual([{ area: "update", kind: "install-failed" }]);
  });
});

describe("the sign-in update line", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  });
  async function mountLine(answers: Record<string, Answer>) {
    return mountScreen(async () => {
      const { SignInUpdateLine } = await import("../components/SignInUpdateLine");
      return <SignInUpdateLine />;
    }, answers);
  }
  const text = () => document.querySelector(".signin-escape")?.textContent;
  const advance = async (ms: number) => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
    await flush();
  };
  const auto = (on: boolean) => ({ get_settings: { autoCheckUpdates: on } });

  test.each([
    { name: "a quiet check finding nothing stays idle", auto: true, found: false, shows: "Check for updates", checks: 1 },
    { name: "a quiet check finding one offers it", auto: true, found: true, shows: "Version 0.3.0 is available. Install it now", checks: 1 },
    { name: "without automatic checks nothing is checked", auto: false, found: true, shows: "Check for updates", checks: 0 },
  ])("$name", async (c) => {
    let kit: ScreenKit;
    kit = await mountLine({ ...auto(c.auto), ...updater(() => kit.fake, { found: c.found }) });
    await advance(2_499);
    expect(kit.args("get_settings")).toHaveLength(0);
    await advance(1);
    expect(text()).toBe(c.shows);
    expect(kit.args("plugin:updater|check")).toHaveLength(c.checks);
  });

  test("a quiet check that fails stays idle; the button's check shows what it found", async () => {
    const kit = await mountLine({ ...auto(true), "plugin:updater|check": failing("down") });
    await advance(2_500);
    expect(text()).toBe("Check for updates");
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await flush();
    expect(text()).toBe("Couldn’t check for updates just now.Check again");
    kit.fake.answer(async () => null);
    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    await flush();
    expect(text()).toBe("Brumlet is up to date.Check again");
    expect(kit.args("report_problem")).toEqual([]);
  });

  test("one button keeps the focus from Check for updates through Checking… to Check again and Install it now; the line says each answer; installing, the line takes the focus", async () => {
    let checks = 0;
    let kit: ScreenKit;
    kit = await mountLine({
      ...auto(false),
      can_self_update: true,
      ...updater(() => kit.fake),
      // Failed, then nothing, then an update (the install's own check too).
      "plugin:updater|check": () => {
        checks += 1;
        if (checks === 1) throw "down";
        return checks === 2 ? null : { rid: 1, version: "0.3.0", notes: "" };
      },
    });
    const said = document.querySelector<HTMLElement>(".signin-escape [role='status']")!;
    const first = screen.getByRole("button", { name: "Check for updates" });
    first.focus();
    const speech = listenForSpeech();
    for (const [label, answer] of [
      ["Check again", "Couldn’t check for updates just now."],
      ["Check again", "Brumlet is up to date."],
      ["Install it now", "Version 0.3.0 is available. "],
    ]) {
      fireEvent.click(document.activeElement!);
      expect([document.activeElement, first.textContent, first.getAttribute("aria-disabled")]).toEqual([first, "Checking…", "true"]);
      await flush();
      expect([document.activeElement, first.textContent, first.getAttribute("aria-disabled")]).toEqual([first, label, null]);
      expect(speech.said().at(-1)).toBe(answer);
    }
    expect(speech.said()).toHaveLength(3);
    const restart = kit.hold("plugin:process|restart");
    fireEvent.click(first);
    await flush();
    expect([document.activeElement, said.textContent, said.tabIndex]).toEqual([said, "Installing…", -1]);
    expect(speech.said().at(-1)).toBe("Installing…");
    await (await restart).resolve(null);
  });

  test("removed before 2.5 s: no settings call", async () => {
    const kit = await mountLine(auto(true));
    kit.unmount();
    await advance(5_000);
    expect(kit.args("get_settings")).toEqual([]);
  });

  test.each([
    { able: false, shows: "Version 0.3.0 is available. Install it now", site: 1 },
    { able: true, shows: "Couldn’t check for updates just now.Check again", site: 0 },
  ])("Install it now with can_self_update $able", async (c) => {
    let calls = 0;
    let kit: ScreenKit;
    kit = await mountLine({ ...auto(true), can_self_update: c.able, ...updater(() => kit.fake, { found: () => ++calls === 1 }) });
    await advance(2_500);
    fireEvent.click(screen.getByRole("button", { name: "Install it now" }));
    await flush();
    expect(text()).toBe(c.shows);
    expect(kit.args("open_site_page")).toHaveLength(c.site);
    expect(kit.args("report_problem")).toEqual([]);
  });
});

describe("the update bar", () => {
  test("says the install's start and its failure, not each percent", async () => {
    const kit = await mountScreen(
      async () => {
        const { UpdateBar } = await import("../components/UpdateBar");
        function Holder() {
          const [status, setStatus] = useState<InstallStatus>(null);
          return <UpdateBar version="0.3.0" installStatus={status} setInstallStatus={setStatus} onLater={() => undefined} onDismiss={() => undefined} />;
        }
        return <Holder />;
      },
      { can_self_update: true, "plugin:updater|check": { rid: 7, version: "0.3.0", notes: "" } },
    );
    const bar = document.querySelector(".update-bar")!;
    const speech = listenForSpeech();
    const download = kit.hold("plugin:updater|download_and_install");
    fireEvent.click(screen.getByText("Update now"));
    await flush();
    const channel = String(kit.args("plugin:updater|download_and_install")[0]?.onEvent);
    for (const event of [{ event: "Started", data: { contentLength: 4 } }, { event: "Progress", data: { chunkLength: 1 } }, { event: "Progress", data: { chunkLength: 1 } }]) await kit.emit(channel, event);
    expect([bar.textContent, bar.getAttribute("aria-live")]).toEqual(["Installing 0.3.0, 50% Brumlet will restart itself.", "off"]);
    await (await download).reject("disk full");
    expect([bar.getAttribute("role"), bar.getAttribute("aria-live")]).toEqual(["status", null]);
    expect(speech.said()).toEqual(["Installing 0.3.0… Brumlet will restart itself.", "That update did not install. You can try again from Settings."]);
    speech.stop();
  });
});
