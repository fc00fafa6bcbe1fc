// What a found item is and what removing it does, looked up once per list
// of items, and the panel that shows one explanation with its flag form.
import { useEffect, useId, useLayoutEffect, useRef, useState, type FormEvent, type MouseEvent, type ReactNode } from "react";
import { backend } from "../backend/facade";
import type { ExplanationRow } from "../backend/types";
import { busyButton, LiveLine } from "./live";
import { uiLog } from "./uiLog";

export interface ExplanationLookupRow {
  key: string;
  context: string;
  names: string[];
  path: string;
}

export type ExplanationMap = ReadonlyMap<string, ExplanationRow>;

export const verdictLabels: Record<string, string> = {
  "safe-rebuilds": "Safe to remove, comes back by itself",
  safe: "Safe to remove",
  check: "Check before removing",
  keep: "Best left alone",
};

export const flagReasons: [string, string][] = [
  ["what-wrong", "What it says this is"],
  ["advice-wrong", "What it says about removing it"],
  ["wrong-item", "This is a different app or item"],
  ["other", "Something else"],
];

const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

export function formatReviewedMonth(text: string): string {
  const [year = "", month = ""] = text.split("-");
  const number = /^\d+$/.test(month) ? Number(month) : NaN;
  if (year !== "" && number >= 1 && number <= 12) return `${months[number - 1]} ${year}`;
  return text;
}

const emptyMap: ExplanationMap = new Map();

// One lookup per list of keys: other changes of the rows start none, and an
// answer for a key list that has since changed is dropped.
export function useExplanations(rows: ExplanationLookupRow[]): ExplanationMap {
  const [map, setMap] = useState<ExplanationMap>(emptyMap);
  const latest = useRef(rows);
  latest.current = rows;
  // The count keeps a list of one empty key apart from an empty list.
  const identity = `${rows.length}\n${rows.map((row) => row.key).join("\n")}`;

  useEffect(() => {
    const asked = latest.current;
    if (asked.length === 0) {
      setMap(emptyMap);
      return;
    }
    let live = true;
    backend
      .explainRows(asked.map(({ context, names, path }) => ({ context, names, path })))
      .then(
        (answer) => {
          if (!live) return;
          const next = new Map<string, ExplanationRow>();
          answer.forEach((row, position) => {
            if (row && position < asked.length) next.set(asked[position].key, row);
          });
          setMap(next);
        },
        (error: unknown) => {
          if (live) uiLog.failure("explain/lookup", error);
        },
      );
    return () => {
      live = false;
    };
  }, [identity]);

  return map;
}

interface ToggleProps {
  open: boolean;
  onToggle: () => void;
  name: string;
}

export function ExplanationToggle({ open, onToggle, name }: ToggleProps) {
  return (
    <button
      type="button"
      className={open ? "explain-toggle open" : "explain-toggle"}
      aria-expanded={open}
      aria-label={open ? `Hide ${name} explanation` : `What is ${name}?`}
      onClick={(event: MouseEvent) => {
        // The row under the toggle selects its item on a click.
        event.stopPropagation();
        onToggle();
      }}
    >
      {open ? "Hide" : closedLabel}
    </button>
  );
}

// The longer of the toggle's two labels.
const closedLabel = "What is this?";

// The toggle's place in a row of a list whose columns line up: as wide as the
// closed toggle whether it holds the toggle open, closed or not at all (the
// stylesheet sizes it by `data-widest`).
export function ExplanationSlot({ children }: { children?: ReactNode }) {
  const empty = children === undefined || children === null || children === false;
  return (
    <span className="explain-slot" data-widest={closedLabel} aria-hidden={empty ? true : undefined}>
      {children}
    </span>
  );
}

export type FlagSendState = "idle" | "sending" | "sent" | "failed";

interface PanelState {
  formOpen: boolean;
  reason: string | null;
  note: string;
  send: FlagSendState;
}

const freshPanel: PanelState = { formOpen: false, reason: null, note: "", send: "idle" };

const failedText = "That did not send. Check your connection and try again.";

type PanelFocus = "reason" | "wrong" | "thanks";

