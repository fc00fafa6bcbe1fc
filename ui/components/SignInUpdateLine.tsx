// The update line under the sign-in card: one quiet check shortly after it
// shows, so a user stuck at sign-in can still reach a fixed version. A quiet
// check that finds nothing or fails leaves the line as it was.
import { useEffect, useRef, useState } from "react";
import { backend } from "../backend/facade";
import { busyButton, LiveLine } from "./live";
import { checkForUpdate, installUpdate, probeSelfUpdate } from "./updates";

type LineStatus = "idle" | "checking" | "current" | "found" | "installing" | "failed";

const quietDelay = 2_500;

export function SignInUpdateLine() {
  const [status, setStatus] = useState<LineStatus>("idle");
  const [version, setVersion] = useState("");
  const live = useRef(true);
  const said = useRef<HTMLElement>(null);
  const button = useRef<HTMLButtonElement>(null);

  const check = async (quiet: boolean) => {
    setStatus("checking");
    try {
      const found = await checkForUpdate();
      if (!live.current) return;
      if (found) {
        setVersion(found.version);
        setStatus("found");
      } else {
        setStatus(quiet ? "idle" : "current");
      }
    } catch {
      if (live.current) setStatus(quiet ? "idle" : "failed");
    }
  };

  useEffect(() => {
    live.current = true;
    const timer = setTimeout(() => {
      backend.getSettings().then(
        (settings) => {
          if (live.current && settings?.autoCheckUpdates === true) void check(true);
        },
        () => undefined,
      );
    }, quietDelay);
    return () => {
      live.current = false;
      clearTimeout(timer);
    };
  }, []);

  const install = async () => {
    if (!(await probeSelfUpdate())) {
      backend.openSitePage("/download").catch(() => undefined);
      return;
    }
    // The button goes while it installs: the line that says so takes the focus.
    if (button.current !== null && document.activeElement === button.current) said.current?.focus();
    setStatus("installing");
    try {
      await installUpdate(() => undefined);
    } catch {
      if (live.current) setStatus("failed");
    }
  };

  // The line's text is said at each answer; its one button keeps the focus
  // from "Check for updates" through "Checking…" to "Check again" or
  // "Install it now".
  const text: Record<LineStatus, string | null> = {
    idle: null,
    checking: null,
    current: "Brumlet is up to date.",
    failed: "Couldn’t check for updates just now.",
    installing: "Installing…",
    found: `Version ${version} is available. `,
  };
  const label: Record<LineStatus, string | null> = {
    idle: "Check for updates",
    checking: "Checking…",
    current: "Check again",
    failed: "Check again",
    installing: null,
    found: "Install it now",
  };
  const shown = label[status];
  return (
    <p className="signin-escape">
      <LiveLine as="span" role="status" tabIndex={-1} ref={said}>
        {text[status]}
      </LiveLine>
      {shown !== null && (
        <button
          type="button"
          className="linklike"
          ref={button}
          {...busyButton(status === "checking")}
          onClick={() => {
            if (status === "found") void install();
            else if (status !== "checking") void check(false);
          }}
        >
          {shown}
        </button>
      )}
    </p>
  );
}
