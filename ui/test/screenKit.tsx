// Mounts one screen against the scripted shell. Each command answers through
// the test's table: a value, a function of the arguments, or a deferred
// answer the test settles when it wants.
import { act, render } from "@testing-library/react";
import type { ReactElement } from "react";
import { vi } from "vitest";
import { installFakeShell, type FakeShell } from "./fakeShell";
import { flush } from "./shellHarness";

export interface Deferred {
  resolve(value: unknown): Promise<void>;
  reject(reason: unknown): Promise<void>;
}

export type Answer = unknown | ((args: Record<string, unknown> | undefined) => unknown);

export interface ScreenKit {
  fake: FakeShell;
  args(name: string): (Record<string, unknown> | undefined)[];
  // The next call of `name` waits for the test.
  hold(name: string): Promise<Deferred>;
  emit(event: string, payload: unknown): Promise<void>;
  unmount(): void;
}

export async function mountScreen(
  load: () => Promise<ReactElement>,
  answers: Record<string, Answer>,
): Promise<ScreenKit> {
  vi.resetModules();
  const fake = installFakeShell();
  const held = new Map<string, ((deferred: Deferred) => void)[]>();
  fake.answer((call) => {
    const waiting = held.get(call.name);
    if (waiting && waiting.length > 0) {
      const give = waiting.shift()!;
      return new Promise((resolve, reject) =>
        give({
          async resolve(value) {
            resolve(value);
            await flush();
          },
          async reject(reason) {
            reject(reason);
            await flush();
          },
        }),
      );
    }
    if (!(call.name in answers)) return Promise.resolve(call.name === "explain_rows" ? [] : null);
    const answer = answers[call.name];
    try {
      const value = typeof answer === "function" ? (answer as (args: unknown) => unknown)(call.args) : answer;
      return Promise.resolve(value);
    } catch (error) {
      return Promise.reject(error);
    }
  });
  await import("../shell/shell");
  const element = await load();
  const view = render(element);
  await flush();
  await flush();
  return {
    fake,
    args: (name) => fake.calls.filter((call) => call.name === name).map((call) => call.args),
    hold(name) {
      return new Promise((resolve) => {
        const list = held.get(name) ?? [];
        list.push(resolve);
        held.set(name, list);
      });
    },
    async emit(event, payload) {
      await act(async () => fake.emit(event, payload));
      await flush();
    },
    unmount: () => view.unmount(),
  };
}

// A command answer that fails with the given reason.
export const failing = (reason: unknown) => () => {
  throw reason;
};
