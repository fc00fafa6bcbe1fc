// What starts at login, with a switch for each entry the user owns. A
// switch that succeeds changes only the listed item's `enabled`: the item
// keeps the id it was listed with, and the command finds the moved entry.
import { useEffect, useMemo, useRef, useState } from "react";
import { backend } from "../backend/facade";
import type { StartupItem, StartupList } from "../backend/types";
import { ToggleSwitch } from "../components/controls";
import {
  ExplanationPanel,
  ExplanationToggle,
  useExplanations,
  type ExplanationLookupRow,
} from "../components/explanations";
import { viewHeading } from "../components/focusKeeper";
import { useMountCall } from "../components/mountCall";
import { describeThrown } from "../components/format";
import "../styles/lists.css";
import "../styles/results.css";

const knownExtensions = /\.(plist|desktop|lnk|url)$/i;

export function startupItemNames(name: string, path: string): string[] {
  const fileName = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  return knownExtensions.test(fileName) ? [name, fileName] : [name];
}

interface ScreenState {
  list: StartupList | null;
  busy: string | null;
  error: string | null;
  done: string | null;
  open: string | null;
}

const initial: ScreenState = { list: null, busy: null, error: null, done: null, open: null };

export function StartupItemsScreen() {
  const [state, setState] = useState<ScreenState>(initial);
  const live = useRef(true);
  const update = (change: (current: ScreenState) => ScreenState) => {
    if (live.current) setState(change);
  };

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  useMountCall(
    () => backend.listStartupItems(),
    (list) => update((current) => ({ ...current, list })),
    (failure: unknown) => update((current) => ({ ...current, error: describeThrown(failure) })),
  );


  const items = state.list?.items ?? [];
  const lookups = useMemo<ExplanationLookupRow[]>(
    () =>
      (state.list?.items ?? []).map((item) => ({
        key: item.id,
        context: "startup",
        names: startupItemNames(item.name, item.path),
        path: item.path,
      })),
    [state.list],
  );
  const explanations = useExplanations(lookups);

  const switchItem = (item: StartupItem, enabled: boolean) => {
    const id = item.id;
    update((current) => ({ ...current, busy: id, error: null, done: null }));
    backend.setStartupEnabled(id, enabled).then(
      () =>
        update((current) => {
          const listed = current.list?.items.find((candidate) => candidate.id === id);
          const name = listed ? listed.name : "That item";
          const done = enabled
            ? `${name} will start at login again.`
            : `${name} will no longer start at login. It is still installed.`;
          const list = current.list && {
            ...current.list,
            items: current.list.items.map((candidate) => (candidate.id === id ? { ...candidate, enabled } : candidate)),
          };
          return { ...current, list, done, busy: null };
        }),
      (failure: unknown) => update((current) => ({ ...current, error: describeThrown(failure), busy: null })),
    );
  };

  if (state.list === null) {
    return (
      <section className="narrow">
        <div className="empty-state">{state.error ?? "Checking what starts at login…"}</div>
      </section>
    );
  }

  const running = items.filter((item) => item.enabled && !item.protected).length;
  return (
    <section className="startup-screen">
      <div className="results-bar">
        <h1 {...viewHeading}>Startup Items</h1>
        <span className="selected-note">
          <b>{running}</b> running at login
        </span>
      </div>
      {state.done !== null && (
        <p className="done-note" role="status">
          {state.done}
        </p>
      )}
      {state.error !== null && (
        <p className="warn-note" role="alert">
          {state.error}
        </p>
      )}
      <p className="dup-summary">
        Turning something off here does not delete it. Brumlet moves it aside and can put it straight back whenever you
        want.
      </p>
      {items.length === 0 && <div className="empty-state">Nothing is set to launch at login.</div>}
      <div className="startup-list">
        {items.map((item) => {
          const explanation = explanations.get(item.id);
          const shown = item.command !== "" ? item.command : item.path;
          const isOpen = state.open === item.id;
          return (
            <div key={item.id}>
              <div className="startup-row">
                <div className="startup-main">
                  <div>
                    <span className="startup-name">{item.name}</span>
                    {explanation && (
                      <ExplanationToggle
                        open={isOpen}
                        name={item.name}
                        onToggle={() => update((current) => ({ ...current, open: isOpen ? null : item.id }))}
                      />
                    )}
                  </div>
                  <span className="startup-command" title={shown}>
                    {shown}
                  </span>
                </div>
                <span className="startup-source">{item.source}</span>
                <span className="startup-control">
                  {item.protected ? (
                    <span className="app-protected" title="Managed by the system">
                      System
                    </span>
                  ) : (
                    <ToggleSwitch
                      on={item.enabled}
                      busy={state.busy === item.id}
                      label={`${item.enabled ? "Disable" : "Enable"} ${item.name}`}
                      onChange={(next) => switchItem(item, next)}
                    />
                  )}
                </span>
              </div>
              {explanation && isOpen && <ExplanationPanel explanation={explanation} />}
            </div>
          );
        })}
      </div>
    </section>
  );
}
