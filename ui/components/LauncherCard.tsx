import type { DragEvent, ReactNode } from "react";
import { viewHeading } from "./focusKeeper";
import { ProgressRing } from "./rings";

export type LauncherProgress = number | "indeterminate" | undefined;

interface LauncherCardProps {
  title: string;
  icon: ReactNode;
  description: ReactNode;
  progress: LauncherProgress;
  statusLine: ReactNode;
  actionLabel: string;
  onAction: () => void;
  onCancel: () => void;
  droppable?: boolean;
  onDropFolder?: () => void;
  dragOver?: boolean;
  onDragState?: (over: boolean) => void;
}

// The card never reads what was dropped: the shell hands the path on
// through the folder-drop subscription.
export function LauncherCard({
  title,
  icon,
  description,
  progress,
  statusLine,
  actionLabel,
  onAction,
  onCancel,
  droppable = false,
  onDropFolder,
  dragOver = false,
  onDragState,
}: LauncherCardProps) {
  const busy = progress !== undefined;
  const classes = ["tool-card", droppable && "droppable", dragOver && "drag-over"].filter(Boolean).join(" ");
  const dropHandlers = droppable
    ? {
        onDragOver: (event: DragEvent) => {
          event.preventDefault();
          onDragState?.(true);
        },
        onDragLeave: () => onDragState?.(false),
        onDrop: (event: DragEvent) => {
          event.preventDefault();
          onDragState?.(false);
          onDropFolder?.();
        },
      }
    : {};
  // While a scan runs the orb is its progress bar: the percent where one is
  // known, said as the percent rather than the path that changes at every
  // event; otherwise the status line.
  const progressBar = busy
    ? {
        role: "progressbar",
        "aria-label": title,
        ...(typeof progress === "number"
          ? { "aria-valuemin": 0, "aria-valuemax": 100, "aria-valuenow": progress, "aria-valuetext": `${progress}%` }
          : { "aria-valuetext": typeof statusLine === "string" ? statusLine : undefined }),
      }
    : {};
  return (
    <div className="launcher">
      <section className={classes} {...dropHandlers}>
        <h2 {...viewHeading}>{title}</h2>
        <div className="orb" {...progressBar}>
          {busy && <ProgressRing percent={progress === "indeterminate" ? undefined : progress} />}
          {typeof progress === "number" && <span className="pct">{progress}%</span>}
          {!busy && icon}
        </div>
        <p>{busy ? <span className="scan-path">{statusLine}</span> : description}</p>
        {busy ? (
          <button type="button" className="btn btn-secondary" onClick={onCancel}>
            Stop
          </button>
        ) : (
          <button type="button" className="btn btn-primary" onClick={onAction}>
            {actionLabel}
          </button>
        )}
      </section>
    </div>
  );
}
