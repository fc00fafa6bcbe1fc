// The Settings screen's update row: checks on demand. Installing from here
// comes with the updater's page side.
import type { Dispatch, SetStateAction } from "react";
import { errorText } from "./format";
import { checkForUpdate, type UpdateRowState } from "./updates";

interface UpdateRowProps {
  state: UpdateRowState;
  setState: Dispatch<SetStateAction<UpdateRowState>>;
}

export function UpdateRow({ state, setState }: UpdateRowProps) {
  const check = () => {
    setState({ kind: "checking" });
    checkForUpdate().then(
      (found) => setState(found ? { kind: "available", version: found.version, notes: found.notes } : { kind: "current" }),
      (failure: unknown) => setState({ kind: "error", message: errorText(failure) }),
    );
  };
  const [title, line] =
    state.kind === "current"
      ? ["You are up to date", "No newer version is available."]
      : state.kind === "available"
        ? [`Version ${state.version} is available`, state.notes]
        : state.kind === "error"
          ? ["Could not check for updates", state.message]
          : ["Check now", "Look for a newer version straight away."];
  return (
    <div className="setting-row">
      <div className="setting-text">
        <b>{title}</b>
        <span>{line}</span>
      </div>
      <button type="button" className="btn btn-secondary" disabled={state.kind === "checking"} onClick={check}>
        {state.kind === "checking" ? "Checking…" : "Check now"}
      </button>
    </div>
  );
}
