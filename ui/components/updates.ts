// The page's side of self-update: ask whether this copy may replace itself,
// look for a newer version, and install one with progress. The updater and
// the restart belong to the shell; their wrappers load on first use, so the
// design preview never requests them and never finds an update.
import { backend, inShell } from "../backend/facade";

export interface UpdateInfo {
  version: string;
  notes: string;
}

export type UpdateRowState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "available"; version: string; notes: string }
  | { kind: "current" }
  | { kind: "downloading"; percent: number }
  | { kind: "ready" }
  | { kind: "error"; message: string };

export const noUpdateToInstall = "There is no update to install.";

const loadShell = () => import("../shell/shell");

// Only an AppImage can replace itself; when the shell cannot say, trying is
// the better guess, since a failed install says so on its own.
export async function probeSelfUpdate(): Promise<boolean> {
  if (!inShell) return false;
  try {
    return (await backend.canSelfUpdate()) !== false;
  } catch {
    return true;
  }
}

export async function checkForUpdate(): Promise<UpdateInfo | null> {
  if (!inShell) return null;
  const shell = await loadShell();
  const found = await shell.checkUpdate();
  if (!found) return null;
  return { version: found.version, notes: found.notes ?? "" };
}

// Installs whatever a fresh check finds (it may be newer than the version
// shown), then restarts into it. Percentages stop at 99 until the updater
// says it has finished; without a length the download reads as halfway.
export async function installUpdate(onProgress: (percent: number) => void): Promise<void> {
  const shell = await loadShell();
  const found = await shell.checkUpdate();
  if (!found) throw new Error(noUpdateToInstall);
  let total = 0;
  let received = 0;
  await found.downloadAndInstall((progress) => {
    switch (progress.event) {
      case "Started":
        total = progress.data?.contentLength ?? 0;
        onProgress(0);
        break;
      case "Progress":
        received += progress.data?.chunkLength ?? 0;
        onProgress(total > 0 ? Math.min(99, Math.round((received / total) * 100)) : 50);
        break;
      case "Finished":
        onProgress(100);
        break;
    }
  });
  await shell.relaunch();
}

