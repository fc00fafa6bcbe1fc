// Mounts the page's root against the scripted shell: commands that a test
// wants to steer stay pending until it answers them; the rest answer at once.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { vi } from "vitest";
import type { AuthStatus, Settings } from "../backend/types";
import { installFakeShell, type Call, type FakeShell } from "./fakeShell";

export const signedIn: AuthStatus = {
  signedIn: true,
  email: "a@b.cd",
  offlineDaysLeft: 30,
  unconfigured: false,
  storageWarning: null,
};

export const settings: Settings = {
  scheduleEnabled: false,
  intervalHours: 168,
  thresholdBytes: 2 * 1024 ** 3,
  launchAtLogin: false,
  minimiseToTray: true,
  defaultCleanMode: "trash",
  telemetryEnabled: true,
  autoCheckUpdates: false,
  syncActivity: false,
  reminders: true,
};

interface Pending {
  call: Call;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

const steered = new Set([
  "scan_junk",
  "scan_duplicates",
  "scan_large_files",
  "clean_files",
  "plugin:dialog|open",
  "flag_explanation",
]);

export interface Harness {
  fake: FakeShell;
  count(name: string): number;
  args(name: string, at?: number): Record<string, unknown> | undefined;
  answer(name: string, value: unknown): Promise<void>;
  fail(name: string, reason: unknown): Promise<void>;
  emit(event: string, payload: unknown): Promise<void>;
  click(text: string | RegExp): Promise<void>;
  flush(): Promise<void>;
}

// Settles promise chains and React's updates without moving the fake clock.
export async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await new Promise<void>((resolve) => setImmediate(resolve));
  });
}

// `answer` may answer a call first (undefined leaves it to the harness).
export async function mountShell(
  options: { auth?: AuthStatus; settings?: Settings; strict?: boolean; answer?: (call: Call) => Promise<unknown> | undefined } = {},
) {
  vi.resetModules();
  const fake = installFakeShell();
  const pending: Pending[] = [];
  const fixed: Record<string, unknown> = {
    auth_status: options.auth ?? signedIn,
    get_settings: options.settings ?? settings,
    default_scan_root: "/home/u",
  };
  const listed = new Set(["explain_rows"]);
  fake.answer((call) => {
    const own = options.answer?.(call);
    if (own !== undefined) return own;
    if (listed.has(call.name)) return Promise.resolve([]);
    if (steered.has(call.name)) {
      return new Promise((resolve, reject) => pending.push({ call, resolve, reject }));
    }
    return Promise.resolve(fixed[call.name] ?? null);
  });
  // Loaded ahead, so the facade's own import of it finds it ready.
  await import("../shell/shell");
  const { AppShell } = await import("../screens/AppShell");
  const tree = options.strict ? (
    <StrictMode>
      <AppShell />
    </StrictMode>
  ) : (
    <AppShell />
  );
  render(tree);
  // The first load of the shell's wrappers takes a few turns.
  const ready = () =>
    fake.calls.length >= 2 && fake.listenerCount("shell:drag-drop") > 0 && !document.querySelector(".app.boot");
  const until = performance.now() + 5_000;
  while (!ready() && performance.now() < until) await flush();
  await flush();

  const take = async (name: string) => {
    const find = () => pending.findIndex((entry) => entry.call.name === name);
    const until = performance.now() + 5_000;
    while (find() < 0 && performance.now() < until) await flush();
    const at = find();
    if (at < 0) throw new Error(`no pending ${name}`);
    return pending.splice(at, 1)[0];
  };
  const harness: Harness = {
    fake,
    count: (name) => fake.calls.filter((call) => call.name === name).length,
    args: (name, at = -1) => fake.calls.filter((call) => call.name === name).at(at)?.args,
    async answer(name, value) {
      (await take(name)).resolve(value);
      await flush();
    },
    async fail(name, reason) {
      (await take(name)).reject(reason);
      await flush();
    },
    async emit(event, payload) {
      await act(async () => fake.emit(event, payload));
      await flush();
    },
    async click(text) {
      fireEvent.click(screen.getByText(text));
      await flush();
    },
    flush,
  };
  return harness;
}
