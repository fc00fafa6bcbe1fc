// The automatic update check of the shell view. The updater's page side
// (its check, install and restart) plugs in here; until it does, no check
// finds an update.
export interface UpdateInfo {
  version: string;
  notes: string;
}

export async function checkForUpdate(): Promise<UpdateInfo | null> {
  return null;
}

// The Settings screen's update row, owned by the screen so it starts idle
// each time the screen is shown.
export type UpdateRowState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "available"; version: string; notes: string }
  | { kind: "current" }
  | { kind: "downloading"; percent: number }
  | { kind: "ready" }
  | { kind: "error"; message: string };
