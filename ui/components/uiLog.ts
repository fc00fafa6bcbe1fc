// The page's logger: send and forget. Outside the shell it does nothing.
import { inShell, invokeCommand } from "../backend/facade";
import { describeThrown } from "./format";

type Level = "info" | "warn" | "error";

function send(level: Level, area: string, message: string) {
  if (!inShell) return;
  try {
    invokeCommand("log_from_ui", { level, area: String(area), message: String(message) }).catch(() => undefined);
  } catch {
    // A logger that throws would take the failing screen down with it.
  }
}

export const uiLog = Object.freeze({
  info: (area: string, message: string) => send("info", area, message),
  warn: (area: string, message: string) => send("warn", area, message),
  error: (area: string, message: string) => send("error", area, message),
  failure: (area: string, thrown: unknown) => send("error", area, describeThrown(thrown)),
});
