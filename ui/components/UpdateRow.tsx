// The Settings screen's update row: checks and installs on demand. Its state
// belongs to the screen; the row keeps only what it asks once when shown,
// whether this copy can replace itself and the running version.
import { useEffect, useRef, useState } from "react";
import { backend } from "../backend/facade";
import { errorText } from "./format";
import { busyButton } from "./live";
import { checkForUpdate, installUpdate, probeSelfUpdate, type UpdateRowState } from "./updates";
import "../styles/updates.css";

interface UpdateRowProps {
  state: UpdateRowState;
  setState: (next: UpdateRowState) => void;
}

const packageNote = "This copy was installed from a package, so it updates from the download page rather than from here.";

export function UpdateRow({ state, setState }: UpdateRowProps) {
  const [selfUpdate, setSelfUpdate] = useState<boolean | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const live = useRef(true);
  const asked = useRef(false);

  useEffect(() => {
    live.current = true;
    // Strict mode mounts twice; the row asks once.
    if (asked.current) return () => void (live.current = false);
    asked.current = true;
    probeSelfUpdate().then((able) => live.current && setSelfUpdate(able));
    backend.appVersion().then(
      (version) => live.current && setRunning(version),
      () => undefined,
    );
    return () => {
      live.current = false;
    };
  }, []);

  const busy = state.kind === "checking" || state.kind === "downloading";

  const check = async () => {
    if (busy) return;
    setState({ kind: "checking" });
    try {
      const found = await checkForUpdate();
      setState(found ? { kind: "available", version: found.version, notes: found.notes } : { kind: "current" });
    } catch (error) {
      setState({ kind: "error", message: errorText(error) });
      if (navigator.onLine) void backend.reportProblem("update", "check-failed");
    }
  };

  const install = async () => {
    if (!(await probeSelfUpdate())) {
      backend.openSitePage("/download").catch(() => undefined);
      return;
    }
    setState({ kind: "downloading", percent: 0 });
    try {
      await installUpdate((percent) => setState({ kind: "downloading", percent }));
      setState({ kind: "ready" });
    } catch (error) {
      setState({ kind: "error", message: errorText(error) });
      void backend.reportProblem("update", "install-failed");
    }
  };

  let title: string;
  let detail: string;
  switch (state.kind) {
    case "available":
      title = `Version ${state.version} is available`;
      detail = selfUpdate === false ? packageNote : state.notes || "Choose Update to download and install it.";
      break;
    case "current":
      title = "You are up to date";
      detail = `${running !== null ? `Running version ${running}. ` : ""}No newer version is available.`;
      break;
    case "downloading":
      title = `Downloading… ${state.percent}%`;
      detail = "Brumlet will restart once it has installed.";
      break;
    case "ready":
      title = "Installed";
      detail = "Restarting into the new version.";
      break;
    case "error":
      title = "Could not check for updates";
      detail = state.message;
      break;
    default:
      title = "Check now";
      detail =
        running !== null
          ? `You are running version ${running}. Look for a newer one straight away.`
          : "Look for a newer version straight away.";
  }

  // One button throughout, so the focus stays on it: "Check now" while
  // busy keeps the focus, unavailable, and does nothing.
  const button =
    state.kind === "available" ? (
      <button type="button" className="btn btn-primary" onClick={() => void install()}>
        {selfUpdate === false ? "Open download page" : "Update"}
      </button>
    ) : (
      <button type="button" className="btn btn-secondary" {...busyButton(busy)} onClick={() => void check()}>
        {state.kind === "checking" ? "Checking…" : "Check now"}
      </button>
    );

  // The texts say each answer and nothing else: not the idle text (which
  // changes when the version arrives, and comes back while checking), not
  // the download's percent, which changes every chunk.
  const answered = state.kind === "available" || state.kind === "current" || state.kind === "ready" || state.kind === "error";
  return (
    <div className="setting-row">
      <div className="setting-text" role="status" aria-atomic="true" aria-live={answered ? undefined : "off"}>
        {/* A new bold line for each state: the answer arrives as an element. */}
        <b key={state.kind} role="generic">
          {title}
        </b>
        <span>{detail}</span>
      </div>
      {button}
    </div>
  );
}
