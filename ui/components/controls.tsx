import type { MouseEvent } from "react";

interface ToggleSwitchProps {
  on: boolean;
  onChange: (next: boolean) => void;
  label: string;
  busy?: boolean;
}

// Shows `on` until its owner changes it.
export function ToggleSwitch({ on, onChange, label, busy = false }: ToggleSwitchProps) {
  const classes = ["toggle", on && "on", busy && "busy"].filter(Boolean).join(" ");
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={classes}
      disabled={busy}
      onClick={() => onChange(!on)}
    >
      <span className="knob" />
    </button>
  );
}

export type TriState = "on" | "mixed" | "off";

interface TriStateCheckboxProps {
  state: TriState | string;
  onToggle: () => void;
  label: string;
}

export function TriStateCheckbox({ state, onToggle, label }: TriStateCheckboxProps) {
  const on = state === "on";
  const mixed = state === "mixed";
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={mixed ? "mixed" : on}
      aria-label={label}
      className={["check", on && "on", mixed && "mixed"].filter(Boolean).join(" ")}
      onClick={(event: MouseEvent) => {
        // The row around the box has a click of its own (opening it).
        event.stopPropagation();
        onToggle();
      }}
    >
      {on ? "✓" : mixed ? "−" : ""}
    </button>
  );
}
