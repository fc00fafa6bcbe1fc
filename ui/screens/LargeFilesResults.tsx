// Large & Old Files results: the biggest files of a folder, narrowed by
// age and kind.
import { useLayoutEffect, useMemo, useRef, type RefObject } from "react";
import type { CleanMode, LargeFileScanResult } from "../backend/types";
import { TriStateCheckbox } from "../components/controls";
import {
  ExplanationPanel,
  ExplanationSlot,
  ExplanationToggle,
  useExplanations,
  type ExplanationLookupRow,
} from "../components/explanations";
import { FolderEnd } from "../components/folderEnd";
import { formatAge, formatCount, formatSize } from "../components/format";
import { ResultsBar, useCleanFlow, type CleanProgressState, type CleanRunner } from "./cleanFlow";
import { largeSelectedBytes, passesFilter, togglePath, type LargeFilter, type Selection } from "./selection";
import "../styles/results.css";

interface Props {
  report: LargeFileScanResult;
  defaultMode: CleanMode;
  clean: CleanProgressState | undefined;
  onClean: CleanRunner;
  onRescan: () => void;
}

interface State {
  selection: Selection;
  filter: LargeFilter;
  confirming: boolean;
  error: string | null;
  openExplanation: string | null;
}

export function chipsOf(report: LargeFileScanResult): [LargeFilter, string][] {
  return [
    ["all", `All (${report.files.length})`],
    ["old", "Untouched 6+ months"],
    ["video", "Video"],
    ["archive", "Archives & images"],
  ];
}

const selectedBytesOf = (report: LargeFileScanResult, selection: Selection) => largeSelectedBytes(report.files, selection);

// Gives each cell under `table` that matches `selector` its own text as its
// tooltip while the text is cut, and none while it fits, so that the row's
// tooltip (the whole path) shows there. Checked again whenever a cell's
// width changes: the window resized, the columns laid out anew.
function useTitleWhileCut(table: RefObject<HTMLElement>, selector: string, shown: unknown) {
  useLayoutEffect(() => {
    const cells = Array.from(table.current?.querySelectorAll<HTMLElement>(selector) ?? []);
    const mark = () => {
      for (const cell of cells) {
        if (cell.scrollWidth > cell.clientWidth) cell.title = cell.textContent ?? "";
        else cell.removeAttribute("title");
      }
    };
    mark();
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(mark);
    for (const cell of cells) watch.observe(cell);
    return () => watch.disconnect();
  }, [table, selector, shown]);
}

export function LargeFilesResults({ report, defaultMode, clean, onClean, onRescan }: Props) {
  const { state, setState, bar, confirmation } = useCleanFlow<State, LargeFileScanResult>(
    {
      selection: new Set(),
      filter: "all",
      confirming: false,
      error: null,
      openExplanation: null,
    },
    { report, selectedBytes: selectedBytesOf, scope: "largeFiles", defaultMode, clean, onClean },
  );
  // No path is sent: a file is explained by its name and extension only.
  const rows = useMemo<ExplanationLookupRow[]>(
    () => report.files.map((file) => ({ key: file.path, context: "file", names: [file.name], path: "" })),
    [report],
  );
  const explanations = useExplanations(rows);
  const { selection, filter } = state;
  const shown = useMemo(() => report.files.filter((file) => passesFilter(file, filter)), [report, filter]);
  const table = useRef<HTMLDivElement>(null);
  useTitleWhileCut(table, ".file-kind", shown);

  return (
    <section className="results large-results">
      <ResultsBar
        title="Large & Old Files"
        leading={
          <button type="button" className="btn btn-ghost" onClick={onRescan}>
            Scan another folder
          </button>
        }
        {...bar}
      />
      <p className="dup-summary">
        Looked at <b>{formatCount(report.scannedFiles)}</b> files in <b>{report.root}</b>. The {report.files.length}{" "}
        biggest add up to <b>{formatSize(report.totalBytes)}</b>.
      </p>
      <div className="filter-row">
        {chipsOf(report).map(([id, label]) => (
          <button
            key={id}
            type="button"
            className={filter === id ? "chip active" : "chip"}
            aria-pressed={filter === id}
            onClick={() => setState((current) => ({ ...current, filter: id }))}
          >
            {label}
          </button>
        ))}
        <span className="spacer" />
        <button
          type="button"
          className="btn btn-ghost"
          onClick={() => setState((current) => ({ ...current, selection: new Set(shown.map((file) => file.path)) }))}
        >
          Select all shown
        </button>
      </div>
      {shown.length === 0 ? (
        <p className="empty-state">Nothing matches that filter.</p>
      ) : (
        <div className="file-table" ref={table}>
          {shown.map((file) => {
            const explanation = explanations.get(file.path);
            const open = state.openExplanation === file.path;
            return (
              <div key={file.path}>
                <div className="file-row" title={file.path}>
                  <TriStateCheckbox
                    state={selection.has(file.path) ? "on" : "off"}
                    label={`Select ${file.name}`}
                    onToggle={() => setState((current) => ({ ...current, selection: togglePath(current.selection, file.path) }))}
                  />
                  <div className="file-main">
                    <span className="file-name">{file.name}</span>
                    <FolderEnd className="file-path" path={file.path} />
                  </div>
                  <ExplanationSlot>
                    {explanation && (
                      <ExplanationToggle
                        open={open}
                        name={file.name}
                        onToggle={() =>
                          setState((current) => ({
                            ...current,
                            openExplanation: current.openExplanation === file.path ? null : file.path,
                          }))
                        }
                      />
                    )}
                  </ExplanationSlot>
                  <span className="file-kind">{file.kind}</span>
                  <span className="file-age">{formatAge(file.modifiedDaysAgo)}</span>
                  <span className="file-size">{formatSize(file.bytes)}</span>
                </div>
                {explanation && open && <ExplanationPanel explanation={explanation} />}
              </div>
            );
          })}
        </div>
      )}
      {/* Files the filter hides are cleaned too. */}
      {confirmation}
    </section>
  );
}
