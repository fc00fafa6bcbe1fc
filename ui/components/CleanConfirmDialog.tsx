// The question before anything is removed. Its opener mounts it anew for
// each opening, so the chosen mode always starts at `defaultMode`.
import { useState, type MouseEvent } from "react";
import type { CleanMode } from "../backend/types";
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
  const confirm = hideModes
    ? { text: "Continue", classes: "btn btn-primary" }
    : mode === "permanent"
      ? { text: "Delete permanently", classes: "btn btn-danger" }
      : { text: "Move to Trash or Recycle Bin", classes: "btn btn-primary" };
  return (
    <div className="modal-backdrop" onClick={onCancel}>
      <div
        className="modal"
        role="dialog"
        aria-modal="true"
        onClick={(event: MouseEvent) => event.stopPropagation()}
      >
        <h3>{title ?? `Clean ${formatSize(bytes)}?`}</h3>
        <p className="sub">
          {subtitle ?? `${formatCount(count)} ${count === 1 ? "item" : "items"} selected. Choose what happens to them:`}
        </p>
        {!hideModes &&
          modeOptions.map(([value, heading, detail]) => (
            <button
              key={value}
              type="button"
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
        <div className="modal-actions">
          <button type="button" className="btn btn-secondary" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className={confirm.classes} onClick={() => onConfirm(hideModes ? defaultMode : mode)}>
            {confirm.text}
          </button>
        </div>
      </div>
    </div>
  );
}
