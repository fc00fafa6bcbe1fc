import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import type { ExplanationRow } from "../backend/types";
import type { ExplanationLookupRow } from "../components/explanations";
import { installFakeShell, type FakeShell } from "./fakeShell";
import { listenForSpeech } from "./speech";

let fake: FakeShell;
let ui: typeof import("../components/explanations");

interface Deferred {
  args: Record<string, unknown> | undefined;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}
let waiting: Deferred[] = [];

beforeAll(async () => {
  vi.resetModules();
  fake = installFakeShell();
  await import("../shell/shell");
  ui = await import("../components/explanations");
});

beforeEach(() => {
  waiting = [];
  fake.calls.length = 0;
  fake.answer((call) =>
    call.name === "log_from_ui" || call.name === "open_explanation_source"
      ? Promise.resolve(null)
      : new Promise((resolve, reject) => waiting.push({ args: call.args, resolve, reject })),
  );
});
afterEach(cleanup);

const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await new Promise<void>((resolve) => setImmediate(resolve));
  });

const explanation = (id: string, over: Partial<ExplanationRow> = {}): ExplanationRow => ({
  id,
  title: `Title ${id}`,
  what: `What ${id}`,
  remove: `Remove ${id}`,
  verdict: "safe",
  sourceHost: "example.org",
  reviewed: "2026-11",
  ...over,
});

const row = (key: string, name = key): ExplanationLookupRow => ({ key, context: "cache", names: [name], path: `/c/${key}` });
const count = (name: string) => fake.calls.filter((call) => call.name === name).length;
const logged = () => fake.calls.filter((call) => call.name === "log_from_ui").map((call) => call.args?.area);

function Probe({ rows }: { rows: ExplanationLookupRow[] }) {
  const map = ui.useExplanations(rows);
  return <output>{[...map.entries()].map(([key, value]) => `${key}=${value.id}`).join(",")}</output>;
}
const shown = () => document.querySelector("output")?.textContent;

describe("useExplanations", () => {
  test("an empty list makes no call", async () => {
    render(<Probe rows={[]} />);
    await settle();
    expect(count("explain_rows")).toBe(0);
    expect(shown()).toBe("");
  });

  test("one call per key list; queries in order without keys; null answers add nothing", async () => {
    const rows = [row("a"), row("b"), row("c")];
    const view = render(<Probe rows={rows} />);
    await settle();
    expect(waiting).toHaveLength(1);
    expect(waiting[0].args).toEqual({
      queries: rows.map(({ context, names, path }) => ({ context, names, path })),
    });
    expect(shown()).toBe("");
    await act(async () => waiting[0].resolve([explanation("x"), null, explanation("z")]));
    await settle();
    expect(shown()).toBe("a=x,c=z");

    // Same keys, other fields changed: no call. Same keys reordered: one call.
    view.rerender(<Probe rows={rows.map((r) => ({ ...r, names: ["other"] }))} />);
    await settle();
    expect(count("explain_rows")).toBe(1);
    view.rerender(<Probe rows={[rows[2], rows[0], rows[1]]} />);
    await settle();
    expect(count("explain_rows")).toBe(2);
    // The previous map stays until the new answer.
    expect(shown()).toBe("a=x,c=z");
  });

  test("a stale answer is dropped; the later answer for a repeated key wins", async () => {
    const view = render(<Probe rows={[row("a")]} />);
    await settle();
    view.rerender(<Probe rows={[row("b"), row("b")]} />);
    await settle();
    expect(waiting).toHaveLength(2);
    await act(async () => waiting[1].resolve([explanation("first"), explanation("second")]));
    await act(async () => waiting[0].resolve([explanation("stale")]));
    await settle();
    expect(shown()).toBe("b=second");
  });

  test("a failure keeps the map and is logged", async () => {
    render(<Probe rows={[row("a")]} />);
    await settle();
    await act(async () => waiting[0].reject("unknown context"));
    await settle();
    expect(shown()).toBe("");
    expect(logged()).toEqual(["explain/lookup"]);
  });

  test("an answer after the screen went away is not applied", async () => {
    const view = render(<Probe rows={[row("a")]} />);
    await settle();
    view.unmount();
    await act(async () => waiting[0].resolve([explanation("late")]));
    await settle();
    expect(logged()).toEqual([]);
  });
});

