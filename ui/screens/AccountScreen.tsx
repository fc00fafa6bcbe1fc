// The account the service keeps for this user: e-mail preferences, devices,
// reported activity, an export, deletion and the ways to sign out.
import { useEffect, useRef, useState } from "react";
import { backend } from "../backend/facade";
import type { AccountActivity, AccountDevice, AccountSummary } from "../backend/types";
import { copyWhenReady } from "../components/clipboard";
import { ToggleSwitch } from "../components/controls";
import { viewHeading } from "../components/focusKeeper";
import { errorText, formatCount, formatSize } from "../components/format";
import { busyButton } from "../components/live";
import { formatRelativeTime } from "../components/relativeTime";
import "../styles/lists.css";
import "../styles/results.css";
import "../styles/settings.css";
import { Row, Section } from "./settingRows";

export const confirmPhrase = "delete my account";

export const platformLabels: Record<string, string> = { macos: "macOS", windows: "Windows", linux: "Linux" };

export const activityToolLabels: Record<string, string> = {
  junk: "Cleaned junk",
  duplicates: "Removed duplicates",
  "large-files": "Removed large files",
  apps: "Uninstalled an app",
  startup: "Changed startup items",
};

// Own keys only: a tool named "constructor" is no label.
const labelOf = (labels: Record<string, string>, key: string): string | undefined =>
  Object.prototype.hasOwnProperty.call(labels, key) ? labels[key] : undefined;

type Busy = null | "out" | "all" | { device: string };
type Prefs = Pick<AccountSummary, "marketingSimilar" | "marketingBroader" | "securityAlerts">;

// The service's summary as it came; a list it left out counts as empty.
const listOf = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

export function deviceLine(device: AccountDevice): string {
  const platform = labelOf(platformLabels, device.platform) ?? device.platform;
  const version = typeof device.appVersion === "string" && device.appVersion !== "" ? ` · version ${device.appVersion}` : "";
  const seen = device.revoked ? "will sign out next time it connects" : `last used ${formatRelativeTime(device.lastSeenAt)}`;
  return `${platform}${version} · ${seen}`;
}

export function activityLine(entry: AccountActivity, devices: AccountDevice[]): string {
  const count = `${formatCount(entry.filesAffected)} ${entry.filesAffected === 1 ? "item" : "items"}`;
  const freed = entry.bytesFreed > 0 ? ` · ${formatSize(entry.bytesFreed)} freed` : "";
  const mode = entry.mode === "permanent" ? " · deleted permanently" : " · to the bin";
  const device = devices.find((candidate) => candidate.deviceId === entry.deviceId);
  const where = device ? ` · ${device.name}` : "";
  return `${count}${freed}${mode}${where} · ${formatRelativeTime(entry.at)}`;
}


function Header() {
  return (
    <div className="results-bar">
      <h1 {...viewHeading}>Account</h1>
    </div>
  );
}

interface YourDataProps {
  onError: (text: string) => void;
  onSignedOut: () => void;
}

