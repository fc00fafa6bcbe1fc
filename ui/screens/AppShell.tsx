// The page's root for its whole life: boot, the sign-in gate, the sidebar
// and views, the one running scan, each tool's last result and the
// completion of a clean. Event handlers act on the current scan and view,
// so both are mirrored in refs that change in the same step as the state.
import { useEffect, useRef, useState } from "react";
import { backend, inShell, onAppEvent, onFolderDrop, type Unlisten } from "../backend/facade";
import type {
  AuthStatus,
  CleanMode,
  CleanOutcome,
  CleanScope,
  DuplicateScanResult,
  JunkScanResult,
  LargeFileScanResult,
  Settings,
} from "../backend/types";
import { formatCount } from "../components/CleanConfirmDialog";
import { BrandMark, ToolIcon } from "../components/icons";
import { LauncherCard } from "../components/LauncherCard";
import { uiLog } from "../components/uiLog";
import { UpdateBar, type InstallStatus } from "../components/UpdateBar";
import { checkForUpdate } from "../components/updates";
import { CompletionView } from "./CompletionView";
import { AppUninstallerScreen } from "./AppUninstallerScreen";
import type { CleanProgressState, CleanRunner } from "./cleanFlow";
import { DiskCleanerResults } from "./DiskCleanerResults";
import { DuplicateFinderResults } from "./DuplicateFinderResults";
import { HomeScreen } from "./HomeScreen";
import { LargeFilesResults } from "./LargeFilesResults";
import { StartupItemsScreen } from "./StartupItemsScreen";
import { AccountScreen } from "./AccountScreen";
import { SettingsScreen } from "./SettingsScreen";
import { SignInScreen } from "./SignInScreen";

export type ViewId = "home" | "cleaner" | "duplicates" | "large" | "apps" | "startup" | "account" | "settings";
export type CleanTool = "cleaner" | "duplicates" | "large" | "apps";

export type ScanState =
  | { kind: "none" }
  | { kind: "junk"; percent: number; path: string }
  | { kind: "dup"; label: string }
  | { kind: "large"; label: string };

export interface CompletionState {
  result: CleanOutcome;
  mode: CleanMode;
  tool: CleanTool;
  uninstallFailed: boolean;
}

export const navigation: [ViewId, string][] = [
  ["cleaner", "Disk Cleaner"],
  ["duplicates", "Duplicate Finder"],
  ["large", "Large & Old Files"],
  ["apps", "App Uninstaller"],
  ["startup", "Startup Items"],
  ["account", "Account"],
  ["settings", "Settings"],
];

export const largeMinBytes = 52_428_800;
const updateInterval = 24 * 60 * 60 * 1000;
const updateDelay = 4_000;
const notAText = "Some items could not be removed. Nothing else was changed.";

type ScanTool = "cleaner" | "duplicates" | "large";
const cleanAreas: Record<ScanTool, string> = {
  cleaner: "clean/junk",
  duplicates: "clean/duplicates",
  large: "clean/large-files",
};

// Window tests cannot see into the page; in test builds the root tells the
// program it has mounted and painted its first frame.
let reported = false;
function reportMounted() {
  if (import.meta.env.VITE_BRUMLET_TEST_HOOKS !== "1" || reported) return;
  reported = true;
  requestAnimationFrame(() => {
    fetch("/__mounted", { cache: "no-store" }).catch(() => undefined);
  });
}

const none: ScanState = { kind: "none" };

