// What the three scanning tools' results share: the bar with its title and
// either the clean's progress or the controls, and the confirmation's outcome.
import { useMemo, useRef, useState, type ReactNode } from "react";
import type { CleanMode, CleanScope } from "../backend/types";
import { CleanConfirmDialog } from "../components/CleanConfirmDialog";
import { viewHeading } from "../components/focusKeeper";
import { formatSize } from "../components/format";
import { LiveLine, saidAs } from "../components/live";
import type { Selection } from "./selection";

export interface CleanProgressState {
  done: number;
  total: number;
}

// Runs a clean for a screen; answers the text to show on failure, or null.
// The shell runs it, so the clean outlives the screen that started it.
export type CleanRunner = (paths: string[], mode: CleanMode, scope: CleanScope) => Promise<string | null>;

type ConfirmableState = { selection: Selection; confirming: boolean; error: string | null };

interface CleanConfirmationProps<S extends ConfirmableState> {
  state: S;
  setState: (update: (current: S) => S) => void;
  onClean: CleanRunner;
  scope: CleanScope;
  bytes: number;
  defaultMode: CleanMode;
}

// The clean dialog while the screen asks for it: its answer sends the
// selection to the shell's clean, and an error it reports lands back in the
// screen's state for the bar to show.
function CleanConfirmation<S extends ConfirmableState>({
  state,
  setState,
  onClean,
  scope,
  bytes,
  defaultMode,
}: CleanConfirmationProps<S>) {
  if (!state.confirming) return null;
  const confirm = (mode: CleanMode) => {
    const paths = [...state.selection];
    setState((current) => ({ ...current, confirming: false, error: null }));
    void onClean(paths, mode, scope).then((error) => {
      if (error !== null) setState((current) => ({ ...current, error }));
    });
  };
  return (
    <CleanConfirmDialog
      bytes={bytes}
      count={state.selection.size}
      defaultMode={defaultMode}
      onConfirm={confirm}
      onCancel={() => setState((current) => ({ ...current, confirming: false }))}
    />
  );
}

interface CleanFlowOptions<R> {
  report: R;
  selectedBytes: (report: R, selection: Selection) => number;
  scope: CleanScope;
  defaultMode: CleanMode;
  clean: CleanProgressState | undefined;
  onClean: CleanRunner;
}

// A results screen's state record, which holds the selection, the open
// question and the last clean's error besides the screen's own fields; the
// bar's side of the clean (spread into ResultsBar) and the question itself.
export function useCleanFlow<S extends ConfirmableState, R>(
  initial: S | (() => S),
  { report, selectedBytes, scope, defaultMode, clean, onClean }: CleanFlowOptions<R>,
) {
  const [state, setState] = useState<S>(initial);
  const { selection } = state;
  const bytes = useMemo(() => selectedBytes(report, selection), [selectedBytes, report, selection]);
  // Each new selection is a user's change (the one the screen starts with
  // is turn 0, which says nothing).
  const turns = useRef({ selection, turn: 0 });
  if (turns.current.selection !== selection) turns.current = { selection, turn: turns.current.turn + 1 };
  const bar = {
    clean,
    selectedBytes: bytes,
    selectedCount: selection.size,
    selectionTurn: turns.current.turn,
    error: state.error,
    onClean: () => setState((current) => ({ ...current, confirming: true })),
  };
  const confirmation = (
    <CleanConfirmation
      state={state}
      setState={setState}
      onClean={onClean}
      scope={scope}
      bytes={bytes}
      defaultMode={defaultMode}
    />
  );
  return { state, setState, bar, confirmation };
}

export function progressPercent(progress: CleanProgressState): number {
  if (progress.total <= 0) return 0;
  return Math.min(100, Math.max(0, (progress.done / progress.total) * 100));
}

export function CleanProgressBar({ progress }: { progress: CleanProgressState }) {
  const percent = progressPercent(progress);
  return (
    <div className="results-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(percent)}>
      <div className="progress-track">
        <div className="progress-fill" style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

interface ResultsBarProps {
  title: string;
  clean: CleanProgressState | undefined;
  leading: ReactNode;
  selectedBytes: number;
  selectedCount: number;
  // Counts the user's changes of the selection.
  selectionTurn: number;
  error: string | null;
  onClean: () => void;
}

// The widest text formatSize gives short of thousands of terabytes (M is the
// widest unit): the figure's room, so the controls neither move nor wrap as a
// selection grows or shrinks.
const widestSize = "1024 MB";

// The total the screen starts with is not said; each change is (see saidAs).
const saidTotal = (turn: number, total: ReactNode) => (turn === 0 ? total : saidAs(turn, total));

// While a clean runs the bar shows its progress in place of the controls.
// The selected total and the clean's error stay on the page throughout, out
// of sight while the controls are away, so a screen reader hears each change
// of the selection and each failure; the controls around them stand in the
// bar's row as items of its own (display: contents).
export function ResultsBar({ title, clean, leading, selectedBytes, selectedCount, selectionTurn, error, onClean }: ResultsBarProps) {
  return (
    <div className="results-bar">
      <h1 {...viewHeading}>{title}</h1>
      {clean ? <CleanProgressBar progress={clean} /> : <div className="results-controls">{leading}</div>}
      <span className={clean ? "unseen" : "selected-note"} aria-live="polite" aria-atomic="true">
        {saidTotal(
          selectionTurn,
          <>
            Selected: <b data-widest={widestSize}>{formatSize(selectedBytes)}</b>
          </>,
        )}
      </span>
      {!clean && (
        <div className="results-controls">
          <button type="button" className="btn btn-primary" disabled={selectedCount === 0} onClick={onClean}>
            Clean
          </button>
        </div>
      )}
      <LiveLine role="alert" look="warn-note">
        {clean ? null : error}
      </LiveLine>
    </div>
  );
}
