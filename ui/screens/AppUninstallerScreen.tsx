// Installed applications with what they leave behind, removed one at a time
// by the app's own uninstaller, an administrator removal, or a fenced clean
// of the app and its leftovers. Each mount lists afresh.
import { useEffect, useMemo, useRef, useState } from "react";
import { backend } from "../backend/facade";
import type { AppList, CleanMode, CleanOutcome, InstalledApp } from "../backend/types";
import { CleanConfirmDialog } from "../components/CleanConfirmDialog";
import {
  ExplanationPanel,
  ExplanationToggle,
  useExplanations,
  type ExplanationLookupRow,
} from "../components/explanations";
import { viewHeading } from "../components/focusKeeper";
import { useMountCall } from "../components/mountCall";
import { describeThrown, formatAge, formatSize } from "../components/format";
import "../styles/lists.css";
import "../styles/results.css";

export type AppSort = "size" | "unused";

export interface RemovalExtra {
  uninstallFailed: boolean;
}

interface AppUninstallerProps {
  defaultMode: CleanMode;
  onDone: (outcome: CleanOutcome, mode: CleanMode, extra?: RemovalExtra) => void;
}

interface ScreenState {
  list: AppList | null;
  error: string | null;
  sort: AppSort;
  expanded: string | null;
  pending: InstalledApp | null;
  progress: { done: number; total: number } | null;
  open: string | null;
}

const initial: ScreenState = {
  list: null,
  error: null,
  sort: "size",
  expanded: null,
  pending: null,
  progress: null,
  open: null,
};

// Stable, on a copy: equal keys keep the engine's order.
export function sortApps(apps: InstalledApp[], sort: AppSort): InstalledApp[] {
  const key =
    sort === "size"
      ? (app: InstalledApp) => app.appBytes + app.leftoverBytes
      : (app: InstalledApp) => app.modifiedDaysAgo ?? 0;
  return [...apps].sort((a, b) => key(b) - key(a));
}

export function appLookupRows(apps: InstalledApp[]): ExplanationLookupRow[] {
  return apps.flatMap((app) => [
    { key: `app:${app.id}`, context: "app", names: [app.id, app.name], path: app.path },
    ...app.leftovers.map((left) => ({
      key: `left:${left.path}`,
      context: "leftover",
      names: [left.name],
      path: left.path,
    })),
  ]);
}

const items = (count: number) => `${count} leftover item${count === 1 ? "" : "s"}`;

export function removalSubtitle(app: InstalledApp): string {
  const count = app.leftovers.length;
  if (app.uninstallCommand) return "This will launch the application's own uninstaller.";
  if (app.protection === "admin") {
    return `This app was installed with administrator rights, so macOS will ask for your password. The application and ${items(count)} will be removed.`;
  }
  return `The application and ${items(count)} will be removed.`;
}