export function ExplanationPanel({ explanation }: { explanation: ExplanationRow }) {
  const [state, setState] = useState<PanelState>(freshPanel);
  const alertId = useId();
  const wrong = useRef<HTMLButtonElement>(null);
  const form = useRef<HTMLFormElement>(null);
  const thanks = useRef<HTMLSpanElement>(null);
  // The part of the panel that takes the place of the focused one takes the
  // focus, in the commit that shows it, as a disclosure does: the form's
  // reason (the chosen one, else the first), "Wrong?" again, the thanks.
  const focusNext = useRef<PanelFocus | null>(null);
  useLayoutEffect(() => {
    const next = focusNext.current;
    focusNext.current = null;
    if (next === "reason") {
      const reasons = Array.from(form.current?.querySelectorAll<HTMLInputElement>('input[type="radio"]') ?? []);
      (reasons.find((reason) => reason.checked) ?? reasons[0])?.focus();
    } else if (next === "wrong") {
      wrong.current?.focus();
    } else if (next === "thanks") {
      thanks.current?.focus();
    }
  });
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const update = (change: Partial<PanelState>) => {
    if (mounted.current) setState((current) => ({ ...current, ...change }));
  };

  const send = (event?: FormEvent) => {
    event?.preventDefault();
    if (state.reason === null || state.send === "sending") return;
    update({ send: "sending" });
    backend.flagExplanation(explanation.id, state.reason, state.note).then(
      () => {
        // Only a focus still in the form, or lost, follows it to the thanks.
        const focused = document.activeElement;
        if (focused === null || focused === document.body || form.current?.contains(focused)) focusNext.current = "thanks";
        update({ send: "sent", formOpen: false });
      },
      (error: unknown) => {
        uiLog.failure("explain/flag", error);
        update({ send: "failed" });
      },
    );
  };

  const openSource = () => {
    backend.openExplanationSource(explanation.id).catch((error: unknown) => uiLog.failure("explain/source", error));
  };

  return (
    <div className="explain-panel" onClick={(event: MouseEvent) => event.stopPropagation()}>
      <div className="explain-head">
        <span className="explain-title">{explanation.title}</span>
        <span className={`explain-verdict verdict-${explanation.verdict}`}>
          {verdictLabels[explanation.verdict] ?? ""}
        </span>
      </div>
      <p className="explain-text">{explanation.what}</p>
      <p className="explain-text">
        <span className="explain-label">If removed: </span>
        {explanation.remove}
      </p>
      <div className="explain-foot">
        <button type="button" className="explain-link" onClick={openSource}>
          Source: {explanation.sourceHost}
        </button>
        <span className="explain-muted">General guidance, checked {formatReviewedMonth(explanation.reviewed)}.</span>
        {state.send === "sent" ? (
          <span className="explain-thanks" role="status" tabIndex={-1} ref={thanks}>
            Thanks. We will check this entry against its source.
          </span>
        ) : (
          !state.formOpen && (
            <button
              type="button"
              className="explain-link"
              ref={wrong}
              onClick={() => {
                focusNext.current = "reason";
                update({ formOpen: true });
              }}
            >
              Wrong?
            </button>
          )
        )}
      </div>
      {state.formOpen && (
        <form className="explain-flag" onSubmit={send} ref={form}>
          <fieldset>
            <legend>What looks wrong?</legend>
            {flagReasons.map(([value, label]) => (
              <label key={value} className="explain-choice">
                <input
                  type="radio"
                  name={`reason-${explanation.id}`}
                  value={value}
                  checked={state.reason === value}
                  onChange={() => update({ reason: value })}
                />
                {label}
              </label>
            ))}
          </fieldset>
          <label className="explain-note">
            Anything that would help us check it (optional)
            <textarea
              rows={3}
              maxLength={500}
              placeholder="For example, what it really is. Please leave out personal details."
              value={state.note}
              onChange={(event) => update({ note: event.target.value })}
            />
          </label>
          <p className="explain-muted">
            We receive which explanation this is, your answers and the app version. Never the name or path of anything
            on your computer. Signed in, we can reply to your account's email.
          </p>
          {/* Cleared while a send runs, so a second failure is said again. */}
          <LiveLine role="alert" look="warn-note" id={alertId}>
            {state.send === "failed" ? failedText : null}
          </LiveLine>
          <div className="explain-actions">
            <button
              type="button"
              className="btn btn-ghost"
              onClick={() => {
                focusNext.current = "wrong";
                update({ formOpen: false });
              }}
            >
              Cancel
            </button>
            <button
              type="submit"
              className="btn btn-primary"
              disabled={state.reason === null}
              {...busyButton(state.send === "sending")}
              aria-describedby={state.send === "failed" ? alertId : undefined}
            >
              {state.send === "sending" ? "Sending…" : "Send"}
            </button>
          </div>
        </form>
      )}
    </div>
  );
}
