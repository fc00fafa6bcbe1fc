// The page's root for its whole life: boot, the sign-in gate, the sidebar
// and views, the one running scan, each tool's last result and the
// completion of a clean. Event handlers act on the current scan and view,
// so both are mirrored in refs that change in the same step as the state.
import { useEffect, useRef, useState } from "react";
import { backend, inShell, onAppEvent, onFolderDrop, previewDropFolder, type Unlisten } from "../backend/facade";
import type { AuthStatus, CleanMode, CleanOutcome, CleanScope, Settings } from "../backend/types";
import { keepFocusOnPage } from "../components/focusKeeper";
import { BrandMark, ToolIcon } from "../components/icons";
import { LauncherCard } from "../components/LauncherCard";
import { uiLog } from "../components/uiLog";
import { UpdateBar, type InstallStatus } from "../components/UpdateBar";
import { checkForUpdate } from "../components/updates";
import { CompletionView } from "./CompletionView";
import { AppUninstallerScreen } from "./AppUninstallerScreen";
import type { CleanProgressState, CleanRunner } from "./cleanFlow";
import { HomeScreen } from "./HomeScreen";
import { launcherProgress, scanTools, type ScanResults, type ScanState } from "./scanTools";
import { StartupItemsScreen } from "./StartupItemsScreen";
import { AccountScreen } from "./AccountScreen";
import { SettingsScreen } from "./SettingsScreen";
import { SignInScreen } from "./SignInScreen";
import type { CleanTool, ScanView, ViewId } from "./views";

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

const updateInterval = 24 * 60 * 60 * 1000;
const updateDelay = 4_000;
const notAText = "Some items could not be removed. Nothing else was changed.";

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
  const [results, setResults] = useState<Partial<ScanResults>>({});
  const [completion, setCompletion] = useState<CompletionState | null>(null);
  const [dragOver, setDragOver] = useState(false);
  const [cleans, setCleans] = useState<Partial<Record<ScanView, CleanProgressState>>>({});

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

  // The one scan starter of the three tools; a folder tool needs a folder.
  const startScan = <V extends ScanView>(tool: V, folder = "") => {
    const described = scanTools[tool];
    if (scanRef.current.kind !== "none" || (described.chooseFolder && folder === "")) return;
    setCompletion(null);
    setView(tool);
    setScan(described.first);
    described.scan(folder, setScan).then(
      // The engine stops every scan asked for before a Stop, so a reply
      // after one is a scan that had already finished: it is shown.
      (result) => {
        setResults((current) => ({ ...current, [tool]: result }));
        setScan(none);
      },
      // A failed or stopped scan shows nothing: the launcher or the earlier result comes back.
      () => setScan(none),
    );
  };

  const forgetResult = (tool: ScanView) => setResults((current) => ({ ...current, [tool]: undefined }));

  const cancelScan = () => {
    backend.cancelScan().catch(() => undefined);
  };

  const finishClean = (tool: CleanTool, result: CleanOutcome, mode: CleanMode, extra?: { uninstallFailed?: boolean }) => {
    setCompletion({ result, mode, tool, uninstallFailed: extra?.uninstallFailed === true });
    if (tool !== "apps") forgetResult(tool);
  };

  // The clean runs here rather than in its screen, so a screen mounted
  // again while its clean runs shows that clean's progress instead of
  // offering the same items a second time. Answers the text to show, or
  // null on success.
  const runClean = (tool: ScanView): CleanRunner => async (paths, mode, scope: CleanScope) => {
    const track = (progress: CleanProgressState | undefined) =>
      setCleans((current) => ({ ...current, [tool]: progress }));
    track({ done: 0, total: paths.length });
    try {
      const outcome = await backend.cleanFiles(paths, mode, scope, (done, total) => track({ done, total }));
      track(undefined);
      finishClean(tool, outcome, mode);
      return null;
    } catch (error) {
      uiLog.failure(scanTools[tool].cleanArea, error);
      track(undefined);
      return typeof error === "string" ? error : notAText;
    }
  };

  const handlers = useRef({ startScan });
  handlers.current = { startScan };

  useEffect(keepFocusOnPage, []);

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
    keep(onAppEvent("tray-scan-requested", () => handlers.current.startScan("cleaner")));
    keep(
      onAppEvent("scheduled-scan", () => {
        setView("cleaner");
      }),
    );
    keep(
      onFolderDrop((path) => handlers.current.startScan(viewRef.current === "large" ? "large" : "duplicates", path)),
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

  // The launcher's action: a folder tool asks for its folder first; a start
  // while a scan runs is then ignored like any other.
  const launch = (tool: ScanView) => {
    const choose = scanTools[tool].chooseFolder;
    if (!choose) return startScan(tool);
    void choose().then((folder) => {
      if (folder !== null) startScan(tool, folder);
    });
  };
  // Inside the shell a drop's path arrives through the folder-drop
  // subscription; only the design preview answers a folder for the card.
  const dropOnCard = (tool: ScanView) => {
    previewDropFolder(tool).then(
      (folder) => {
        if (folder !== null) handlers.current.startScan(tool, folder);
      },
      () => undefined,
    );
  };

  const scanScreen = <V extends ScanView>(tool: V) => {
    const described = scanTools[tool];
    const report = results[tool];
    if (report && !scanning) {
      return described.results(report, {
        defaultMode,
        clean: cleans[tool],
        onClean: runClean(tool),
        rescan: () => startScan(tool),
        forget: () => forgetResult(tool),
      });
    }
    const dropProps = described.chooseFolder
      ? { droppable: true, dragOver, onDragState: setDragOver, onDropFolder: () => dropOnCard(tool) }
      : {};
    return (
      <LauncherCard
        title={described.title}
        icon={<ToolIcon view={tool} />}
        description={described.description}
        {...launcherProgress(scan, described.kind)}
        actionLabel={described.actionLabel}
        onAction={() => launch(tool)}
        onCancel={cancelScan}
        {...dropProps}
      />
    );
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
      case "duplicates":
      case "large":
        return scanScreen(view);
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
        <button
          type="button"
          className="brand"
          aria-current={view === "home" ? "page" : undefined}
          onClick={() => setView("home")}
        >
          <BrandMark size={28} decorative />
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
              aria-current={view === id ? "page" : undefined}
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