export function AppShell() {
  const [auth, setAuth] = useState<AuthStatus | null>(null);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [availableVersion, setAvailableVersion] = useState<string | null>(null);
  const [installStatus, setInstallStatus] = useState<InstallStatus>(null);
  const [view, setViewState] = useState<ViewId>("home");
  const [scan, setScanState] = useState<ScanState>(none);
  const [junk, setJunk] = useState<JunkScanResult | null>(null);
  const [duplicates, setDuplicates] = useState<DuplicateScanResult | null>(null);
  const [large, setLarge] = useState<LargeFileScanResult | null>(null);
  const [completion, setCompletion] = useState<CompletionState | null>(null);
  const [dragOver, setDragOver] = useState(false);
  const [cleans, setCleans] = useState<Partial<Record<ScanTool, CleanProgressState>>>({});

  const viewRef = useRef<ViewId>("home");
  const scanRef = useRef<ScanState>(none);
  const setView = (next: ViewId) => {
    viewRef.current = next;
    setViewState(next);
  };
  const setScan = (next: ScanState) => {
    scanRef.current = next;
    setScanState(next);
  };

  const refreshAuth = () => {
    backend.authStatus().then(setAuth, () => undefined);
  };

  const startJunkScan = () => {
    if (scanRef.current.kind !== "none") return;
    setCompletion(null);
    setView("cleaner");
    setScan({ kind: "junk", percent: 0, path: "" });
    backend
      .scanJunk((progress) => setScan({ kind: "junk", percent: progress.percent, path: progress.currentPath }))
      .then(
        (result) => {
          setJunk(result);
          setScan(none);
        },
        // A failed or stopped scan shows nothing: the launcher or the earlier result comes back.
        () => setScan(none),
      );
  };

  const startDuplicateScan = (folder: string) => {
    if (scanRef.current.kind !== "none" || folder === "") return;
    setCompletion(null);
    setView("duplicates");
    setScan({ kind: "dup", label: "Listing files…" });
    backend
      .scanDuplicates(folder, (progress) =>
        setScan({
          kind: "dup",
          label:
            progress.phase === "walking"
              ? `Listing files… ${formatCount(progress.scannedFiles)}`
              : `Comparing ${formatCount(progress.hashedFiles)} / ${formatCount(progress.totalToHash)}`,
        }),
      )
      .then(
        (result) => {
          setDuplicates(result);
          setScan(none);
        },
        () => setScan(none),
      );
  };

  const startLargeScan = (folder: string) => {
    if (scanRef.current.kind !== "none" || folder === "") return;
    setCompletion(null);
    setView("large");
    setScan({ kind: "large", label: "Looking through your files…" });
    backend
      .scanLargeFiles(folder, largeMinBytes, (progress) =>
        setScan({ kind: "large", label: `Looked at ${formatCount(progress.scannedFiles)} files…` }),
      )
      .then(
        (result) => {
          setLarge(result);
          setScan(none);
        },
        () => setScan(none),
      );
  };

  const cancelScan = () => {
    backend.cancelScan().catch(() => undefined);
  };

  const finishClean = (tool: CleanTool, result: CleanOutcome, mode: CleanMode, extra?: { uninstallFailed?: boolean }) => {
    setCompletion({ result, mode, tool, uninstallFailed: extra?.uninstallFailed === true });
    if (tool === "cleaner") setJunk(null);
    if (tool === "duplicates") setDuplicates(null);
    if (tool === "large") setLarge(null);
  };

  // The clean runs here rather than in its screen, so a screen mounted
  // again while its clean runs shows that clean's progress instead of
  // offering the same items a second time. Answers the text to show, or
  // null on success.
  const runClean = (tool: ScanTool): CleanRunner => async (paths, mode, scope: CleanScope) => {
    const track = (progress: CleanProgressState | undefined) =>
      setCleans((current) => ({ ...current, [tool]: progress }));
    track({ done: 0, total: paths.length });
    try {
      const outcome = await backend.cleanFiles(paths, mode, scope, (done, total) => track({ done, total }));
      track(undefined);
      finishClean(tool, outcome, mode);
      return null;
    } catch (error) {
      uiLog.failure(cleanAreas[tool], error);
      track(undefined);
      return typeof error === "string" ? error : notAText;
    }
  };

  const handlers = useRef({ startJunkScan, startDuplicateScan, startLargeScan });
  handlers.current = { startJunkScan, startDuplicateScan, startLargeScan };

  const booted = useRef(false);
  useEffect(() => {
    reportMounted();
    // Strict mode runs effects twice on mount; the boot asks only once.
    if (booted.current) return;
    booted.current = true;
    backend.authStatus().then(setAuth, () => undefined);
    backend.getSettings().then(setSettings, () => undefined);
  }, []);

  useEffect(() => {
    let live = true;
    const stops: Unlisten[] = [];
    const keep = (subscription: Promise<Unlisten>) =>
      subscription.then(
        (stop) => (live ? stops.push(stop) : stop()),
        () => undefined,
      );
    keep(onAppEvent("tray-scan-requested", () => handlers.current.startJunkScan()));
    keep(
      onAppEvent("scheduled-scan", () => {
        setView("cleaner");
      }),
    );
    keep(
      onFolderDrop((path) =>
        viewRef.current === "large" ? handlers.current.startLargeScan(path) : handlers.current.startDuplicateScan(path),
      ),
    );
    return () => {
      live = false;
      for (const stop of stops) stop();
    };
  }, []);

  const autoCheck = settings?.autoCheckUpdates === true;
  useEffect(() => {
    if (!autoCheck) return;
    const check = () => {
      checkForUpdate().then(
        (found) => {
          if (found) setAvailableVersion(found.version);
        },
        () => undefined,
      );
    };
    const first = setTimeout(check, updateDelay);
    const every = setInterval(check, updateInterval);
    window.addEventListener("online", check);
    return () => {
      clearTimeout(first);
      clearInterval(every);
      window.removeEventListener("online", check);
    };
  }, [autoCheck]);

  if (auth === null) {
    return (
      <div className="app boot">
        <BrandMark size={44} />
      </div>
    );
  }
  if (!auth.signedIn) return <SignInScreen onSignedIn={refreshAuth} />;

  const defaultMode: CleanMode = settings?.defaultCleanMode ?? "trash";
  const scanning = scan.kind !== "none";
  const open = (next: ViewId) => {
    setCompletion(null);
    setView(next);
  };

  const pickDuplicateFolder = () => {
    backend.pickFolder().then(
      (chosen) => {
        if (chosen !== null) startDuplicateScan(chosen);
      },
      () => undefined,
    );
  };
  const pickLargeFolder = async () => {
    const home = await backend.defaultScanRoot().catch(() => "");
    const chosen = await backend.pickFolder().catch(() => null);
    startLargeScan(chosen ?? home);
  };
  const dropProps = {
    droppable: true,
    dragOver,
    onDragState: setDragOver,
  };

  const content = () => {
    if (completion) {
      return (
        <CompletionView
          result={completion.result}
          mode={completion.mode}
          tool={completion.tool}
          uninstallFailed={completion.uninstallFailed}
          onHome={() => open("home")}
        />
      );
    }
    switch (view) {
      case "home":
        return <HomeScreen onOpen={setView} />;
      case "apps":
        return (
          <AppUninstallerScreen
            defaultMode={defaultMode}
            onDone={(outcome, mode, extra) => finishClean("apps", outcome, mode, extra)}
          />
        );
      case "startup":
        return <StartupItemsScreen />;
      case "cleaner":
        if (junk && !scanning) {
          return (
            <DiskCleanerResults
              report={junk}
              defaultMode={defaultMode}
              clean={cleans.cleaner}
              onClean={runClean("cleaner")}
              onRescan={startJunkScan}
            />
          );
        }
        return (
          <LauncherCard
            title="Disk Cleaner"
            icon={<ToolIcon view="cleaner" />}
            description={
              <>
                See how much <b>hidden clutter</b> is taking up space on this device.
              </>
            }
            progress={scan.kind === "junk" ? scan.percent : undefined}
            statusLine={scan.kind === "junk" ? scan.path : ""}
            actionLabel="Scan this device"
            onAction={startJunkScan}
            onCancel={cancelScan}
          />
        );
      case "duplicates":
        if (duplicates && !scanning) {
          return (
            <DuplicateFinderResults
              report={duplicates}
              defaultMode={defaultMode}
              clean={cleans.duplicates}
              onClean={runClean("duplicates")}
              onBack={() => setDuplicates(null)}
            />
          );
        }
        return (
          <LauncherCard
            title="Duplicate Finder"
            icon={<ToolIcon view="duplicates" />}
            description={
              <>
                Find <b>duplicate files</b> in a folder. Drop one here or choose it below.
              </>
            }
            progress={scan.kind === "dup" ? "indeterminate" : undefined}
            statusLine={scan.kind === "dup" ? scan.label : ""}
            actionLabel="Choose folder…"
            onAction={pickDuplicateFolder}
            onCancel={cancelScan}
            onDropFolder={() => {
              if (!inShell) startDuplicateScan("/Users/demo/Projects");
            }}
            {...dropProps}
          />
        );
      case "large":
        if (large && !scanning) {
          return (
            <LargeFilesResults
              report={large}
              defaultMode={defaultMode}
              clean={cleans.large}
              onClean={runClean("large")}
              onRescan={() => setLarge(null)}
            />
          );
        }
        return (
          <LauncherCard
            title="Large & Old Files"
            icon={<ToolIcon view="large" />}
            description={
              <>
                Find the <b>biggest files</b> you haven't opened in a while.
              </>
            }
            progress={scan.kind === "large" ? "indeterminate" : undefined}
            statusLine={scan.kind === "large" ? scan.label : ""}
            actionLabel="Choose folder…"
            onAction={() => void pickLargeFolder()}
            onCancel={cancelScan}
            onDropFolder={() => {
              if (!inShell) startLargeScan("/Users/demo");
            }}
            {...dropProps}
          />
        );
      case "account":
        return (
          <AccountScreen
            onSignedOut={() => {
              setView("home");
              refreshAuth();
            }}
          />
        );
      case "settings":
        return <SettingsScreen auth={auth} onSignedOut={refreshAuth} />;
    }
  };

  return (
    <div className="app">
      <div className="titlebar-drag" data-brumlet-drag-region="" />
      <aside className="sidebar">
        <button type="button" className="brand" onClick={() => setView("home")}>
          <BrandMark size={28} />
          <span className="brand-text">
            <span className="brand-name">Brumlet</span>
          </span>
        </button>
        <nav>
          {navigation.map(([id, label]) => (
            <button
              key={id}
              type="button"
              className={view === id ? "nav-item active" : "nav-item"}
              onClick={() => open(id)}
            >
              <ToolIcon view={id} />
              {label}
            </button>
          ))}
        </nav>
        <div className="sidebar-foot">
          {!inShell && <span className="demo-pill">Design preview</span>}
          {auth.email ? <span className="sidebar-email">{auth.email}</span> : null}
        </div>
      </aside>
      <main className="content">
        {availableVersion !== null && (
          <UpdateBar
            version={availableVersion}
            installStatus={installStatus}
            setInstallStatus={setInstallStatus}
            onLater={() => setView("settings")}
            onDismiss={() => setAvailableVersion(null)}
          />
        )}
        {content()}
      </main>
    </div>
  );
}
