// The offer above the main content when an automatic check found a newer
// version. Its state lives in the shell view, so a failed install keeps its
// text for the rest of the run.
import { backend } from "../backend/facade";
import { installUpdate, probeSelfUpdate } from "./updates";
import "../styles/updates.css";

export type InstallStatus = null | "starting" | "failed" | `${number}%`;

interface UpdateBarProps {
  version: string;
  installStatus: InstallStatus;
  setInstallStatus: (next: InstallStatus) => void;
  onLater: () => void;
  onDismiss: () => void;
}

export function UpdateBar({ version, installStatus, setInstallStatus, onLater, onDismiss }: UpdateBarProps) {
  const updateNow = async () => {
    if (!(await probeSelfUpdate())) {
      backend.openSitePage("/download").catch(() => undefined);
      return;
    }
    setInstallStatus("starting");
    try {
      await installUpdate((percent) => setInstallStatus(`${percent}%`));
    } catch {
      setInstallStatus("failed");
      void backend.reportProblem("update", "install-failed");
    }
  };

  let message;
  if (installStatus === null) {
    message = (
      <>
        Version <b>{version}</b> of Brumlet is available.
      </>
    );
  } else if (installStatus === "failed") {
    message = "That update did not install. You can try again from Settings.";
  } else if (installStatus === "starting") {
    message = `Installing ${version}… Brumlet will restart itself.`;
  } else {
    message = `Installing ${version}, ${installStatus} Brumlet will restart itself.`;
  }

  // The percent changes every chunk, so it is not said.
  return (
    <div className="update-bar" role="status" aria-live={installStatus?.endsWith("%") ? "off" : undefined}>
      {/* A new span for each text but the percent's: the text arrives as an element. */}
      <span key={installStatus?.endsWith("%") ? "installing" : installStatus ?? "offer"} role="generic">
        {message}
      </span>
      {installStatus === null && (
        <>
          <button type="button" className="btn btn-primary btn-small" onClick={() => void updateNow()}>
            Update now
          </button>
          <button type="button" className="btn btn-ghost btn-small" onClick={onLater}>
            Later, in Settings
          </button>
          <button type="button" className="btn btn-ghost btn-small" aria-label="Dismiss until next launch" onClick={onDismiss}>
            Not now
          </button>
        </>
      )}
    </div>
  );
}
