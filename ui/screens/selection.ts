// Selection rules of the three scanning tools' results, kept apart from
// the screens so they can be checked on their own. A selection is a Set:
// its iteration order is the order of insertion, which is the order the
// clean receives the paths in.
import type { DuplicateGroup, JunkCategory, JunkScanResult, LargeFile } from "../backend/types";
import type { TriState } from "../components/controls";

export type Selection = ReadonlySet<string>;

export function togglePath(selection: Selection, path: string): Selection {
  const next = new Set(selection);
  if (!next.delete(path)) next.add(path);
  return next;
}

// --- Disk Cleaner ---------------------------------------------------------

export const shownEntries = 200;

export function initialJunkSelection(report: JunkScanResult): Selection {
  const selection = new Set<string>();
  for (const category of report.categories) {
    if (!category.defaultSelected) continue;
    for (const entry of category.entries) selection.add(entry.path);
  }
  return selection;
}

export function categoryState(category: JunkCategory, selection: Selection): TriState {
  let selected = 0;
  for (const entry of category.entries) if (selection.has(entry.path)) selected += 1;
  if (selected === 0) return "off";
  return selected === category.entries.length ? "on" : "mixed";
}

export function toggleCategory(category: JunkCategory, selection: Selection): Selection {
  const next = new Set(selection);
  if (categoryState(category, selection) === "on") {
    for (const entry of category.entries) next.delete(entry.path);
  } else {
    for (const entry of category.entries) next.add(entry.path);
  }
  return next;
}

// An entry listed by two categories counts once for each.
export function junkSelectedBytes(report: JunkScanResult, selection: Selection): number {
  let bytes = 0;
  for (const category of report.categories) {
    for (const entry of category.entries) if (selection.has(entry.path)) bytes += entry.bytes;
  }
  return bytes;
}

export const junkCategoryContexts: Record<string, string> = {
  app_caches: "cache",
  junk_files: "temp",
  logs: "logs",
  downloads: "file",
  dev_caches: "cache",
};

export const junkCategoryContext = (id: string) => junkCategoryContexts[id] ?? "cache";

// Unlike fileNameOf, a path ending in a separator gives an empty name.
export function lastComponent(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

// --- Duplicate Finder -----------------------------------------------------

export function autoSelectCopies(groups: DuplicateGroup[]): Selection {
  const selection = new Set<string>();
  for (const group of groups) for (const path of group.paths.slice(1)) selection.add(path);
  return selection;
}

// Never lets the selection take every copy of a set.
export function toggleCopy(group: DuplicateGroup, path: string, selection: Selection): Selection {
  if (selection.has(path)) return togglePath(selection, path);
  let selected = 1;
  for (const other of group.paths) if (other !== path && selection.has(other)) selected += 1;
  if (selected >= group.paths.length) return selection;
  return togglePath(selection, path);
}

export function duplicateSelectedBytes(groups: DuplicateGroup[], selection: Selection): number {
  let bytes = 0;
  for (const group of groups) {
    for (const path of group.paths) if (selection.has(path)) bytes += group.bytesEach;
  }
  return bytes;
}

// --- Large & Old Files ----------------------------------------------------

export type LargeFilter = "all" | "old" | "video" | "archive";

export const oldDays = 180;

export function passesFilter(file: LargeFile, filter: LargeFilter): boolean {
  switch (filter) {
    case "all":
      return true;
    case "old":
      return (file.modifiedDaysAgo ?? 0) >= oldDays;
    case "video":
      return file.kind === "Video";
    case "archive":
      return file.kind === "Archive" || file.kind === "Installer or disk image";
  }
}

export function largeSelectedBytes(files: LargeFile[], selection: Selection): number {
  let bytes = 0;
  for (const file of files) if (selection.has(file.path)) bytes += file.bytes;
  return bytes;
}
