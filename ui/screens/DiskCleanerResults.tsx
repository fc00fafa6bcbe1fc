// The Disk Cleaner's results: a ring of what was found and the categories,
// each selectable whole or entry by entry.
import { memo, useCallback, useId, useMemo, type KeyboardEvent } from "react";
import type { CleanMode, JunkCategory, JunkScanResult } from "../backend/types";
import { TriStateCheckbox, type TriState } from "../components/controls";
import {
  ExplanationPanel,
  ExplanationSlot,
  ExplanationToggle,
  useExplanations,
  type ExplanationLookupRow,
  type ExplanationMap,
} from "../components/explanations";
import { categoryColour, formatCount, formatSize } from "../components/format";
import { RingChart } from "../components/rings";
import { ResultsBar, useCleanFlow, type CleanProgressState, type CleanRunner } from "./cleanFlow";
import {
  categoryState,
  initialJunkSelection,
  junkCategoryContext,
  junkSelectedBytes,
  lastComponent,
  shownEntries,
  toggleCategory,
  togglePath,
  type Selection,
} from "./selection";
import "../styles/results.css";

interface Props {
  report: JunkScanResult;
  defaultMode: CleanMode;
  clean: CleanProgressState | undefined;
  onClean: CleanRunner;
  onRescan: () => void;
}

interface State {
  selection: Selection;
  expanded: ReadonlySet<string>;
  confirming: boolean;
  error: string | null;
  openExplanation: string | null;
}

export function explanationRowsOf(report: JunkScanResult): ExplanationLookupRow[] {
  return report.categories.flatMap((category) =>
    category.entries.slice(0, shownEntries).map((entry) => ({
      key: entry.path,
      context: junkCategoryContext(category.id),
      names: [entry.name, lastComponent(entry.path)],
      path: entry.path,
    })),
  );
}

export const lockedText = (count: number) => `⚠ ${count} ${count === 1 ? "file" : "files"} cannot be deleted`;

export function entrySizeText(entry: { isDir: boolean; files: number; bytes: number }): string {
  return entry.isDir ? `${formatCount(entry.files)} files · ${formatSize(entry.bytes)}` : formatSize(entry.bytes);
}

export function DiskCleanerResults({ report, defaultMode, clean, onClean, onRescan }: Props) {
  const { state, setState, bar, confirmation } = useCleanFlow<State, JunkScanResult>(
    () => ({
      selection: initialJunkSelection(report),
      expanded: new Set(),
      confirming: false,
      error: null,
      openExplanation: null,
    }),
    { report, selectedBytes: junkSelectedBytes, scope: "junk", defaultMode, clean, onClean },
  );
  const rows = useMemo(() => explanationRowsOf(report), [report]);
  const explanations = useExplanations(rows);

  const { selection } = state;
  const states = useMemo(
    () => report.categories.map((category) => categoryState(category, selection)),
    [report, selection],
  );

  const onToggleCategory = useCallback((category: JunkCategory) => {
    setState((current) => ({ ...current, selection: toggleCategory(category, current.selection) }));
  }, []);
  const onToggleEntry = useCallback((path: string) => {
    setState((current) => ({ ...current, selection: togglePath(current.selection, path) }));
  }, []);
  const onToggleExpanded = useCallback((id: string) => {
    setState((current) => ({ ...current, expanded: togglePath(current.expanded, id) }));
  }, []);
  const onToggleExplanation = useCallback((path: string) => {
    setState((current) => ({ ...current, openExplanation: current.openExplanation === path ? null : path }));
  }, []);

  return (
    <section className="results junk-results">
      <ResultsBar
        title="Disk Cleaner"
        leading={
          <button type="button" className="btn btn-ghost" onClick={onRescan}>
            Scan again
          </button>
        }
        {...bar}
      />
      <div className="results-body">
        <div className="ring-panel">
          <RingChart categories={report.categories} centerTitle={formatSize(report.totalBytes)} centerSub="found" />
          <p className="ring-total">
            Total unnecessary files found: <b>{formatSize(report.totalBytes)}</b>
          </p>
        </div>
        <div className="cat-list">
          {report.categories.map((category, position) => {
            const expanded = state.expanded.has(category.id);
            return (
              <CategoryRow
                key={category.id}
                category={category}
                position={position}
                state={states[position]}
                expanded={expanded}
                // A collapsed row needs neither, so it skips rendering when they change.
                selection={expanded ? selection : null}
                openExplanation={expanded ? state.openExplanation : null}
                explanations={explanations}
                onToggleCategory={onToggleCategory}
                onToggleEntry={onToggleEntry}
                onToggleExpanded={onToggleExpanded}
                onToggleExplanation={onToggleExplanation}
              />
            );
          })}
        </div>
      </div>
      {confirmation}
    </section>
  );
}

