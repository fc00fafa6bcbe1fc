// The page-side wrappers of the shell's page API. Only the facade, the
// logger and the updater reach this folder, always through a dynamic
// import, so the design preview never loads it.

export interface EventEnvelope<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

interface ShellGlobal {
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(name: string, handler: (envelope: EventEnvelope) => void): Promise<Unlisten>;
}

function shell(): ShellGlobal {
  const found = (window as unknown as { __BRUMLET_SHELL__?: ShellGlobal }).__BRUMLET_SHELL__;
  if (!found) throw "The application shell is not available.";
  return found;
}

// Failures stay what the shell gave: the command's error text.
export function invoke<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return shell().invoke(name, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export function listen<T>(name: string, handler: (envelope: EventEnvelope<T>) => void): Promise<Unlisten> {
  try {
    return shell().listen(name, handler as (envelope: EventEnvelope) => void);
  } catch (error) {
    return Promise.reject(error);
  }
}
