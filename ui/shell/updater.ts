import { invoke, listen } from "./core";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface Update {
  rid: number;
  version: string;
  notes: string;
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void>;
}

let channels = 0;

export async function check(): Promise<Update | null> {
  const found = await invoke<{ rid: number; version: string; notes: string } | null>("plugin:updater|check", {});
  if (!found) return null;
  return {
    ...found,
    async downloadAndInstall(onEvent) {
      // Each install gets its own event name, so two never hear each other.
      const name = `updater-download-${Date.now()}-${++channels}`;
      const unlisten = await listen<DownloadEvent>(name, (envelope) => onEvent?.(envelope.payload));
      try {
        await invoke<null>("plugin:updater|download_and_install", { rid: found.rid, onEvent: name });
      } finally {
        unlisten();
      }
    },
  };
}
