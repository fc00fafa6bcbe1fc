import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { SignInStart } from "../backend/types";
import { failing, mountScreen, type Answer, type ScreenKit } from "./screenKit";
import { flush } from "./shellHarness";
import { listenForSpeech } from "./speech";

const started = (over: Partial<SignInStart> = {}): SignInStart => ({
  verifyUrl: "https://site.test/auth/device?code=abc",
  expiresInSeconds: 900,
  userCode: "QXWT-4821",
  pairingUrl: "https://site.test/auth/device",
  emailCodes: true,
  ...over,
});

let onSignedIn = vi.fn();
let online = true;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  onSignedIn = vi.fn();
  online = true;
  vi.spyOn(navigator, "onLine", "get").mockImplementation(() => online);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function mount(answers: Record<string, Answer>) {
  return mountScreen(async () => {
    const { SignInScreen } = await import("../screens/SignInScreen");
    return <SignInScreen onSignedIn={onSignedIn} />;
  }, answers);
}

const card = () => document.querySelector(".signin-card")?.textContent ?? "";
const countdown = () => document.querySelector(".signin-countdown")?.textContent ?? null;
const stalled = () => document.querySelector(".signin-stalled")?.textContent ?? null;
const reports = (kit: ScreenKit) => kit.args("report_problem");
const polls = (kit: ScreenKit) => kit.args("poll_sign_in").length;

async function click(text: string) {
  fireEvent.click(screen.getByRole("button", { name: text }));
  await flush();
}
async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await flush();
}

// A poll script: each entry answers one poll in order, a text fails it.
function pollScript(steps: (string | { fail: string })[]) {
  let at = 0;
  return () => {
    const step = steps[Math.min(at++, steps.length - 1)];
    if (typeof step === "object") throw step.fail;
    return { status: step };
  };
}

describe("small functions", () => {
  test.each([
    [900, "15:00"],
    [65, "1:05"],
    [9, "0:09"],
    [0, "0:00"],
  ])("formatCountdown(%i) is %s", async (seconds, text) => {
    const { formatCountdown } = await import("../screens/SignInScreen");
    expect(formatCountdown(seconds)).toBe(text);
  });

  test.each([
    ["https://site.test/auth/device", "site.test/auth/device"],
    ["http://site.test/x", "site.test/x"],
    ["site.test/auth", "site.test/auth"],
    ["ftp://site.test", "ftp://site.test"],
  ])("stripScheme(%s)", async (address, shown) => {
    const { stripScheme } = await import("../screens/SignInScreen");
    expect(stripScheme(address)).toBe(shown);
  });
});

