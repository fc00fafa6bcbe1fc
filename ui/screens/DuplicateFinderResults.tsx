// The Duplicate Finder's results: the sets of identical files, with copies
// picked by hand or automatically, never every copy of a set.
import { memo, useCallback } from "react";
import type { CleanMode, DuplicateGroup, DuplicateScanResult } from "../backend/types";
import { TriStateCheckbox } from "../components/controls";
import { FolderEnd } from "../components/folderEnd";
import { fileNameOf, formatCount, formatSize } from "../components/format";
import { ResultsBar, useCleanFlow, type CleanProgressState, type CleanRunner } from "./cleanFlow";
import { autoSelectCopies, duplicateSelectedBytes, toggleCopy, type Selection } from "./selection";
import "../styles/results.css";

interface Props {
  report: DuplicateScanResult;
  defaultMode: CleanMode;
  clean: CleanProgressState | undefined;
  onClean: CleanRunner;
  onBack: () => void;
}

interface State {
  selection: Selection;
  confirming: boolean;
  error: string | null;
}

export const groupMeta = (group: DuplicateGroup) =>
  `${group.paths.length} copies · ${formatSize(group.bytesEach)} each · ${formatSize(group.bytesEach * (group.paths.length - 1))} wasted`;

const selectedBytesOf = (report: DuplicateScanResult, selection: Selection) =>
  duplicateSelectedBytes(report.groups, selection);

export function DuplicateFinderResults({ report, defaultMode, clean, onClean, onBack }: Props) {
  const { state, setState, bar, confirmation } = useCleanFlow<State, DuplicateScanResult>(
    { selection: new Set(), confirming: false, error: null },
    { report, selectedBytes: selectedBytesOf, scope: "duplicates", defaultMode, clean, onClean },
  );
  const { selection } = state;
  const onToggle = useCallback((group: DuplicateGroup, path: string) => {
    setState((current) => ({ ...current, selection: toggleCopy(group, path, current.selection) }));
  }, []);
  const groups = report.groups;

  return (
    <section className="results dup-results">
      <ResultsBar
        title="Duplicate Finder"
        leading={
          <>
            <button type="button" className="btn btn-ghost" onClick={onBack}>
              Scan another folder
            </button>
            <button
              type="button"
              className="btn btn-ghost"
              onClick={() => setState((current) => ({ ...current, selection: autoSelectCopies(groups) }))}
            >
              Auto-select copies
            </button>
          </>
        }
        {...bar}
      />
      <p className="dup-summary">
        Scanned <b>{formatCount(report.scannedFiles)}</b> files in <b>{report.root}</b>.{" "}
        {groups.length === 0 ? (
          "No duplicates found."
        ) : (
          <>
            <b>{formatCount(groups.length)}</b> duplicate set{groups.length === 1 ? "" : "s"},{" "}
            <b>{formatSize(report.wastedBytes)}</b> wasted.
          </>
        )}
      </p>
      {groups.length === 0 && (
        <div className="empty-state">
          <p>This folder is already tidy. 🎉</p>
          <button type="button" className="btn btn-secondary" onClick={onBack}>
            Scan another folder
          </button>
        </div>
      )}
      {groups.map((group, position) => (
        <GroupBlock key={position} group={group} mask={maskOf(group, selection)} onToggle={onToggle} />
      ))}
      {confirmation}
    </section>
  );
}

// Which of a group's paths are selected, as a text, so a block renders
// again only when its own boxes change.
const maskOf = (group: DuplicateGroup, selection: Selection) =>
  group.paths.map((path) => (selection.has(path) ? "1" : "0")).join("");

interface GroupProps {
  group: DuplicateGroup;
  mask: string;
  onToggle: (group: DuplicateGroup, path: string) => void;
}

const GroupBlock = memo(function GroupBlock({ group, mask, onToggle }: GroupProps) {
  return (
    <div className="dup-group">
      <div className="dup-group-head">
        <span className="fname">{fileNameOf(group.paths[0] ?? "")}</span>
        <span className="meta">{groupMeta(group)}</span>
      </div>
      {group.paths.map((path, at) => {
        const selected = mask[at] === "1";
        return (
          <div key={path} className="dup-path" title={path}>
            <TriStateCheckbox state={selected ? "on" : "off"} label={`Select ${path}`} onToggle={() => onToggle(group, path)} />
            <FolderEnd className="path" path={path} />
            {!selected && <span className="keep">keep</span>}
          </div>
        );
      })}
    </div>
  );
});
