// The question before anything is removed. Its opener mounts it anew for
// each opening, so the chosen mode always starts at `defaultMode`.
//
// It is modal for the keyboard too: it is drawn outside the page's root,
// which is inert while it shows, and Tab cycles through its own controls.
// The two modes are one radio group, a single Tab stop whose arrow keys move
// the choice. No key closes it.
import {
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent,
  type RefObject,
} from "react";
import { createPortal } from "react-dom";
import type { CleanMode } from "../backend/types";
import { focusShownHeading } from "./focusKeeper";
import { formatCount, formatSize } from "./format";

interface CleanConfirmDialogProps {
  bytes: number;
  count: number;
  defaultMode?: CleanMode;
  title?: string;
  subtitle?: string;
  hideModes?: boolean;
  onConfirm: (mode: CleanMode) => void;
  onCancel: () => void;
}

const modeOptions: [CleanMode, string, string][] = [
  [
    "trash",
    "Move to Trash or Recycle Bin (recommended)",
    "Recoverable until you empty the Trash or Recycle Bin. Space is freed once emptied.",
  ],
  ["permanent", "Delete permanently", "Frees space immediately. This cannot be undone."],
];

// The option not chosen (tabindex -1) is no Tab stop: Tab goes from the
// chosen one to Cancel.
const focusable = [
  "button:not(:disabled)",
  "input:not(:disabled)",
  "select:not(:disabled)",
  "textarea:not(:disabled)",
  "[href]",
  "[tabindex]",
]
  .map((selector) => `${selector}:not([tabindex='-1'])`)
  .join(", ");

// While the dialog shows, everything else on the page is inert and Tab stays
// inside it. On closing, the focus goes back to what opened it, or, when
// that has gone (a clean started, the view changed), to the view's heading.
//
// The page stops being inert in the commit that takes the dialog away: a
// commit that runs long has its passive effects put off past other work,
// and until then the next view's heading could not take the focus the
// dialog's control lost, which stayed on the body. Giving the focus back
// waits for those effects, when the opener's fate in that commit is known.
function useKeyboardHold(backdrop: RefObject<HTMLDivElement>) {
  const opener = useRef<Element | null>(null);
  useLayoutEffect(() => {
    const own = backdrop.current;
    if (!own) return;
    opener.current = document.activeElement;
    const quieted = Array.from(document.body.children).filter((node) => node !== own && !node.hasAttribute("inert"));
    for (const node of quieted) node.setAttribute("inert", "");
    // The first control is the chosen mode, or Cancel without modes.
    const controls = () => Array.from(own.querySelectorAll<HTMLElement>(focusable));
    controls()[0]?.focus();
    // Also holds where `inert` is not honoured, and when a click on the
    // dialog's empty parts has left the focus on the body.
    const cycle = (event: KeyboardEvent) => {
      if (event.key !== "Tab") return;
      const all = controls();
      if (all.length === 0) return;
      const at = all.indexOf(document.activeElement as HTMLElement);
      const edge = event.shiftKey ? at <= 0 : at === -1 || at === all.length - 1;
      if (!edge) return;
      event.preventDefault();
      all[event.shiftKey ? all.length - 1 : 0].focus();
    };
    document.addEventListener("keydown", cycle, true);
    return () => {
      document.removeEventListener("keydown", cycle, true);
      for (const node of quieted) node.removeAttribute("inert");
    };
  }, [backdrop]);
  useEffect(
    () => () => {
      const back = opener.current;
      if (back instanceof HTMLElement && back !== document.body && back.isConnected) {
        back.focus();
        return;
      }
      focusShownHeading();
    },
    [],
  );
}

export function CleanConfirmDialog({
  bytes,
  count,
  defaultMode = "trash",
  title,
  subtitle,
  hideModes = false,
  onConfirm,
  onCancel,
}: CleanConfirmDialogProps) {
  const [mode, setMode] = useState<CleanMode>(defaultMode);
  const backdrop = useRef<HTMLDivElement>(null);
  const headingId = useId();
  const subId = useId();
  useKeyboardHold(backdrop);
  // As the platform's radio groups: an arrow key chooses the next or the
  // previous option, round the ends, and moves the focus with it.
  const moveChoice = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const step = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 }[event.key];
    if (step === undefined) return;
    event.preventDefault();
    const at = modeOptions.findIndex(([value]) => value === mode);
    const next = (at + step + modeOptions.length) % modeOptions.length;
    setMode(modeOptions[next][0]);
    event.currentTarget.querySelectorAll<HTMLElement>("[role='radio']")[next]?.focus();
  };
  const confirm = hideModes
    ? { text: "Continue", classes: "btn btn-primary" }
    : mode === "permanent"
      ? { text: "Delete permanently", classes: "btn btn-danger" }
      : { text: "Move to Trash or Recycle Bin", classes: "btn btn-primary" };
  return createPortal(
    <div ref={backdrop} className="modal-backdrop" onClick={onCancel}>
      <div
        className="modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby={headingId}
        onClick={(event: MouseEvent) => event.stopPropagation()}
      >
        <h3 id={headingId}>{title ?? `Clean ${formatSize(bytes)}?`}</h3>
        <p className="sub" id={subId}>
          {subtitle ?? `${formatCount(count)} ${count === 1 ? "item" : "items"} selected. Choose what happens to them:`}
        </p>
        {!hideModes && (
          <div role="radiogroup" aria-labelledby={subId} onKeyDown={moveChoice}>
            {modeOptions.map(([value, heading, detail]) => (
              <button
                key={value}
                type="button"
                role="radio"
                aria-checked={mode === value}
                tabIndex={mode === value ? 0 : -1}
                // With its detail, so it does not read as the confirm button.
                aria-label={`${heading}. ${detail}`}
                className={mode === value ? "mode-option active" : "mode-option"}
                onClick={() => setMode(value)}
              >
                <span className="radio" />
                <span>
                  <b>{heading}</b>
                  <span className="mode-detail">{detail}</span>
                </span>
              </button>
            ))}
          </div>
        )}
        <div className="modal-actions">
          <button type="button" className="btn btn-secondary" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className={confirm.classes} onClick={() => onConfirm(hideModes ? defaultMode : mode)}>
            {confirm.text}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