describe("the browser route", () => {
  test("the countdown runs 15:00, 14:59 … 0:01, then expired without showing 0:00; the poller goes on", async () => {
    const kit = await mount({ start_sign_in: started(), poll_sign_in: { status: "pending" } });
    await click("Continue in your browser");
    expect(kit.args("start_sign_in")).toEqual([{ openBrowser: true }]);
    expect(countdown()).toBe("This request expires in 15:00");
    expect(polls(kit)).toBe(0);
    await advance(1_000);
    expect(countdown()).toBe("This request expires in 14:59");
    await advance(898_000);
    expect(countdown()).toBe("This request expires in 0:01");
    await advance(1_000);
    expect(card()).toContain("That sign-in request expired.");
    expect(countdown()).toBeNull();
    // The poller keeps going after a countdown expiry, and can still sign in.
    const before = polls(kit);
    kit.fake.answer(async (call) => (call.name === "poll_sign_in" ? { status: "authorised", email: "a@b.cd" } : null));
    await advance(3_000);
    expect(polls(kit)).toBe(before + 1);
    expect(onSignedIn).toHaveBeenCalledTimes(1);
    await advance(30_000);
    expect(polls(kit)).toBe(before + 1);
  });

  test("waiting: the pairing box, and the code button only when codes can be e-mailed", async () => {
    await mount({ start_sign_in: started({ userCode: "", emailCodes: false }) });
    await click("Continue in your browser");
    expect(document.querySelector(".signin-pairing")).toBeNull();
    expect(screen.queryByRole("button", { name: "Email me a code instead" })).toBeNull();
    cleanup();
    await mount({ start_sign_in: started({ pairingUrl: "https://site.test/pair" }) });
    await click("Continue in your browser");
    expect(document.querySelector(".signin-pairing-label")?.textContent).toBe(
      "Browser didn’t open? Go to site.test/pair on any device and enter:",
    );
    expect(document.querySelector(".signin-pairing-code")?.textContent).toBe("QXWT-4821");
  });

  test.each([
    { online: true, reports: [{ area: "sign-in", kind: "start-failed" }] },
    { online: false, reports: [] },
  ])("a failed start shows the error state (online $online) and Try again starts anew", async (c) => {
    online = c.online;
    const kit = await mount({ start_sign_in: failing("Too many sign-in attempts. Please wait a few minutes and try again.") });
    await click("Continue in your browser");
    expect(card()).toContain("Sign-in couldn’t start.");
    expect(document.querySelector(".signin-error")?.textContent).toBe(
      "Too many sign-in attempts. Please wait a few minutes and try again.",
    );
    expect(reports(kit)).toEqual(c.reports);
    await click("Try again");
    expect(kit.args("start_sign_in")).toEqual([{ openBrowser: true }, { openBrowser: true }]);
  });

  test("a failed start of the code route shows the error state and reports nothing", async () => {
    const kit = await mount({ start_sign_in: failing("No network.") });
    await click("Email me a code instead");
    expect(kit.args("start_sign_in")).toEqual([{ openBrowser: false }]);
    expect(document.querySelector(".signin-error")?.textContent).toBe("No network.");
    expect(reports(kit)).toEqual([]);
    await click("Try again");
    expect(kit.args("start_sign_in")).toEqual([{ openBrowser: false }, { openBrowser: true }]);
  });
});

describe("polling", () => {
  const fail = (n: number) => ({ fail: `down ${n}` });
  test.each([
    {
      name: "three failures then an answer: no notice, no report, the count starts again",
      steps: [fail(1), fail(2), fail(3), "pending", fail(4), fail(5), fail(6)],
      after: 7,
      stalled: null,
      reports: 0,
    },
    {
      name: "four failures: one report and the notice",
      steps: [fail(1), fail(2), fail(3), fail(4)],
      after: 4,
      stalled: "down 4",
      reports: 1,
    },
    {
      name: "a fifth failure: no second report, the notice follows the latest text",
      steps: [fail(1), fail(2), fail(3), fail(4), fail(5)],
      after: 5,
      stalled: "down 5",
      reports: 1,
    },
    {
      name: "an answer after the notice takes it away",
      steps: [fail(1), fail(2), fail(3), fail(4), "pending"],
      after: 5,
      stalled: null,
      reports: 1,
    },
  ])("$name", async (c) => {
    const kit = await mount({ start_sign_in: started(), poll_sign_in: pollScript(c.steps) });
    await click("Continue in your browser");
    await advance(3_000 * c.after);
    expect(polls(kit)).toBe(c.after);
    const notice = stalled();
    expect(notice === null ? null : notice.slice(notice.lastIndexOf(": ") + 2)).toBe(c.stalled);
    expect(reports(kit)).toEqual(Array(c.reports).fill({ area: "sign-in", kind: "poll-failed" }));
  });

  test("four failures while offline: the notice but no report, not even once back online", async () => {
    online = false;
    const kit = await mount({ start_sign_in: started(), poll_sign_in: pollScript([{ fail: "offline" }]) });
    await click("Continue in your browser");
    await advance(12_000);
    expect(stalled()).toContain("the reason given is: offline");
    online = true;
    await advance(9_000);
    expect(reports(kit)).toEqual([]);
  });

  test("polls overlap: one starts every 3 s while earlier ones are unanswered", async () => {
    const kit = await mount({ start_sign_in: started() });
    const first = kit.hold("poll_sign_in");
    kit.hold("poll_sign_in");
    await click("Continue in your browser");
    await advance(6_000);
    expect(polls(kit)).toBe(2);
    await (await first).resolve({ status: "authorised", email: "a@b.cd" });
    expect(onSignedIn).toHaveBeenCalledTimes(1);
  });

  test("a late expired answer leaves the code form, stops the timers, and the code still signs in", async () => {
    const kit = await mount({
      start_sign_in: started(),
      poll_sign_in: { status: "expired" },
      request_email_code: { delivered: true, expiresInMinutes: 10 },
    });
    await click("Email me a code instead");
    fireEvent.change(screen.getByLabelText("Email address"), { target: { value: "a@b.cd" } });
    await click("Email me a code");
    await advance(3_000);
    expect(polls(kit)).toBe(1);
    expect(screen.getByText("Enter the code we sent to a@b.cd")).toBeTruthy();
    await advance(30_000);
    expect(polls(kit)).toBe(1);
    fireEvent.change(screen.getByLabelText("Six-digit code"), { target: { value: "123456" } });
    await click("Sign in");
    expect(kit.args("submit_email_code")).toEqual([{ email: "a@b.cd", code: "123456" }]);
    expect(onSignedIn).toHaveBeenCalledTimes(1);
  });

  test("an expired answer while waiting shows the expired state and stops polling", async () => {
    const kit = await mount({ start_sign_in: started(), poll_sign_in: { status: "expired" } });
    await click("Continue in your browser");
    await advance(3_000);
    expect(card()).toContain("That sign-in request expired.");
    await advance(30_000);
    expect(polls(kit)).toBe(1);
  });

  test("leaving the page clears both timers", async () => {
    const kit = await mount({ start_sign_in: started(), poll_sign_in: { status: "pending" } });
    await click("Continue in your browser");
    await advance(3_000);
    kit.unmount();
    await advance(60_000);
    expect(polls(kit)).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  });
});

