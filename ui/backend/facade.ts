// The page's one road to the system. Inside the shell every method invokes
// its command; in a plain browser the design preview answers instead. The
// shell wrappers load on first use, so the preview never requests them; the
// preview with its samples loads only in a plain browser, so the window
// never requests it.
import type {
  Backend,
  CleanOutcome,
  CleanProgress,
  DuplicateScanResult,
  DupProgress,
  JunkScanResult,
  LargeFileScanResult,
  LargeProgress,
  ScanProgress,
} from "./types";

export type Unlisten = () => void;

export const inShell: boolean =
  typeof window !== "undefined" && (window as unknown as { __BRUMLET_SHELL__?: unknown }).__BRUMLET_SHELL__ != null;

// A module loaded on its first use and kept; a load that failed is tried
// again at the next use.
function loadedOnUse<M>(load: () => Promise<M>): () => Promise<M> {
  let loading: Promise<M> | null = null;
  return () => {
    if (!loading) {
      loading = load().catch((error: unknown) => {
        loading = null;
        throw asText(error);
      });
    }
    return loading;
  };
}

const loadShell = loadedOnUse(() => import("../shell/shell"));
const loadPreview = loadedOnUse(() => import("./demo"));

// Command errors come as texts and pass unchanged; anything else (a module
// that failed to load) is turned into one, so callers always see a text.
function asText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export async function invokeCommand<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  const shell = await loadShell();
  try {
    return await shell.invoke<T>(name, args);
  } catch (error) {
    throw asText(error);
  }
}

export async function withProgress<P, T>(
  event: string,
  onPayload: (payload: P) => void,
  invocation: () => Promise<T>,
): Promise<T> {
  const shell = await loadShell();
  let open = true;
  let unlisten: Unlisten;
  try {
    unlisten = await shell.listen<P>(event, (envelope) => {
      if (open) onPayload(envelope.payload);
    });
  } catch (error) {
    throw asText(error);
  }
  try {
    return await invocation();
  } finally {
    // Closed before the caller sees the outcome; an event already queued
    // behind the reply finds the gate shut.
    open = false;
    try {
      unlisten();
    } catch {
      // The page side is already deaf; nothing more to undo.
    }
  }
}

