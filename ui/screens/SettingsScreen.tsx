// The user's settings, saved whole on every change, with the account's
// state, updates, help, removal of what Brumlet changed, and the log.
import { useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import { backend } from "../backend/facade";
import type { AuthStatus, Settings } from "../backend/types";
import { copyText } from "../components/clipboard";
import { ToggleSwitch } from "../components/controls";
import { viewHeading } from "../components/focusKeeper";
import { errorText, formatSize } from "../components/format";
import { LiveLine } from "../components/live";
import { takeSettingFocus } from "../components/settingFocus";
import { UpdateRow } from "../components/UpdateRow";
import type { UpdateRowState } from "../components/updates";
import "../styles/lists.css";
import "../styles/results.css";
import "../styles/settings.css";
import { Row, Section } from "./settingRows";

const GiB = 1024 ** 3;
const savedFor = 1_500;
const copiedFor = 2_000;
const focusFor = 2_400;

export const supportEmail: string = import.meta.env.VITE_BRUMLET_SUPPORT_EMAIL || "support@quorvane.com";

type Choice<T> = [T, string];

export const intervalChoices: Choice<number>[] = [
  [24, "Every day"],
  [168, "Every week"],
  [720, "Every month"],
];

export const thresholdChoices: Choice<number>[] = [
  [0.5 * GiB, "500 MB"],
  [GiB, "1 GB"],
  [2 * GiB, "2 GB"],
  [5 * GiB, "5 GB"],
];

export const cleanModeChoices: Choice<Settings["defaultCleanMode"]>[] = [
  ["trash", "Move to Trash or Recycle Bin"],
  ["permanent", "Delete permanently"],
];

type Switched = {
  [K in keyof Settings]: Settings[K] extends boolean ? K : never;
}[keyof Settings];

type Removal = { kind: "none" } | { kind: "confirm" } | { kind: "working" } | { kind: "result"; text: string };

// Timers that outlive the screen must change nothing.
function useLiveTimers() {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return {
    live,
    later(run: () => void, ms: number) {
      setTimeout(() => {
        if (live.current) run();
      }, ms);
    },
  };
}


interface SelectProps<T extends string | number> {
  label: string;
  value: T;
  choices: Choice<T>[];
  onPick: (value: T) => void;
}

// A stored value that is none of the choices shows the first one; the
// record keeps it until the user picks another.
function Select<T extends string | number>({ label, value, choices, onPick }: SelectProps<T>) {
  const shown = choices.some(([choice]) => choice === value) ? value : choices[0][0];
  return (
    <select
      className="select"
      aria-label={label}
      value={String(shown)}
      onChange={(event) => {
        const picked = choices.find(([choice]) => String(choice) === event.target.value);
        if (picked) onPick(picked[0]);
      }}
    >
      {choices.map(([choice, text]) => (
        <option key={String(choice)} value={String(choice)}>
          {text}
        </option>
      ))}
    </select>
  );
}

export function offlineNote(daysLeft: number | null): string | null {
  if (daysLeft === null || daysLeft >= 30) return null;
  return `You are offline. Brumlet will keep working for another ${daysLeft} day${daysLeft === 1 ? "" : "s"} without a connection.`;
}

export function removalText(restored: string[], finishHint: string): string {
  const n = restored.length;
  const put =
    n === 0
      ? "There were no startup items to put back. "
      : `Put back ${n} startup item${n === 1 ? "" : "s"}: ${restored.join(", ")}. `;
  return `${put}Settings and sign-in removed. ${finishHint}`;
}

function DiagnosticsSection() {
  const [log, setLog] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const { live, later } = useLiveTimers();

  const read = () => {
    backend.readLog().then(
      (text) => {
        const trimmed = String(text).trim();
        if (live.current) setLog(trimmed === "" ? "Nothing logged yet." : trimmed);
      },
      (failure: unknown) => {
        if (live.current) setLog(errorText(failure));
      },
    );
  };
  const copy = (text: string) => {
    copyText(text).then(
      () => {
        if (!live.current) return;
        setCopied(true);
        later(() => setCopied(false), copiedFor);
      },
      () => undefined,
    );
  };
  const clear = () => {
    backend.clearLog().then(read, (failure: unknown) => {
      if (live.current) setLog(errorText(failure));
    });
  };

  return (
    <Section heading="Diagnostics">
      <Row
        title="Activity log"
        help="What the app has been doing, and anything that failed. File names, folder paths and email addresses are removed before a line is written, so this is safe to send us."
      >
        <button type="button" className="btn btn-secondary" onClick={log === null ? read : () => setLog(null)}>
          {log === null ? "Show" : "Hide"}
        </button>
      </Row>
      {log !== null && (
        <>
          {/* A Tab stop, so the keys scroll a log longer or wider than its box. */}
          <pre className="log-view" tabIndex={0} role="region" aria-label="Activity log">
            {log}
          </pre>
          <div className="setting-actions">
            <button type="button" className="btn btn-secondary" onClick={() => copy(log)}>
              {copied ? "Copied" : "Copy"}
            </button>
            <button type="button" className="btn btn-ghost" onClick={clear}>
              Clear
            </button>
          </div>
        </>
      )}
    </Section>
  );
}

interface SettingsScreenProps {
  auth: AuthStatus;
  onSignedOut: () => void;
}

export function SettingsScreen({ auth, onSignedOut }: SettingsScreenProps) {
  const [settings, setSettingsState] = useState<Settings | null>(null);
  // Counted, so each completed save says "Saved" again.
  const [saved, setSaved] = useState<{ shown: boolean; saves: number }>({ shown: false, saves: 0 });
  const [rowState, setRowState] = useState<UpdateRowState>({ kind: "idle" });
  const [removal, setRemoval] = useState<Removal>({ kind: "none" });
  const [signOutError, setSignOutError] = useState<string | null>(null);
  // Counted, so each failure puts its words up afresh: a screen reader reads
  // a change of the alert, not an alert that stays the same.
  const [saveError, setSaveError] = useState<{ text: string; failures: number } | null>(null);
  const questionId = useId();
  const removeButton = useRef<HTMLButtonElement>(null);
  const removalLine = useRef<HTMLElement>(null);
  const { live, later } = useLiveTimers();
  // Two changes in one turn: the second builds on the first.
  const current = useRef<Settings | null>(null);

  const setSettings = (next: Settings) => {
    current.current = next;
    setSettingsState(next);
  };

  const asked = useRef(false);
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    backend.getSettings().then(
      (answer) => {
        if (live.current) setSettings(answer);
      },
      () => undefined,
    );
  }, []);

  // In the commit that shows the rows, before the focus that left with the
  // screen that asked goes to the heading: the row's own switch takes it,
  // and keeps the row where the centring put it.
  useLayoutEffect(() => {
    if (settings === null) return;
    const id = takeSettingFocus();
    if (id === null) return;
    const row = document.getElementById(id);
    if (!row) return;
    row.scrollIntoView({ block: "center" });
    row.classList.add("setting-row-focus");
    setTimeout(() => row.classList.remove("setting-row-focus"), focusFor);
    row.querySelector<HTMLElement>('[role="switch"]')?.focus({ preventScroll: true });
  }, [settings]);

  if (settings === null) return <div className="empty-state">Loading settings…</div>;

  const change = <K extends keyof Settings>(key: K, value: Settings[K]) => {
    const base = current.current;
    if (base === null) return;
    const next = { ...base, [key]: value };
    setSettings(next);
    backend.saveSettings(next).then(
      () => {
        if (!live.current) return;
        setSaveError(null);
        setSaved((current) => ({ shown: true, saves: current.saves + 1 }));
        later(() => setSaved((current) => ({ ...current, shown: false })), savedFor);
      },
      // The control shows a value that was not kept: say so, and show what
      // is stored instead.
      (failure: unknown) => {
        if (!live.current) return;
        // An earlier save's Saved would read as this one's.
        setSaved((current) => ({ ...current, shown: false }));
        setSaveError((shown) => ({
          text: `That did not finish: ${errorText(failure)}`,
          failures: (shown?.failures ?? 0) + 1,
        }));
        backend.getSettings().then(
          (stored) => {
            if (live.current) setSettings(stored);
          },
          () => undefined,
        );
      },
    );
  };
  const toggle = (key: Switched, label: string) => (
    <ToggleSwitch on={settings[key]} label={label} onChange={(next) => change(key, next)} />
  );

  const signOut = () => {
    setSignOutError(null);
    backend.signOut().then(onSignedOut, (failure: unknown) => {
      if (live.current) setSignOutError(errorText(failure));
    });
  };
  // The line that tells how the removal went takes the focus from "Yes,
  // remove it", which goes with its question.
  const remove = () => {
    removalLine.current?.focus();
    setRemoval({ kind: "working" });
    backend.prepareUninstall().then(
      (answer) => {
        if (live.current) setRemoval({ kind: "result", text: removalText(answer.restoredStartupItems, answer.finishHint) });
      },
      (failure: unknown) => {
        if (live.current) setRemoval({ kind: "result", text: `That did not finish: ${errorText(failure)}` });
      },
    );
  };

  const offline = offlineNote(auth.offlineDaysLeft);
  const storageWarning = typeof auth.storageWarning === "string" && auth.storageWarning !== "" ? auth.storageWarning : null;

  return (
    <div className="narrow">
      <div className="results-bar">
        <h1 {...viewHeading}>Settings</h1>
        <LiveLine as="span" role="status" look="selected-note" turn={saved.saves}>
          {saved.shown ? "Saved" : null}
        </LiveLine>
        <LiveLine role="alert" look="warn-note" turn={saveError?.failures}>
          {saveError?.text}
        </LiveLine>
      </div>

      <Section heading="Scheduled Scans">
        <Row
          title="Run scheduled scans"
          help="Brumlet runs a scan in the background and tells you when there's enough to be worth clearing. It never deletes anything on its own."
        >
          {toggle("scheduleEnabled", "Scheduled scans")}
        </Row>
        {settings.scheduleEnabled && (
          <>
            <Row title="How often">
              <Select
                label="How often"
                value={settings.intervalHours}
                choices={intervalChoices}
                onPick={(value) => change("intervalHours", value)}
              />
            </Row>
            <Row title="Only tell me above" help={`Currently ${formatSize(settings.thresholdBytes)}`}>
              <Select
                label="Only tell me above"
                value={settings.thresholdBytes}
                choices={thresholdChoices}
                onPick={(value) => change("thresholdBytes", value)}
              />
            </Row>
          </>
        )}
      </Section>

      <Section heading="Behaviour">
        <Row title="Open at login" help="Start quietly in the menu bar, or the system tray, when you log in.">
          {toggle("launchAtLogin", "Open at login")}
        </Row>
        <Row
          title="Keep running when the window closes"
          help="Closing the window hides it to the menu bar, or the system tray, instead of quitting."
        >
          {toggle("minimiseToTray", "Keep running when the window closes")}
        </Row>
        <Row title="Default when cleaning" help="You can still change this each time you clean.">
          <Select
            label="Default when cleaning"
            value={settings.defaultCleanMode}
            choices={cleanModeChoices}
            onPick={(value) => change("defaultCleanMode", value)}
          />
        </Row>
      </Section>

      <Section heading="Privacy">
        <Row
          title="Send anonymous usage statistics"
          help="Helps us see which tools people actually use. It never includes file names, paths or contents, and carries no identifier that could link sessions back to you. Turning this off stops it immediately."
        >
          {toggle("telemetryEnabled", "Send anonymous usage statistics")}
        </Row>
        <Row
          id="sync-activity"
          title="Sync activity to my account"
          help="Records what each clean amounted to: a tool, a count and a size, so your history shows on every device, in Account and on the website. File names, folder paths and file contents are never uploaded. Your account page then shows the total you have cleared, and if you get our news you will also get a short monthly note of it. Unlike the statistics above, this is linked to your account, which is why it is off until you ask for it."
        >
          {toggle("syncActivity", "Sync activity to my account")}
        </Row>
        <Row
          title="Send me reminders"
          help="Lets us know three things: whether a schedule is switched on, whether you have used Brumlet, and when a scheduled scan could not run. No file names, no folder paths, no counts and no sizes. It exists so a reminder email can be about something true rather than a guess. Switching it off stops the reporting and the reminders together."
        >
          {toggle("reminders", "Send me reminders")}
        </Row>
      </Section>

      <Section heading="Account">
        <Row
          title={auth.email ? auth.email : "Signed in"}
          help="Manage your email preferences, your devices, your activity, a copy of your data or account deletion from the Account tile."
        >
          <button
            type="button"
            className="btn btn-secondary"
            onClick={() => void backend.openAccountPage().catch(() => undefined)}
          >
            Manage account
          </button>
        </Row>
        {offline !== null && <p className="warn-note">{offline}</p>}
        {storageWarning !== null && <p className="warn-note">{storageWarning}</p>}
        <Row title="Sign out" help="You'll need to sign in again to use Brumlet.">
          <button type="button" className="btn btn-secondary" onClick={signOut}>
            Sign out
          </button>
        </Row>
        <LiveLine role="alert" look="warn-note">
          {signOutError}
        </LiveLine>
      </Section>

      <Section heading="Updates">
        <Row
          title="Check for updates automatically"
          help="Brumlet asks our server whether a newer version exists when it starts. That request tells us the version you are running and your platform, and nothing else. Updates are never installed without you choosing to."
        >
          {toggle("autoCheckUpdates", "Check for updates automatically")}
        </Row>
        <UpdateRow state={rowState} setState={setRowState} />
      </Section>

      <Section heading="Help">
        <Row
          title="Answers and troubleshooting"
          help={`Common questions about each tool, what gets cleaned and what never does. If the answer is not there, write to us at ${supportEmail}.`}
        >
          <button
            type="button"
            className="btn btn-secondary"
            onClick={() => void backend.openSitePage("/help").catch(() => undefined)}
          >
            Open help
          </button>
        </Row>
      </Section>

      <Section heading="Remove Brumlet">
        <Row
          title="Undo everything and uninstall"
          help="Puts back every startup item Brumlet disabled, stops it opening at login, signs you out and deletes its settings. Then it tells you how to remove the app itself. Your files are untouched: anything already in the Trash stays there."
        >
          <button
            type="button"
            className="btn btn-secondary"
            ref={removeButton}
            disabled={removal.kind === "working"}
            aria-expanded={removal.kind === "confirm"}
            aria-controls={removal.kind === "confirm" ? questionId : undefined}
            onClick={() => setRemoval({ kind: "confirm" })}
          >
            Remove
          </button>
        </Row>
        {/* The question opens under Remove, which keeps the focus: the next Tab reaches it. */}
        {removal.kind === "confirm" && (
          <div className="warn-note" id={questionId}>
            <p>
              This cannot be undone from inside the app, though nothing it does is destructive: your login items come
              back on, and you can always install Brumlet again.
            </p>
            <div className="settings-actions">
              <button type="button" className="btn btn-danger" onClick={remove}>
                Yes, remove it
              </button>
              <button
                type="button"
                className="btn btn-ghost"
                onClick={() => {
                  removeButton.current?.focus();
                  setRemoval({ kind: "none" });
                }}
              >
                Cancel
              </button>
            </div>
          </div>
        )}
        <LiveLine
          as="div"
          role="status"
          tabIndex={-1}
          ref={removalLine}
          look={removal.kind === "working" ? "settings-note" : "warn-note"}
        >
          {removal.kind === "working" ? "Putting things back…" : removal.kind === "result" ? removal.text : null}
        </LiveLine>
      </Section>

      <DiagnosticsSection />

      <p className="settings-footnote">Brumlet scans this device locally. File names, paths and contents are never uploaded.</p>
    </div>
  );
}