// The code route's answers: a started sign-in, still pending, and a code sent.
const answers = (over: Record<string, Answer> = {}) => ({
  start_sign_in: started(),
  poll_sign_in: { status: "pending" },
  request_email_code: { delivered: true, expiresInMinutes: 10 },
  ...over,
});
const typeEmail = (value: string) => fireEvent.change(screen.getByLabelText("Email address"), { target: { value } });

describe("the code route", () => {
  const typeCode = (value: string) => fireEvent.change(screen.getByLabelText("Six-digit code"), { target: { value } });
  const signInButton = () => screen.getByRole("button", { name: /^(Sign in|Checking…)$/ }) as HTMLButtonElement;

  test.each([
    ["", false],
    ["a@b", false],
    ["a@b.c", false],
    ["  a@b.cd  ", true],
  ])("the address %j is sent: %s", async (typed, sent) => {
    const kit = await mount(answers());
    await click("Email me a code instead");
    typeEmail(typed);
    await click("Email me a code");
    if (sent) {
      expect(kit.args("request_email_code")).toEqual([{ email: "a@b.cd", marketingSimilar: true, marketingBroader: false }]);
    } else {
      expect(kit.args("request_email_code")).toEqual([]);
      expect(document.querySelector(".signin-error")?.textContent).toBe("Please enter a valid email address.");
    }
  });

  test("the consent boxes go with the request; a refused delivery and a failure show under the form", async () => {
    let delivered = false;
    const kit = await mount(
      answers({
        request_email_code: () => {
          if (delivered) throw "Could not send.";
          delivered = true;
          return { delivered: false, expiresInMinutes: 10 };
        },
      }),
    );
    await click("Email me a code instead");
    typeEmail("a@b.cd");
    fireEvent.click(screen.getByText(/similar Quorvane tools/));
    fireEvent.click(screen.getByText(/broader marketing/));
    await click("Email me a code");
    expect(kit.args("request_email_code")).toEqual([{ email: "a@b.cd", marketingSimilar: false, marketingBroader: true }]);
    expect(document.querySelector(".signin-error")?.textContent).toBe(
      "Codes are not available at the moment. Use “Continue in your browser” instead; the sign-in link still works.",
    );
    await click("Email me a code");
    expect(document.querySelector(".signin-error")?.textContent).toBe("Could not send.");
    expect(screen.getByRole("button", { name: "Email me a code" })).toBeTruthy();
    expect(reports(kit)).toEqual([]);
  });

  test.each([
    ["123 - 456", true],
    ["12345", false],
    ["1234567", false],
    ["abc123456", true],
  ])("the code %j enables Sign in: %s", async (typed, enabled) => {
    await mount(answers());
    await click("Email me a code instead");
    typeEmail("a@b.cd");
    await click("Email me a code");
    typeCode(typed);
    expect(signInButton().disabled).toBe(!enabled);
    expect((screen.getByLabelText("Six-digit code") as HTMLInputElement).maxLength).toBe(12);
  });

  test("a refused code empties the field each time, even with the same text", async () => {
    const kit = await mount(answers({ submit_email_code: failing("That code is not right. 4 attempts left.") }));
    await click("Email me a code instead");
    typeEmail("a@b.cd");
    await click("Email me a code");
    for (const round of [1, 2]) {
      typeCode("123-456");
      await click("Sign in");
      expect(kit.args("submit_email_code")).toHaveLength(round);
      expect(kit.args("submit_email_code")[round - 1]).toEqual({ email: "a@b.cd", code: "123456" });
      expect((screen.getByLabelText("Six-digit code") as HTMLInputElement).value).toBe("");
      expect(document.querySelector(".signin-error")?.textContent).toBe("That code is not right. 4 attempts left.");
    }
    expect(onSignedIn).not.toHaveBeenCalled();
  });

  test("an accepted code keeps Checking… on screen and stops both timers", async () => {
    const kit = await mount(answers());
    await click("Email me a code instead");
    typeEmail("a@b.cd");
    await click("Email me a code");
    typeCode("123456");
    await click("Sign in");
    expect(onSignedIn).toHaveBeenCalledTimes(1);
    expect(signInButton().textContent).toBe("Checking…");
    const before = polls(kit);
    await advance(30_000);
    expect(polls(kit)).toBe(before);
  });

  test("Back from the form: the countdown runs on from the request's expiry, without the notice", async () => {
    await mount(answers({ poll_sign_in: pollScript([{ fail: "down" }]) }));
    await click("Continue in your browser");
    await advance(12_000);
    expect(stalled()).not.toBeNull();
    await click("Email me a code instead");
    await advance(60_000);
    await click("Back");
    expect(countdown()).toBe("This request expires in 13:48");
    expect(stalled()).toBeNull();
  });

  test("Back after the request's expiry shows it expired", async () => {
    await mount(answers());
    await click("Email me a code instead");
    await advance(900_000);
    expect(screen.getByText("Where should we send your code?")).toBeTruthy();
    await click("Back");
    expect(card()).toContain("That sign-in request expired.");
  });

  test("an answer that comes after Back still brings up the code form", async () => {
    const kit = await mount(answers());
    const held = kit.hold("request_email_code");
    await click("Email me a code instead");
    typeEmail("a@b.cd");
    await click("Email me a code");
    expect(screen.getByRole("button", { name: "Sending…" })).toBeTruthy();
    await click("Back");
    expect(countdown()).not.toBeNull();
    await (await held).resolve({ delivered: true, expiresInMinutes: 10 });
    expect(screen.getByText("Enter the code we sent to a@b.cd")).toBeTruthy();
  });

  test("Use a different address brings back a fresh form", async () => {
    await mount(answers());
    await click("Email me a code instead");
    typeEmail("a@b.cd");
    fireEvent.click(screen.getByText(/broader marketing/));
    await click("Email me a code");
    await click("Use a different address");
    expect((screen.getByLabelText("Email address") as HTMLInputElement).value).toBe("");
    const boxes = Array.from(document.querySelectorAll<HTMLInputElement>(".signin-check input"), (box) => box.checked);
    expect(boxes).toEqual([true, false]);
  });
});