function YourDataSection({ onError, onSignedOut }: YourDataProps) {
  const [confirming, setConfirming] = useState(false);
  const [typed, setTyped] = useState("");
  const [deleting, setDeleting] = useState(false);
  const [exportNote, setExportNote] = useState<string | null>(null);

  const exportData = () => {
    // Started here, inside the click, while the write is still allowed.
    const text = backend.exportAccountData().then((answer) => JSON.stringify(answer, null, 2) ?? "null");
    copyWhenReady(text).then(
      () => setExportNote("Copied to your clipboard."),
      (failure: unknown) => onError(errorText(failure)),
    );
  };
  const deleteAccount = () => {
    setDeleting(true);
    backend.deleteAccount().then(onSignedOut, (failure: unknown) => {
      onError(errorText(failure));
      setDeleting(false);
    });
  };

  return (
    <Section heading="Your data">
      <Row title="Export what we hold" help="Your email, marketing history, devices and activity.">
        <button type="button" className="btn btn-secondary" disabled={deleting} onClick={exportData}>
          Export
        </button>
      </Row>
      {exportNote !== null && <p className="settings-footnote">{exportNote}</p>}
      <Row title="Delete your account" help="Permanent. Every device signs out, and marketing emails stop immediately.">
        <button type="button" className="btn btn-danger" onClick={() => setConfirming(!confirming)}>
          {confirming ? "Cancel" : "Delete"}
        </button>
      </Row>
      {confirming && (
        <div className="danger-confirm">
          <p className="settings-footnote">
            Type <b>{confirmPhrase}</b> to confirm. This cannot be undone, and Brumlet stays installed. Remove it from
            Settings if you want it gone too.
          </p>
          <input
            className="signin-input"
            value={typed}
            placeholder={confirmPhrase}
            aria-label={`Type ${confirmPhrase} to confirm`}
            onChange={(event) => setTyped(event.target.value)}
          />
          <button
            type="button"
            className="btn btn-danger"
            disabled={typed.trim() !== confirmPhrase || deleting}
            onClick={deleteAccount}
          >
            {deleting ? "Deleting…" : "Delete my account"}
          </button>
        </div>
      )}
    </Section>
  );
}

