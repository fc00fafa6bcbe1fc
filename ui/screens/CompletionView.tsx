// The outcome of a finished clean, in place of the view it came from.
import { useId, type ReactNode } from "react";
import type { CleanMode, CleanOutcome, FailureTally } from "../backend/types";
import { viewHeading } from "../components/focusKeeper";
import { formatCount, formatSize, spaceEquivalents } from "../components/format";

export const completionTitles: Record<string, [string, string]> = {
  cleaner: ["Cleaning complete", "file"],
  duplicates: ["Duplicates removed", "copy"],
  large: ["Files removed", "file"],
  apps: ["App uninstalled", "item"],
};

export function nounFor(noun: string, count: number): string {
  if (count === 1) return noun;
  return noun === "copy" ? "copies" : `${noun}s`;
}

const reasonTexts: [keyof Omit<FailureTally, "osErrors">, string][] = [
  ["denied", "the system refused permission"],
  ["outsideFence", "they sit outside the folders Brumlet is allowed to touch"],
  ["other", "they may be open in another app"],
];

export function failureReasonsPhrase(failures: FailureTally | undefined): string {
  const reasons = reasonTexts.filter(([field]) => (failures?.[field] ?? 0) > 0).map(([, text]) => text);
  if (reasons.length === 0) return "";
  if (reasons.length === 1) return `: ${reasons[0]}`;
  return `: ${reasons.slice(0, -1).join(", ")} and ${reasons[reasons.length - 1]}`;
}

const plural = (count: number, one: string, many: string) => (count === 1 ? one : many);

interface CompletionViewProps {
  result: CleanOutcome;
  mode: CleanMode;
  tool: string;
  uninstallFailed: boolean;
  onHome: () => void;
}

function Mark({ children }: { children: ReactNode }) {
  return (
    <svg width="110" height="110" viewBox="0 0 110 110" aria-hidden="true">
      <circle cx="55" cy="55" r="50" fill="none" stroke="#1e2b47" strokeWidth="7" />
      {children}
    </svg>
  );
}

function FailureLine({ result, id }: { result: CleanOutcome; id: string }) {
  const failed = result.failedCount ?? 0;
  return (
    <p className="warn-note" id={id}>
      ⚠ {formatCount(failed)}
      {plural(failed, " item", " items")} couldn't be removed{failureReasonsPhrase(result.failures)}.
    </p>
  );
}

const equivIcons: Record<string, ReactNode> = {
  photos: (
    <>
      <rect x="3" y="5" width="18" height="14" rx="2" />
      <circle cx="9" cy="10" r="1.8" />
      <path d="M3 17l5-4 4 3 3-2 6 4" />
    </>
  ),
  video: (
    <>
      <rect x="3" y="4" width="18" height="16" rx="2" />
      <path d="M7 4v16M17 4v16M3 9h4M3 15h4M17 9h4M17 15h4" />
    </>
  ),
  songs: (
    <>
      <path d="M9 18V5l11-2v13" />
      <circle cx="6.5" cy="18" r="2.5" />
      <circle cx="17.5" cy="16" r="2.5" />
    </>
  ),
  apps: (
    <>
      <rect x="3.5" y="3.5" width="7" height="7" rx="2" />
      <rect x="13.5" y="3.5" width="7" height="7" rx="2" />
      <rect x="3.5" y="13.5" width="7" height="7" rx="2" />
      <rect x="13.5" y="13.5" width="7" height="7" rx="2" />
    </>
  ),
};

function EquivalentsPanel({ bytes }: { bytes: number }) {
  const { photos, videoMinutes, songs, apps } = spaceEquivalents(bytes);
  const entries: [string, string][] = [
    ["photos", `${formatCount(photos)} ${plural(photos, "photo", "photos")}`],
    ["video", `${formatCount(videoMinutes)} min of video`],
    ["songs", `${formatCount(songs)} ${plural(songs, "song", "songs")}`],
    ["apps", `${formatCount(apps)} ${plural(apps, "app", "apps")}`],
  ];
  return (
    <div className="equiv-panel">
      <div className="caption">That's roughly space for:</div>
      <div className="equiv-row">
        {entries.map(([id, text], position) => (
          <span key={id} className="equiv-pair">
            {position > 0 && <span className="equiv-or">or</span>}
            <span className="equiv">
              <svg
                width="24"
                height="24"
                viewBox="0 0 24 24"
                fill="none"
                stroke="currentColor"
                strokeWidth="1.8"
                strokeLinecap="round"
                strokeLinejoin="round"
                aria-hidden="true"
              >
                {equivIcons[id]}
              </svg>
              <b>{text}</b>
            </span>
          </span>
        ))}
      </div>
    </div>
  );
}

// The heading that takes the focus is described by the lines that say what
// the clean did, in the order they show, so a screen reader reads them with it.
const describedBy = (lines: [string, boolean][]) =>
  lines
    .filter(([, shown]) => shown)
    .map(([id]) => id)
    .join(" ");