describe("what a screen reader hears, and where the focus stays", () => {
  const formAlert = () => document.querySelector<HTMLElement>(".signin-form [role='alert']")!;
  const refused = "That code is not right. 4 attempts left.";

  test("a refused code: said each time by the alert that was there before, the field invalid and described by it; Sign in keeps the focus while it checks, then hands it to the field", async () => {
    const kit = await mount(answers());
    await click("Email me a code instead");
    typeEmail("a@b.cd");
    await click("Email me a code");
    const field = screen.getByLabelText("Six-digit code") as HTMLInputElement;
    const alert = formAlert();
    expect([alert.textContent, alert.className, field.getAttribute("aria-invalid"), field.getAttribute("aria-describedby")]).toEqual([
      "",
      "unseen",
      null,
      null,
    ]);
    const speech = listenForSpeech();
    const button = () => screen.getByRole("button", { name: /^(Sign in|Checking…)$/ }) as HTMLButtonElement;
    for (const round of [1, 2]) {
      const held = kit.hold("submit_email_code");
      fireEvent.change(field, { target: { value: "123456" } });
      button().focus();
      fireEvent.click(button());
      await flush();
      expect([button().textContent, button().disabled, button().getAttribute("aria-disabled"), document.activeElement]).toEqual([
        "Checking…",
        false,
        "true",
        button(),
      ]);
      // Cleared while the code is checked.
      expect([alert.textContent, field.getAttribute("aria-invalid")]).toEqual(["", null]);
      fireEvent.click(button());
      await flush();
      expect(kit.args("submit_email_code")).toHaveLength(round);
      await (await held).reject(refused);
      expect([document.activeElement, field.value, field.getAttribute("aria-invalid")]).toEqual([field, "", "true"]);
      expect(document.getElementById(field.getAttribute("aria-describedby")!)).toBe(alert);
      expect([formAlert(), alert.textContent, alert.className]).toEqual([alert, refused, "signin-error"]);
      expect(speech.said()).toEqual(Array(round).fill(refused));
    }
    speech.stop();
  });

  test("the e-mail form: a refused address said at each try; Email me a code keeps the focus while sending and sends once; its failure is said", async () => {
    const kit = await mount(answers());
    await click("Email me a code instead");
    const alert = formAlert();
    expect([alert.textContent, alert.className]).toEqual(["", "unseen"]);
    const speech = listenForSpeech();
    typeEmail("a@b");
    await click("Email me a code");
    await click("Email me a code");
    expect(speech.said()).toEqual(["Please enter a valid email address.", "Please enter a valid email address."]);
    typeEmail("a@b.cd");
    const held = kit.hold("request_email_code");
    const button = () => document.querySelector<HTMLButtonElement>(".signin-form button[type='submit']")!;
    button().focus();
    fireEvent.click(button());
    await flush();
    expect([button().textContent, button().disabled, button().getAttribute("aria-disabled"), document.activeElement]).toEqual([
      "Sending…",
      false,
      "true",
      button(),
    ]);
    fireEvent.click(button());
    await flush();
    expect(kit.args("request_email_code")).toHaveLength(1);
    await (await held).reject("Could not send.");
    expect([document.activeElement, button().textContent, formAlert()]).toEqual([button(), "Email me a code", alert]);
    expect(speech.said().at(-1)).toBe("Could not send.");
    speech.stop();
  });

  test("the stalled note and the expiry are said by lines there while it waited; a failed start by the line there while it started, again on Try again", async () => {
    const kit = await mount(answers({ poll_sign_in: pollScript([{ fail: "down" }]) }));
    const speech = listenForSpeech();
    await click("Continue in your browser");
    // On the page while it waits, before the polls fail.
    const stalledLine = document.querySelector(".signin-countdown")!.previousElementSibling!;
    expect([stalledLine.getAttribute("role"), stalledLine.textContent, stalledLine.className]).toEqual(["status", "", "unseen"]);
    await advance(12_000);
    expect(speech.said()).toEqual([`We can’t reach Brumlet’s servers. Still trying, and it will pick up on its own if this is a blip. If it persists, the reason given is: down`]);
    await advance(900_000);
    expect(speech.said().at(-1)).toBe("That sign-in request expired.");
    expect(document.querySelector(".signin-lead")?.textContent).toBe("That sign-in request expired.");
    kit.fake.answer(async (call) => {
      if (call.name === "start_sign_in") throw "Too many sign-in attempts. Please wait a few minutes and try again.";
      return null;
    });
    for (const round of [1, 2]) {
      await click("Try again");
      expect(speech.said().at(-1)).toBe("Too many sign-in attempts. Please wait a few minutes and try again.");
      expect(speech.said().filter((text) => text.startsWith("Too many"))).toHaveLength(round);
    }
    expect(document.querySelector(".signin-error")?.textContent).toBe("Too many sign-in attempts. Please wait a few minutes and try again.");
    speech.stop();
  });
});