export function AppUninstallerScreen({ defaultMode, onDone }: AppUninstallerProps) {
  const [state, setState] = useState<ScreenState>(initial);
  const live = useRef(true);
  const update = (change: (current: ScreenState) => ScreenState) => {
    if (live.current) setState(change);
  };
  const fail = (failure: unknown) => update((current) => ({ ...current, error: describeThrown(failure) }));

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  useMountCall(
    () => backend.listApps(),
    (list) => update((current) => ({ ...current, list })),
    fail,
  );


  const lookups = useMemo(() => (state.list ? appLookupRows(state.list.apps) : []), [state.list]);
  const explanations = useExplanations(lookups);

  const setProgress = (progress: ScreenState["progress"]) => update((current) => ({ ...current, progress }));
  const dropApp = (id: string) =>
    update((current) => ({
      ...current,
      list: current.list && { ...current.list, apps: current.list.apps.filter((app) => app.id !== id) },
    }));

  const removeByAdmin = async (app: InstalledApp, mode: CleanMode) => {
    setProgress({ done: 0, total: app.leftovers.length + 1 });
    try {
      const reply = await backend.removeAppAdmin(app.path, app.name, mode);
      if (reply.cancelled) return;
      let outcome: CleanOutcome = {
        freedBytes: app.appBytes,
        deletedCount: 1,
        failedCount: 0,
        skippedCount: 0,
        failures: { denied: 0, outsideFence: 0, other: 0, osErrors: [] },
        failedPaths: [],
      };
      if (app.leftovers.length > 0) {
        const cleaned = await backend.cleanFiles(
          app.leftovers.map((left) => left.path),
          mode,
          "apps",
          (done, total) => setProgress({ done: done + 1, total: total + 1 }),
        );
        outcome = { ...cleaned, freedBytes: cleaned.freedBytes + app.appBytes, deletedCount: cleaned.deletedCount + 1 };
      }
      dropApp(app.id);
      onDone(outcome, mode);
    } catch (failure) {
      fail(failure);
    } finally {
      setProgress(null);
    }
  };

  const removeDirectly = async (app: InstalledApp, mode: CleanMode) => {
    const paths = [app.path, ...app.leftovers.map((left) => left.path)];
    setProgress({ done: 0, total: paths.length });
    try {
      const outcome = await backend.cleanFiles(paths, mode, "apps", (done, total) => setProgress({ done, total }));
      const uninstallFailed = outcome.failedPaths.includes(app.path);
      if (!uninstallFailed) dropApp(app.id);
      onDone(outcome, mode, { uninstallFailed });
    } catch (failure) {
      fail(failure);
    } finally {
      setProgress(null);
    }
  };

  const confirm = (app: InstalledApp, mode: CleanMode) => {
    update((current) => ({ ...current, pending: null }));
    if (app.uninstallCommand) {
      backend.runUninstaller(app.uninstallCommand).catch(fail);
    } else if (app.protection === "admin") {
      void removeByAdmin(app, mode);
    } else {
      void removeDirectly(app, mode);
    }
  };

  if (state.error !== null) return <div className="empty-state">{state.error}</div>;
  if (state.list === null) return <div className="empty-state">Looking at your applications…</div>;
  if (!state.list.supported) {
    return (
      <section className="apps-screen">
        <div className="results-bar">
          <h1 {...viewHeading}>App Uninstaller</h1>
        </div>
        <div className="empty-state">{state.list.note}</div>
      </section>
    );
  }

  const { progress, pending, expanded, open } = state;
  const toggleOpen = (key: string) => update((current) => ({ ...current, open: current.open === key ? null : key }));
  const apps = sortApps(state.list.apps, state.sort);
  const chip = (sort: AppSort, label: string) => (
    <button
      type="button"
      className={state.sort === sort ? "chip active" : "chip"}
      aria-pressed={state.sort === sort}
      onClick={() => update((current) => ({ ...current, sort }))}
    >
      {label}
    </button>
  );

  return (
    <section className="apps-screen">
      <div className="results-bar">
        <h1 {...viewHeading}>App Uninstaller</h1>
        {progress ? (
          <div className="progress-box">
            <div className="progress-track">
              <div
                className="progress-fill"
                style={{ width: `${progress.total > 0 ? (progress.done / progress.total) * 100 : 0}%` }}
              />
            </div>
          </div>
        ) : (
          <>
            {chip("size", "Biggest")}
            {chip("unused", "Least used")}
          </>
        )}
      </div>
      <p className="dup-summary">
        {state.list.apps.length} applications. Removing one also clears the caches, preferences and support files it
        leaves behind.
      </p>
      <div className="app-list">
        {apps.map((app) => {
          const appKey = `app:${app.id}`;
          const explanation = explanations.get(appKey);
          const isExpanded = expanded === app.id;
          return (
            <div key={app.id} className="app-row">
              <div className="app-head">
                <div className="app-main">
                  <div>
                    <span className="app-name">{app.name}</span>
                    {explanation && (
                      <ExplanationToggle open={open === appKey} name={app.name} onToggle={() => toggleOpen(appKey)} />
                    )}
                  </div>
                  <span className="app-meta">
                    Version {app.version}
                    {app.modifiedDaysAgo !== null && ` · last updated ${formatAge(app.modifiedDaysAgo)}`}
                  </span>
                </div>
                <div className="app-sizes">
                  <span className="app-size">{formatSize(app.appBytes + app.leftoverBytes)}</span>
                  {app.leftoverBytes > 0 && (
                    <button
                      type="button"
                      className="app-leftover"
                      aria-expanded={isExpanded}
                      onClick={() => update((current) => ({ ...current, expanded: isExpanded ? null : app.id }))}
                    >
                      {isExpanded ? "Hide" : "Show"} {formatSize(app.leftoverBytes)} of leftovers
                    </button>
                  )}
                </div>
                {app.removable ? (
                  <button
                    type="button"
                    className="btn btn-secondary"
                    onClick={() => update((current) => ({ ...current, pending: app }))}
                  >
                    Remove
                  </button>
                ) : app.protection === "admin" ? (
                  <button
                    type="button"
                    className="btn btn-secondary"
                    title="Installed with administrator rights. macOS will ask for your password."
                    onClick={() => update((current) => ({ ...current, pending: app }))}
                  >
                    Remove…
                  </button>
                ) : (
                  <span className="app-protected" title="Part of the operating system">
                    Protected
                  </span>
                )}
              </div>
              {explanation && open === appKey && <ExplanationPanel explanation={explanation} />}
              {isExpanded && (
                <div className="app-leftovers">
                  {app.leftovers.map((left) => {
                    const leftKey = `left:${left.path}`;
                    const leftExplanation = explanations.get(leftKey);
                    return (
                      <div key={left.path}>
                        <div className="entry-row" title={left.path}>
                          <span className="entry-name">{left.path}</span>
                          {leftExplanation && (
                            <ExplanationToggle
                              open={open === leftKey}
                              name={left.name}
                              onToggle={() => toggleOpen(leftKey)}
                            />
                          )}
                          <span className="entry-size">{formatSize(left.bytes)}</span>
                        </div>
                        {leftExplanation && open === leftKey && <ExplanationPanel explanation={leftExplanation} />}
                      </div>
                    );
                  })}
                </div>
              )}
            </div>
          );
        })}
      </div>
      {pending && (
        <CleanConfirmDialog
          title={`Remove ${pending.name}?`}
          subtitle={removalSubtitle(pending)}
          bytes={pending.appBytes + pending.leftoverBytes}
          count={1 + pending.leftovers.length}
          defaultMode={defaultMode}
          hideModes={Boolean(pending.uninstallCommand)}
          onConfirm={(mode) => confirm(pending, mode)}
          onCancel={() => update((current) => ({ ...current, pending: null }))}
        />
      )}
    </section>
  );
}