describe("reviewed month", () => {
  test.each([
    ["2026-11", "Nov 2026"],
    ["2026-01", "Jan 2026"],
    ["2026-11-30", "Nov 2026"],
    ["2026-13", "2026-13"],
    ["2026", "2026"],
    ["-11", "-11"],
    ["2026-0x", "2026-0x"],
  ])("%s shows as %s", (text, expected) => {
    expect(ui.formatReviewedMonth(text)).toBe(expected);
  });
});

describe("toggle and panel", () => {
  test("the toggle's texts and labels; its click does not reach the row", () => {
    const onRow = vi.fn();
    const onToggle = vi.fn();
    const view = render(
      <div onClick={onRow}>
        <ui.ExplanationToggle open={false} name="cache" onToggle={onToggle} />
      </div>,
    );
    const button = screen.getByRole("button");
    expect([button.textContent, button.getAttribute("aria-label"), button.getAttribute("aria-expanded")]).toEqual([
      "What is this?",
      "What is cache?",
      "false",
    ]);
    fireEvent.click(button);
    expect([onToggle.mock.calls.length, onRow.mock.calls.length]).toEqual([1, 0]);
    view.rerender(
      <div onClick={onRow}>
        <ui.ExplanationToggle open name="cache" onToggle={onToggle} />
      </div>,
    );
    expect([button.textContent, button.getAttribute("aria-label"), button.className]).toEqual([
      "Hide",
      "Hide cache explanation",
      "explain-toggle open",
    ]);
  });

  test("the panel's texts, an unknown verdict's empty badge, the source link", async () => {
    const onRow = vi.fn();
    render(
      <div onClick={onRow}>
        <ui.ExplanationPanel explanation={explanation("linux-x", { verdict: "odd" as ExplanationRow["verdict"] })} />
      </div>,
    );
    const badge = document.querySelector(".explain-verdict")!;
    expect([badge.className, badge.textContent]).toEqual(["explain-verdict verdict-odd", ""]);
    expect(document.querySelectorAll(".explain-text")[1].textContent).toBe("If removed: Remove linux-x");
    expect(screen.getByText(/General guidance/).textContent).toBe("General guidance, checked Nov 2026.");
    fireEvent.click(screen.getByText("Source: example.org"));
    await settle();
    expect(fake.calls.find((call) => call.name === "open_explanation_source")?.args).toEqual({ id: "linux-x" });
    expect(onRow).not.toHaveBeenCalled();
  });

  test("the flag form: disabled until a reason, sending, failure keeps the form, success thanks", async () => {
    const view = render(<ui.ExplanationPanel explanation={explanation("linux-x")} />);
    fireEvent.click(screen.getByText("Wrong?"));
    expect(screen.queryByText("Wrong?")).toBeNull();
    const send = () => document.querySelector(".explain-actions .btn-primary") as HTMLButtonElement;
    expect(send().disabled).toBe(true);
    fireEvent.submit(document.querySelector("form")!);
    expect(count("flag_explanation")).toBe(0);
    const radios = screen.getAllByRole("radio") as HTMLInputElement[];
    expect(radios.map((radio) => [radio.name, radio.value])).toEqual(
      ["what-wrong", "advice-wrong", "wrong-item", "other"].map((value) => ["reason-linux-x", value]),
    );
    fireEvent.click(radios[1]);
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "  it is a cache  " } });
    fireEvent.click(send());
    await settle();
    // Busy, Send keeps its place and the focus, says it is unavailable and
    // sends nothing more.
    expect([send().textContent, send().disabled, send().getAttribute("aria-disabled")]).toEqual(["Sending…", false, "true"]);
    fireEvent.click(send());
    await settle();
    expect(count("flag_explanation")).toBe(1);
    expect(fake.calls.find((call) => call.name === "flag_explanation")?.args).toEqual({
      id: "linux-x",
      reason: "advice-wrong",
      note: "  it is a cache  ",
    });
    await act(async () => waiting.at(-1)!.reject("We could not send that (503)."));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("That did not send. Check your connection and try again.");
    expect(logged()).toEqual(["explain/flag"]);
    // Cancel and reopen: the reason, the note and the alert are still there.
    fireEvent.click(screen.getByText("Cancel"));
    fireEvent.click(screen.getByText("Wrong?"));
    expect((screen.getAllByRole("radio")[1] as HTMLInputElement).checked).toBe(true);
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("  it is a cache  ");
    expect(screen.getByRole("alert")).toBeTruthy();
    fireEvent.click(send());
    await settle();
    await act(async () => waiting.at(-1)!.resolve(null));
    await settle();
    expect(screen.getByRole("status").textContent).toBe("Thanks. We will check this entry against its source.");
    expect(document.querySelector("form")).toBeNull();
    expect(screen.queryByText("Wrong?")).toBeNull();
    // A panel shown anew starts over.
    view.unmount();
    render(<ui.ExplanationPanel explanation={explanation("linux-x")} />);
    expect(screen.getByText("Wrong?")).toBeTruthy();
  });

  // The form replaces "Wrong?" in place: the focus goes to what took its place.
  test("the focus: the first reason when the form opens, the chosen one when it opens again, Wrong? after Cancel, Send after a failure, the thanks after a send", async () => {
    render(<ui.ExplanationPanel explanation={explanation("linux-x")} />);
    const focused = () => {
      const at = document.activeElement as HTMLInputElement | null;
      return at?.type === "radio" ? `radio ${at.value}` : at?.textContent ?? null;
    };
    const send = () => document.querySelector(".explain-actions .btn-primary") as HTMLButtonElement;
    const alert = () => document.querySelector<HTMLElement>(".explain-flag [role='alert']")!;
    screen.getByText("Wrong?").focus();
    fireEvent.click(screen.getByText("Wrong?"));
    expect(focused()).toBe("radio what-wrong");
    // Present, empty and out of the way, before anything goes wrong.
    expect([alert().textContent, alert().className]).toEqual(["", "unseen"]);
    fireEvent.click(screen.getByText("Cancel"));
    expect(focused()).toBe("Wrong?");
    fireEvent.click(screen.getByText("Wrong?"));
    fireEvent.click(screen.getAllByRole("radio")[2]);
    fireEvent.click(screen.getByText("Cancel"));
    fireEvent.click(screen.getByText("Wrong?"));
    expect(focused()).toBe("radio wrong-item");
    const speech = listenForSpeech();
    for (const failure of [1, 2]) {
      send().focus();
      fireEvent.click(send());
      await settle();
      expect(send().getAttribute("aria-describedby")).toBeNull();
      await act(async () => waiting.at(-1)!.reject("We could not send that (503)."));
      await settle();
      expect(focused()).toBe("Send");
      expect(document.getElementById(send().getAttribute("aria-describedby")!)).toBe(alert());
      expect(speech.said()).toEqual(Array(failure).fill("That did not send. Check your connection and try again."));
    }
    speech.stop();
    fireEvent.click(send());
    await settle();
    await act(async () => waiting.at(-1)!.resolve(null));
    await settle();
    expect(document.activeElement).toBe(screen.getByRole("status"));
    expect(screen.getByRole("status").tabIndex).toBe(-1);
  });

  test("a sent flag leaves a focus the user moved out of the form where it is", async () => {
    render(
      <>
        <button type="button">elsewhere</button>
        <ui.ExplanationPanel explanation={explanation("linux-x")} />
      </>,
    );
    fireEvent.click(screen.getByText("Wrong?"));
    fireEvent.click(screen.getAllByRole("radio")[0]);
    fireEvent.click(document.querySelector(".explain-actions .btn-primary")!);
    await settle();
    screen.getByText("elsewhere").focus();
    await act(async () => waiting.at(-1)!.resolve(null));
    await settle();
    expect(document.activeElement?.textContent).toBe("elsewhere");
  });
});