export function AccountScreen({ onSignedOut }: { onSignedOut: () => void }) {
  const [summary, setSummaryState] = useState<AccountSummary | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const shown = useRef<AccountSummary | null>(null);
  const prefChanges = useRef(0);
  const live = useRef(true);

  const setSummary = (next: AccountSummary) => {
    shown.current = next;
    setSummaryState(next);
  };
  const showError = (text: string) => {
    if (live.current) setError(text);
  };

  const load = () =>
    backend.accountSummary().then(
      (answer) => {
        if (!live.current) return;
        setSummary(answer);
        setError(null);
      },
      (failure: unknown) => showError(errorText(failure)),
    );

  const asked = useRef(false);
  useEffect(() => {
    live.current = true;
    if (!asked.current) {
      asked.current = true;
      void load();
    }
    return () => {
      live.current = false;
    };
  }, []);

  if (summary === null) {
    if (error === null) return <div className="empty-state">Loading your account…</div>;
    return (
      <div className="narrow">
        <Header />
        <p className="warn-note">{error}</p>
        <button type="button" className="btn btn-secondary" onClick={() => void load()}>
          Try again
        </button>
      </div>
    );
  }

  const devices = listOf<AccountDevice>(summary.devices);
  const activity = listOf<AccountActivity>(summary.activity);

  const setPrefs = (change: Partial<Prefs>) => {
    const before = shown.current;
    if (before === null) return;
    const prefs: Prefs = {
      marketingSimilar: before.marketingSimilar,
      marketingBroader: before.marketingBroader,
      securityAlerts: typeof before.securityAlerts === "boolean" ? before.securityAlerts : true,
      ...change,
    };
    const mine = ++prefChanges.current;
    setSummary({ ...before, ...prefs });
    backend.setMarketingPrefs(prefs.marketingSimilar, prefs.marketingBroader, prefs.securityAlerts).catch((failure: unknown) => {
      if (!live.current) return;
      // A later change carries all three values and settles the switches;
      // putting back this one's starting point would undo it.
      if (mine === prefChanges.current && shown.current !== null) {
        setSummary({
          ...shown.current,
          marketingSimilar: before.marketingSimilar,
          marketingBroader: before.marketingBroader,
          securityAlerts: before.securityAlerts,
        });
      }
      setError(errorText(failure));
    });
  };

  const signOut = () => {
    if (busy !== null) return;
    setBusy("out");
    backend.signOut().then(
      () => undefined,
      () => undefined,
    ).then(() => {
      if (live.current) setBusy(null);
      onSignedOut();
    });
  };
  const signOutEverywhere = () => {
    if (busy !== null) return;
    setBusy("all");
    backend.revokeAllDevices().then(
      () => {
        if (live.current) setBusy(null);
        onSignedOut();
      },
      (failure: unknown) => {
        showError(errorText(failure));
        if (live.current) setBusy(null);
      },
    );
  };
  const signOutDevice = (deviceId: string) => {
    if (busy !== null) return;
    setBusy({ device: deviceId });
    backend
      .revokeDevice(deviceId)
      .then(load, (failure: unknown) => showError(errorText(failure)))
      .then(() => {
        if (live.current) setBusy(null);
      });
  };

  const isBusy = busy !== null;
  const busyDevice = typeof busy === "object" && busy !== null ? busy.device : null;
  const prefSwitch = (key: keyof Prefs, title: string, help: string) => (
    <Row title={title} help={help}>
      <ToggleSwitch on={summary[key] === true} label={title} onChange={(next) => setPrefs({ [key]: next })} />
    </Row>
  );

  return (
    <div className="narrow">
      <Header />
      <Section heading="Signed in as">
        <Row title={summary.email ?? "Unknown"} help="This is the account every device shares." />
        <div className="setting-actions">
          <button type="button" className="btn btn-secondary" {...busyButton(isBusy)} onClick={signOut}>
            {busy === "out" ? "Signing out…" : "Sign out"}
          </button>
          <button type="button" className="btn btn-ghost" {...busyButton(isBusy)} onClick={signOutEverywhere}>
            Sign out everywhere
          </button>
        </div>
      </Section>

      <Section heading="Emails">
        {prefSwitch("marketingSimilar", "News about Brumlet and similar tools", "Occasional, and you can stop it at any time.")}
        {prefSwitch("marketingBroader", "Broader marketing and product news", "Everything else Quorvane does. Off unless you ask.")}
        {prefSwitch(
          "securityAlerts",
          "Tell me when a new computer signs in",
          "A short email the first time Brumlet is signed in on a computer, so you find out if it was not you. A security message rather than marketing, so unsubscribing above leaves it on.",
        )}
      </Section>

      <Section heading="Devices">
        {devices.length === 0 ? (
          <p className="settings-footnote">No devices recorded yet.</p>
        ) : (
          <ul className="account-list">
            {devices.map((device, index) => (
              <li key={`${device.deviceId}-${index}`} className="setting-row">
                <div className="setting-text">
                  <b>
                    {device.name}
                    {device.revoked && <span className="badge">signed out</span>}
                  </b>
                  <span>{deviceLine(device)}</span>
                </div>
                {!device.revoked && (
                  <button
                    type="button"
                    className="btn btn-secondary"
                    {...busyButton(isBusy)}
                    onClick={() => signOutDevice(device.deviceId)}
                  >
                    {busyDevice === device.deviceId ? "Signing out…" : "Sign out"}
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
      </Section>

      <Section heading="Activity">
        {activity.length === 0 ? (
          <p className="settings-footnote">
            Nothing here yet. Turn on <b>Sync activity to my account</b> in Settings and your cleans will be listed here,
            on every device.
          </p>
        ) : (
          <ul className="account-list">
            {activity.map((entry, index) => (
              <li key={index} className="setting-row">
                <div className="setting-text">
                  <b>{labelOf(activityToolLabels, entry.tool) ?? "Cleaned"}</b>
                  <span>{activityLine(entry, devices)}</span>
                </div>
              </li>
            ))}
          </ul>
        )}
        <p className="settings-footnote">
          This records what a clean amounted to: a tool, a count and a size. File names, folder paths and file contents
          are never uploaded.
        </p>
      </Section>

      <Section heading="Contribute">
        <Row
          title="Support the development of Brumlet"
          help="Free, no paid tier, no adverts. Any amount, and nothing in the app changes either way."
        >
          <button
            type="button"
            className="btn btn-secondary"
            onClick={() => void backend.openContributePage().catch(() => undefined)}
          >
            Contribute
          </button>
        </Row>
      </Section>

      <YourDataSection onError={showError} onSignedOut={onSignedOut} />

      {error !== null && <p className="warn-note">{error}</p>}
    </div>
  );
}