interface CategoryRowProps {
  category: JunkCategory;
  position: number;
  state: TriState;
  expanded: boolean;
  selection: Selection | null;
  openExplanation: string | null;
  explanations: ExplanationMap;
  onToggleCategory: (category: JunkCategory) => void;
  onToggleEntry: (path: string) => void;
  onToggleExpanded: (id: string) => void;
  onToggleExplanation: (path: string) => void;
}

const CategoryRow = memo(function CategoryRow({
  category,
  position,
  state,
  expanded,
  selection,
  openExplanation,
  explanations,
  onToggleCategory,
  onToggleEntry,
  onToggleExpanded,
  onToggleExplanation,
}: CategoryRowProps) {
  const hidden = category.entries.length - shownEntries;
  const entriesId = useId();
  // The head opens on a click anywhere; from the keyboard its chevron is the
  // control. The box beside it takes its own keys.
  const onChevronKey = (event: KeyboardEvent) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    if (!event.repeat) onToggleExpanded(category.id);
  };
  return (
    <div className="cat-row">
      <div className="cat-head" onClick={() => onToggleExpanded(category.id)}>
        <span
          className={expanded ? "chev open" : "chev"}
          role="button"
          tabIndex={0}
          aria-expanded={expanded}
          aria-controls={entriesId}
          aria-label={`${expanded ? "Hide" : "Show"} entries of ${category.name}`}
          onKeyDown={onChevronKey}
        >
          ▶
        </span>
        <TriStateCheckbox state={state} label={`Select ${category.name}`} onToggle={() => onToggleCategory(category)} />
        <span className="cat-dot" style={{ background: categoryColour(position) }} />
        <span className="cat-title">
          <span className="cat-name">{category.name}</span>
          {category.lockedCount > 0 && <span className="cat-locked">{lockedText(category.lockedCount)}</span>}
        </span>
        <span className="cat-size">{formatSize(category.totalBytes)}</span>
      </div>
      {expanded && typeof category.note === "string" && category.note !== "" && (
        <p className="cat-note">{category.note}</p>
      )}
      {expanded && selection && (
        <div className="cat-entries" id={entriesId}>
          {category.entries.length === 0 && <p className="entry-more">Nothing found in this category.</p>}
          {category.entries.slice(0, shownEntries).map((entry) => {
            const explanation = explanations.get(entry.path);
            const open = openExplanation === entry.path;
            return (
              <div key={entry.path}>
                <div className="entry-row" title={entry.path}>
                  <TriStateCheckbox
                    state={selection.has(entry.path) ? "on" : "off"}
                    label={`Select ${entry.name}`}
                    onToggle={() => onToggleEntry(entry.path)}
                  />
                  <span className="entry-name">{entry.name}</span>
                  {explanation && (
                    <ExplanationSlot>
                      <ExplanationToggle open={open} name={entry.name} onToggle={() => onToggleExplanation(entry.path)} />
                    </ExplanationSlot>
                  )}
                  <span className="entry-size">{entrySizeText(entry)}</span>
                </div>
                {explanation && open && <ExplanationPanel explanation={explanation} />}
              </div>
            );
          })}
          {hidden > 0 && (
            <p className="entry-more">…and {formatCount(hidden)} more (still included when the category is selected)</p>
          )}
        </div>
      )}
    </div>
  );
});
