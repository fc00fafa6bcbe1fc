// The update line under the sign-in card: one quiet check shortly after it
// shows, so a user stuck at sign-in can still reach a fixed version. A quiet
// check that finds nothing or fails leaves the line as it was.
import { useEffect, useRef, useState } from "react";
import { backend } from "../backend/facade";
import { checkForUpdate, installUpdate, probeSelfUpdate } from "./updates";

type LineStatus = "idle" | "checking" | "current" | "found" | "installing" | "failed";

const quietDelay = 2_500;

export function SignInUpdateLine() {
  const [status, setStatus] = useState<LineStatus>("idle");
  const [version, setVersion] = useState("");
  const live = useRef(true);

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
    setStatus("installing");
    try {
      await installUpdate(() => undefined);
    } catch {
      if (live.current) setStatus("failed");
    }
  };

  const again = (label: string) => (
    <button type="button" className="linklike" onClick={() => void check(false)}>
      {label}
    </button>
  );
  let body;
  switch (status) {
    case "idle":
      body = again("Check for updates");
      break;
    case "checking":
      body = (
        <button type="button" className="linklike" disabled>
          Checking…
        </button>
      );
      break;
    case "current":
      body = (
        <>
          Brumlet is up to date.{again("Check again")}
        </>
      );
      break;
    case "failed":
      body = (
        <>
          Couldn’t check for updates just now.{again("Check again")}
        </>
      );
      break;
    case "installing":
      body = "Installing…";
      break;
    case "found":
      body = (
        <>
          Version {version} is available.{" "}
          <button type="button" className="linklike" onClick={() => void install()}>
            Install it now
          </button>
        </>
      );
      break;
  }
  return <p className="signin-escape">{body}</p>;
}
