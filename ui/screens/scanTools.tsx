// The three scanning tools, each described once: its launcher's texts, how
// the launcher finds the folder to scan, the scan with its progress, the
// screen of its result and the log area of its clean. The shell view drives
// its one scan starter and its launchers from this table.
import type { ReactNode } from "react";
import { backend } from "../backend/facade";
import type { CleanMode, DuplicateScanResult, JunkScanResult, LargeFileScanResult } from "../backend/types";
import { formatCount } from "../components/format";
import type { LauncherProgress } from "../components/LauncherCard";
import type { CleanProgressState, CleanRunner } from "./cleanFlow";
import { DiskCleanerResults } from "./DiskCleanerResults";
import { DuplicateFinderResults } from "./DuplicateFinderResults";
import { LargeFilesResults } from "./LargeFilesResults";
import type { ScanView } from "./views";

export type ScanState =
  | { kind: "none" }
  | { kind: "junk"; percent: number; path: string }
  | { kind: "dup"; label: string }
  | { kind: "large"; label: string };

type ScanKind = Exclude<ScanState["kind"], "none">;

export type ScanResults = {
  cleaner: JunkScanResult;
  duplicates: DuplicateScanResult;
  large: LargeFileScanResult;
};

export const largeMinBytes = 52_428_800;

// What the shell hands a results screen; `rescan` starts the tool's scan
// again, `forget` drops the result so the launcher shows.
export interface ResultsProps {
  defaultMode: CleanMode;
  clean: CleanProgressState | undefined;
  onClean: CleanRunner;
  rescan: () => void;
  forget: () => void;
}

interface ScanningTool<V extends ScanView> {
  kind: ScanKind;
  title: string;
  description: ReactNode;
  actionLabel: string;
  // A folder tool's launcher asks for its folder (null: scan nothing) and
  // takes drops; a tool without it scans no folder.
  chooseFolder?: () => Promise<string | null>;
  first: ScanState;
  // Runs the scan; each progress payload becomes a scan state for `show`.
  scan: (folder: string, show: (state: ScanState) => void) => Promise<ScanResults[V]>;
  results: (report: ScanResults[V], props: ResultsProps) => ReactNode;
  cleanArea: string;
}

export const scanTools: { [V in ScanView]: ScanningTool<V> } = {
  cleaner: {
    kind: "junk",
    title: "Disk Cleaner",
    description: (
      <>
        See how much <b>hidden clutter</b> is taking up space on this device.
      </>
    ),
    actionLabel: "Scan this device",
    first: { kind: "junk", percent: 0, path: "" },
    scan: (_folder, show) =>
      backend.scanJunk((progress) => show({ kind: "junk", percent: progress.percent, path: progress.currentPath })),
    results: (report, { defaultMode, clean, onClean, rescan }) => (
      <DiskCleanerResults report={report} defaultMode={defaultMode} clean={clean} onClean={onClean} onRescan={rescan} />
    ),
    cleanArea: "clean/junk",
  },
  duplicates: {
    kind: "dup",
    title: "Duplicate Finder",
    description: (
      <>
        Find <b>duplicate files</b> in a folder. Drop one here or choose it below.
      </>
    ),
    actionLabel: "Choose folder…",
    chooseFolder: () => backend.pickFolder().catch(() => null),
    first: { kind: "dup", label: "Listing files…" },
    scan: (folder, show) =>
      backend.scanDuplicates(folder, (progress) =>
        show({
          kind: "dup",
          label:
            progress.phase === "walking"
              ? `Listing files… ${formatCount(progress.scannedFiles)}`
              : `Comparing ${formatCount(progress.hashedFiles)} / ${formatCount(progress.totalToHash)}`,
        }),
      ),
    results: (report, { defaultMode, clean, onClean, forget }) => (
      <DuplicateFinderResults report={report} defaultMode={defaultMode} clean={clean} onClean={onClean} onBack={forget} />
    ),
    cleanArea: "clean/duplicates",
  },
  large: {
    kind: "large",
    title: "Large & Old Files",
    description: (
      <>
        Find the <b>biggest files</b> you haven't opened in a while.
      </>
    ),
    actionLabel: "Choose folder…",
    // A cancelled dialog scans the home folder.
    chooseFolder: async () => {
      const home = await backend.defaultScanRoot().catch(() => "");
      const chosen = await backend.pickFolder().catch(() => null);
      return chosen ?? home;
    },
    first: { kind: "large", label: "Looking through your files…" },
    scan: (folder, show) =>
      backend.scanLargeFiles(folder, largeMinBytes, (progress) =>
        show({ kind: "large", label: `Looked at ${formatCount(progress.scannedFiles)} files…` }),
      ),
    results: (report, { defaultMode, clean, onClean, forget }) => (
      <LargeFilesResults report={report} defaultMode={defaultMode} clean={clean} onClean={onClean} onRescan={forget} />
    ),
    cleanArea: "clean/large-files",
  },
};

// Only the running tool's launcher shows progress and its status line.
export function launcherProgress(scan: ScanState, kind: ScanKind): {
  progress: LauncherProgress;
  statusLine: string;
} {
  if (scan.kind === "none" || scan.kind !== kind) return { progress: undefined, statusLine: "" };
  if (scan.kind === "junk") return { progress: scan.percent, statusLine: scan.path };
  return { progress: "indeterminate", statusLine: scan.label };
}
