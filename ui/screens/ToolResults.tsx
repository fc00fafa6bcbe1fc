// The results of the three scanning tools as a plain selectable list: enough
// to review, confirm and clean. The full results screens replace these.
import { useMemo, useState } from "react";
import type {
  CleanMode,
  CleanScope,
  DuplicateScanResult,
  JunkScanResult,
  LargeFileScanResult,
} from "../backend/types";
import { CleanConfirmDialog, formatCount } from "../components/CleanConfirmDialog";
import {
  ExplanationPanel,
  ExplanationToggle,
  useExplanations,
  type ExplanationLookupRow,
} from "../components/explanations";
import { fileNameOf, formatSize } from "../components/format";
import { TriStateCheckbox } from "../components/controls";

export interface CleanProgressState {
  done: number;
  total: number;
}

// Runs a clean for a screen; answers the text to show on failure, or null.
export type CleanRunner = (paths: string[], mode: CleanMode, scope: CleanScope) => Promise<string | null>;

interface Item {
  path: string;
  name: string;
  bytes: number;
  lookup?: ExplanationLookupRow;
}

interface ResultsListProps {
  heading: string;
  summary: string;
  items: Item[];
  scope: CleanScope;
  defaultMode: CleanMode;
  clean: CleanProgressState | undefined;
  onClean: CleanRunner;
  again: { label: string; onClick: () => void };
}

function ResultsList({ heading, summary, items, scope, defaultMode, clean, onClean, again }: ResultsListProps) {
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [openKey, setOpenKey] = useState<string | null>(null);
  const lookups = useMemo(() => items.flatMap((item) => (item.lookup ? [item.lookup] : [])), [items]);
  const explanations = useExplanations(lookups);

  const chosen = items.filter((item) => selected.has(item.path));
  const bytes = chosen.reduce((sum, item) => sum + item.bytes, 0);
  const all = items.length > 0 && chosen.length === items.length;
  const running = clean !== undefined;
  const toggle = (path: string) =>
    setSelected((current) => {
      const next = new Set(current);
      if (!next.delete(path)) next.add(path);
      return next;
    });

  const confirm = async (mode: CleanMode) => {
    setConfirming(false);
    setError(null);
    const failure = await onClean(
      chosen.map((item) => item.path),
      mode,
      scope,
    );
    setError(failure);
  };

  return (
    <section className="results">
      <div className="results-bar">
        <div>
          <h2>{heading}</h2>
          <span className="results-summary">{summary}</span>
        </div>
        <span className="spacer" />
        <button type="button" className="btn btn-ghost" onClick={again.onClick} disabled={running}>
          {again.label}
        </button>
      </div>
      <div className="results-select">
        <TriStateCheckbox
          state={all ? "on" : chosen.length > 0 ? "mixed" : "off"}
          label="Select all"
          onToggle={() => setSelected(all ? new Set() : new Set(items.map((item) => item.path)))}
        />
        <span>Select all</span>
      </div>
      <div className="results-list">
        {items.map((item) => {
          const explanation = explanations.get(item.path);
          return (
            <div key={item.path}>
              <div className="entry-row" title={item.path} onClick={() => toggle(item.path)}>
                <TriStateCheckbox
                  state={selected.has(item.path) ? "on" : "off"}
                  label={`Select ${item.name}`}
                  onToggle={() => toggle(item.path)}
                />
                <span className="entry-name">{item.name}</span>
                {explanation && (
                  <ExplanationToggle
                    open={openKey === item.path}
                    name={item.name}
                    onToggle={() => setOpenKey(openKey === item.path ? null : item.path)}
                  />
                )}
                <span className="entry-size">{formatSize(item.bytes)}</span>
              </div>
              {explanation && openKey === item.path && <ExplanationPanel explanation={explanation} />}
            </div>
          );
        })}
        {items.length === 0 && <p className="empty-state">Nothing to clean here.</p>}
      </div>
      {error !== null && !running && (
        <p className="warn-note" role="alert">
          {error}
        </p>
      )}
      {running ? (
        <div className="clean-progress" role="status">
          Cleaning {formatCount(clean.done)} of {formatCount(clean.total)}…
        </div>
      ) : (
        <div className="results-actions">
          <span>
            {formatCount(chosen.length)} selected · {formatSize(bytes)}
          </span>
          <button
            type="button"
            className="btn btn-primary"
            disabled={chosen.length === 0}
            onClick={() => setConfirming(true)}
          >
            Clean
          </button>
        </div>
      )}
      {confirming && (
        <CleanConfirmDialog
          bytes={bytes}
          count={chosen.length}
          defaultMode={defaultMode}
          onConfirm={(mode) => void confirm(mode)}
          onCancel={() => setConfirming(false)}
        />
      )}
    </section>
  );
}

const junkContexts: Record<string, string> = { junk_files: "temp", logs: "logs", downloads: "file" };
const lastComponent = (path: string) => path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);

interface ResultsProps<R> {
  report: R;
  defaultMode: CleanMode;
  clean: CleanProgressState | undefined;
  onClean: CleanRunner;
}

export function JunkResults({ report, onRescan, ...rest }: ResultsProps<JunkScanResult> & { onRescan: () => void }) {
  const items = useMemo(
    () =>
      report.categories.flatMap((category) =>
        category.entries.map((entry) => ({
          path: entry.path,
          name: entry.name,
          bytes: entry.bytes,
          lookup: {
            key: entry.path,
            context: junkContexts[category.id] ?? "cache",
            names: [entry.name, lastComponent(entry.path)],
            path: entry.path,
          },
        })),
      ),
    [report],
  );
  return (
    <ResultsList
      heading="Disk Cleaner"
      summary={`${formatSize(report.totalBytes)} found`}
      items={items}
      scope="junk"
      again={{ label: "Scan again", onClick: onRescan }}
      {...rest}
    />
  );
}

export function DuplicateResults({ report, onBack, ...rest }: ResultsProps<DuplicateScanResult> & { onBack: () => void }) {
  // Every copy after the first of its group is offered.
  const items = useMemo(
    () =>
      report.groups.flatMap((group) =>
        group.paths.slice(1).map((path) => ({ path, name: fileNameOf(path), bytes: group.bytesEach })),
      ),
    [report],
  );
  return (
    <ResultsList
      heading="Duplicate Finder"
      summary={`${formatSize(report.wastedBytes)} in copies under ${report.root}`}
      items={items}
      scope="duplicates"
      again={{ label: "Choose another folder", onClick: onBack }}
      {...rest}
    />
  );
}

export function LargeResults({ report, onRescan, ...rest }: ResultsProps<LargeFileScanResult> & { onRescan: () => void }) {
  const items = useMemo(
    () =>
      report.files.map((file) => ({
        path: file.path,
        name: file.name,
        bytes: file.bytes,
        lookup: { key: file.path, context: "file", names: [file.name], path: "" },
      })),
    [report],
  );
  return (
    <ResultsList
      heading="Large & Old Files"
      summary={`${formatSize(report.totalBytes)} in ${formatCount(report.files.length)} files under ${report.root}`}
      items={items}
      scope="largeFiles"
      again={{ label: "Scan again", onClick: onRescan }}
      {...rest}
    />
  );
}