export function CompletionView({ result, mode, tool, uninstallFailed, onHome }: CompletionViewProps) {
  const line = useId();
  const ids = {
    gained: `${line}-gained`,
    count: `${line}-count`,
    trash: `${line}-trash`,
    free: `${line}-free`,
    held: `${line}-held`,
    failure: `${line}-failure`,
    skipped: `${line}-skipped`,
    app: `${line}-app`,
  };
  const deleted = result.deletedCount ?? 0;
  const failed = result.failedCount ?? 0;
  const skipped = result.skippedCount ?? 0;
  const heldBack = result.heldBack ?? 0;
  const freed = result.freedBytes ?? 0;
  const [title, noun] = completionTitles[tool] ?? completionTitles.cleaner;
  const trash = mode === "trash";
  const back = (
    <button type="button" className="btn btn-primary" onClick={onHome}>
      Back to all tools
    </button>
  );

  if (uninstallFailed || (deleted === 0 && failed > 0)) {
    const described = describedBy([
      [ids.failure, true],
      [ids.app, tool === "apps"],
      [ids.count, deleted > 0],
    ]);
    return (
      <div className="complete">
        <div className="headline">
          <h1 {...viewHeading} aria-describedby={described}>
            {tool === "apps" ? "The app could not be uninstalled" : "Nothing could be removed"}
          </h1>
          <Mark>
            <path d="M55 32v30" stroke="#E0A83E" strokeWidth="7" strokeLinecap="round" />
            <circle cx="55" cy="76" r="4.5" fill="#E0A83E" />
          </Mark>
        </div>
        <FailureLine result={result} id={ids.failure} />
        {tool === "apps" && (
          <p className="gained-detail" id={ids.app}>
            The app is still installed and still works. If it was installed with administrator rights, as Mac App Store
            apps are, only something that can ask for your password can remove it: drag it from the Applications folder
            to the Bin in Finder.
          </p>
        )}
        {deleted > 0 && (
          <p className="gained-detail" id={ids.count}>
            {formatCount(deleted)} of its leftover{plural(deleted, " file was", " files were")}{" "}
            {trash ? "moved to the Trash" : "removed"}
            {freed > 0 && `, clearing ${formatSize(freed)}`}.
          </p>
        )}
        {back}
      </div>
    );
  }

  const before = result.freeBefore;
  const after = result.freeAfter;
  const freeShown = !trash && before !== undefined && after !== undefined && after > before;
  const described = describedBy([
    [ids.gained, true],
    [ids.count, deleted > 0],
    [ids.trash, trash],
    [ids.free, freeShown],
    [ids.held, heldBack > 0],
    [ids.failure, failed > 0],
    [ids.skipped, skipped > 0],
  ]);
  return (
    <div className="complete">
      <div className="headline">
        <h1 {...viewHeading} aria-describedby={described}>
          {title}
        </h1>
        <Mark>
          <circle
            cx="55"
            cy="55"
            r="50"
            fill="none"
            stroke="#5AAA50"
            strokeWidth="7"
            strokeLinecap="round"
            className="complete-ring"
          />
          <path
            d="M36 56l13 13 25 -26"
            fill="none"
            stroke="#6EC463"
            strokeWidth="7"
            strokeLinecap="round"
            strokeLinejoin="round"
          />
        </Mark>
        <h1 className="gained" id={ids.gained}>
          You've {trash ? "sent" : "freed"} <b>{formatSize(freed)}</b>
          {trash ? " to the Trash or Recycle Bin" : " of space"}
        </h1>
        {deleted > 0 && (
          <p className="gained-detail" id={ids.count}>
            {formatCount(deleted)} {nounFor(noun, deleted)} {trash ? "moved" : "deleted"}
          </p>
        )}
      </div>
      {trash && (
        <p className="warn-note" id={ids.trash}>
          Space is reclaimed once you empty the Trash or Recycle Bin.
        </p>
      )}
      {freeShown && (
        <p className="gained-detail" id={ids.free}>
          Free space: {formatSize(before)} before, {formatSize(after)} now
        </p>
      )}
      {heldBack > 0 && (
        <p className="done-note" role="status" id={ids.held}>
          {formatCount(heldBack)} developer cache{plural(heldBack, " was", "s were")} left alone because the tool using{" "}
          {plural(heldBack, "it", "them")} started running. Quit it and clean again to include{" "}
          {plural(heldBack, "it", "them")}.
        </p>
      )}
      {failed > 0 && <FailureLine result={result} id={ids.failure} />}
      {skipped > 0 && (
        <p className="done-note" id={ids.skipped}>
          {formatCount(skipped)} item{plural(skipped, " was", "s were")} already gone before the clean reached{" "}
          {plural(skipped, "it", "them")}.
        </p>
      )}
      <EquivalentsPanel bytes={freed} />
      {back}
    </div>
  );
}
