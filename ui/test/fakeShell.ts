// A scripted stand-in for the shell's page global: records every invoke,
// answers through a script the test sets, and delivers events as envelopes.
type Handler = (envelope: { event: string; payload: unknown }) => void;

export interface Call {
  name: string;
  args: Record<string, unknown> | undefined;
}

export function installFakeShell() {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<Handler>>();
  let script: (call: Call) => Promise<unknown> = async () => null;
  let listenFailure: string | null = null;

  const shell = {
    invoke(name: string, args?: Record<string, unknown>) {
      const call = { name, args };
      calls.push(call);
      return script(call);
    },
    listen(name: string, handler: Handler) {
      if (listenFailure !== null) return Promise.reject(listenFailure);
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const entry: Handler = (envelope) => handler(envelope);
      set.add(entry);
      return Promise.resolve(() => {
        set.delete(entry);
      });
    },
  };
  Object.defineProperty(window, "__BRUMLET_SHELL__", { value: shell, configurable: true });

  return {
    calls,
    answer(next: (call: Call) => Promise<unknown>) {
      script = next;
    },
    failListen(text: string | null) {
      listenFailure = text;
    },
    emit(name: string, payload: unknown) {
      for (const handler of Array.from(listeners.get(name) ?? [])) handler({ event: name, payload });
    },
    listenerCount(name: string) {
      return listeners.get(name)?.size ?? 0;
    },
    uninstall() {
      delete (window as unknown as Record<string, unknown>).__BRUMLET_SHELL__;
    },
  };
}

export type FakeShell = ReturnType<typeof installFakeShell>;