const shellBackend: Backend = {
  scanJunk: (onProgress) => withProgress<ScanProgress, JunkScanResult>("scan-progress", onProgress, () => invokeCommand("scan_junk")),
  scanDuplicates: (root, onProgress) =>
    withProgress<DupProgress, DuplicateScanResult>("dup-progress", onProgress, () => invokeCommand("scan_duplicates", { root })),
  scanLargeFiles: (root, minBytes, onProgress) =>
    withProgress<LargeProgress, LargeFileScanResult>("large-progress", onProgress, () =>
      invokeCommand("scan_large_files", { root, minBytes }),
    ),
  cleanFiles: (paths, mode, scope, onProgress) =>
    withProgress<CleanProgress, CleanOutcome>(
      "clean-progress",
      (progress) => onProgress(progress.done, progress.total),
      () => invokeCommand("clean_files", { paths, mode, scope }),
    ),
  cancelScan: () => invokeCommand("cancel_scan"),
  defaultScanRoot: () => invokeCommand("default_scan_root"),
  listApps: () => invokeCommand("list_apps"),
  runUninstaller: (command) => invokeCommand("run_uninstaller", { command }),
  removeAppAdmin: (path, name, mode) => invokeCommand("remove_app_admin", { path, name, mode }),
  listStartupItems: () => invokeCommand("list_startup_items"),
  setStartupEnabled: (id, enabled) => invokeCommand("set_startup_enabled", { id, enabled }),
  explainRows: (queries) => invokeCommand("explain_rows", { queries }),
  openExplanationSource: (id) => invokeCommand("open_explanation_source", { id }),
  flagExplanation: (id, reason, note) => invokeCommand("flag_explanation", { id, reason, note }),
  // A problem report must never disturb the screen that sends it.
  reportProblem: (area, kind) =>
    invokeCommand("report_problem", { area, kind }).then(
      () => undefined,
      () => undefined,
    ),
  authStatus: () => invokeCommand("auth_status"),
  startSignIn: (openBrowser = true) => invokeCommand("start_sign_in", { openBrowser }),
  pollSignIn: () => invokeCommand("poll_sign_in"),
  requestEmailCode: (email, marketingSimilar, marketingBroader) =>
    invokeCommand("request_email_code", { email, marketingSimilar, marketingBroader }),
  submitEmailCode: (email, code) => invokeCommand("submit_email_code", { email, code }),
  signOut: () => invokeCommand("sign_out"),
  openAccountPage: () => invokeCommand("open_account_page"),
  openSitePage: (path) => invokeCommand("open_site_page", { path }),
  openContributePage: () => invokeCommand("open_contribute_page"),
  canSelfUpdate: () => invokeCommand("can_self_update"),
  appVersion: () => invokeCommand("app_version"),
  readLog: () => invokeCommand("read_log"),
  clearLog: () => invokeCommand("clear_log"),
  lifetimeStats: () => invokeCommand("lifetime_stats"),
  accountSummary: () => invokeCommand("account_summary"),
  setMarketingPrefs: (marketingSimilar, marketingBroader, securityAlerts = true) =>
    invokeCommand("set_marketing_prefs", { marketingSimilar, marketingBroader, securityAlerts }),
  revokeDevice: (deviceId) => invokeCommand("revoke_device", { deviceId }),
  revokeAllDevices: () => invokeCommand("revoke_all_devices"),
  exportAccountData: () => invokeCommand("export_account_data"),
  deleteAccount: () => invokeCommand("delete_account"),
  prepareUninstall: () => invokeCommand("prepare_uninstall"),
  getSettings: () => invokeCommand("get_settings"),
  saveSettings: (newSettings) => invokeCommand("save_settings", { newSettings }),
  pickFolder: async () => {
    const shell = await loadShell();
    let chosen: unknown;
    try {
      chosen = await shell.openDialog({ directory: true, multiple: false });
    } catch (error) {
      throw asText(error);
    }
    return typeof chosen === "string" ? chosen : null;
  },
};

// The preview's methods, each waiting for the preview's module first; the
// names are those of the shell's facade, which has every method.
function previewBackend(): Backend {
  const methods: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
  for (const name of Object.keys(shellBackend) as (keyof Backend)[]) {
    methods[name] = async (...args) => {
      const { demoBackend } = await loadPreview();
      return (demoBackend[name] as (...given: unknown[]) => Promise<unknown>)(...args);
    };
  }
  return methods as unknown as Backend;
}

export const backend: Backend = inShell ? shellBackend : previewBackend();

// A folder dropped on a launcher's card. Inside the shell the path comes
// through `onFolderDrop` and this answers null; the preview, whose drops
// carry no path, answers its sample folder for that view.
export async function previewDropFolder(view: string): Promise<string | null> {
  if (inShell) return null;
  const { demoDropFolders } = await loadPreview();
  return demoDropFolders[view] ?? null;
}

const nothingToEnd: Unlisten = () => undefined;

export async function onAppEvent<P>(name: string, handler: (payload: P) => void): Promise<Unlisten> {
  if (!inShell) return nothingToEnd;
  const shell = await loadShell();
  return shell.listen<P>(name, (envelope) => handler(envelope.payload));
}

// Only real drops count, and of several paths only the first.
export async function onFolderDrop(handler: (path: string) => void): Promise<Unlisten> {
  if (!inShell) return nothingToEnd;
  const shell = await loadShell();
  return shell.onDragDropEvent((envelope) => {
    const payload = envelope.payload;
    if (!payload || payload.type !== "drop" || !Array.isArray(payload.paths) || payload.paths.length === 0) return;
    const first = payload.paths[0];
    if (typeof first === "string") handler(first);
  });
}

export const facade = Object.freeze({ backend, inShell, onAppEvent, onFolderDrop });
