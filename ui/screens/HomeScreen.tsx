// The start view: what has been cleared so far, the tools as cards, and the
// contribute line. It starts no scan; a card only switches the view.
import { useState } from "react";
import { backend } from "../backend/facade";
import type { Lifetime } from "../backend/types";
import { viewHeading } from "../components/focusKeeper";
import { formatSize } from "../components/format";
import { ToolIcon } from "../components/icons";
import { useMountCall } from "../components/mountCall";
import { requestSettingFocus } from "../components/settingFocus";
import type { ViewId } from "./views";
import "../styles/home.css";

type CardId = Exclude<ViewId, "home">;

export const homeCards: { id: CardId; name: string; blurb: string }[] = [
  { id: "cleaner", name: "Disk Cleaner", blurb: "Find caches, junk files, logs and half-finished downloads." },
  { id: "duplicates", name: "Duplicate Finder", blurb: "Spot files you're storing more than once, byte for byte." },
  { id: "large", name: "Large & Old Files", blurb: "Surface the biggest things you haven't touched in months." },
  { id: "apps", name: "App Uninstaller", blurb: "Remove an app along with the leftovers it hides in your Library." },
  { id: "startup", name: "Startup Items", blurb: "See what launches at login and switch off what you don't need." },
  { id: "settings", name: "Scheduled Scans", blurb: "Check for clutter automatically, and choose what the app sends." },
  { id: "account", name: "Account", blurb: "Your email, your devices, and what each clean has cleared." },
];

const monthNames = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
];

// The local calendar date of a timestamp, as "17 November 2026"; empty when
// the text is not a date.
export function formatLongDate(text: string): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return "";
  return `${date.getDate()} ${monthNames[date.getMonth()]} ${date.getFullYear()}`;
}

interface PanelState {
  lifetime: Lifetime | null;
  syncActivity: boolean | null;
}

export function LifetimePanel({ onOpen }: { onOpen: (view: ViewId) => void }) {
  const [state, setState] = useState<PanelState>({ lifetime: null, syncActivity: null });

  // Failures leave the panel hidden or its account part empty, unlogged.
  useMountCall(
    () => backend.lifetimeStats(),
    (lifetime) => setState((current) => ({ ...current, lifetime })),
    () => undefined,
  );
  useMountCall(
    () => backend.getSettings(),
    (settings) => setState((current) => ({ ...current, syncActivity: settings.syncActivity === true })),
    () => undefined,
  );

  const { lifetime, syncActivity } = state;
  if (!lifetime || !(lifetime.cleans > 0)) return null;
  const total = lifetime.freedBytes + lifetime.binnedBytes;
  if (!(total > 0)) return null;
  const since = lifetime.since ? formatLongDate(lifetime.since) : "";
  const cleans = String(Math.trunc(lifetime.cleans));

  const keepRecord = () => {
    requestSettingFocus("sync-activity");
    onOpen("settings");
  };

  return (
    <div className="home-lifetime">
      <p className="home-lifetime-figure">
        Brumlet has cleared <b>{formatSize(total)}</b> on this computer
        {since !== "" && ` since ${since}`}, across {cleans} {lifetime.cleans === 1 ? "clean" : "cleans"}.
      </p>
      {lifetime.binnedBytes > 0 && (
        <p className="home-lifetime-note">
          {formatSize(lifetime.binnedBytes)} of that went to the Trash or Recycle Bin, and comes back once it is emptied.
        </p>
      )}
      <p className="home-lifetime-note">
        This total stays on this computer.{" "}
        {syncActivity === false && (
          <button type="button" className="linklike" onClick={keepRecord}>
            Keep a record on your account too
          </button>
        )}
        {syncActivity === true && "Your account keeps a record of each clean as well."}
      </p>
    </div>
  );
}

export function HomeScreen({ onOpen }: { onOpen: (view: ViewId) => void }) {
  const contribute = () => {
    backend.openContributePage().catch(() => undefined);
  };
  return (
    <div className="home">
      <div className="home-intro">
        <h1 {...viewHeading}>What would you like to tidy?</h1>
        <p>Everything runs on this device. Nothing is deleted until you've seen it and said so.</p>
      </div>
      <LifetimePanel onOpen={onOpen} />
      <div className="home-grid">
        {homeCards.map((card) => (
          <button key={card.id} type="button" className="home-card" onClick={() => onOpen(card.id)}>
            <ToolIcon view={card.id} />
            <span className="home-card-name">{card.name}</span>
            <span className="home-card-blurb">{card.blurb}</span>
          </button>
        ))}
      </div>
      <p className="home-contribute">
        Brumlet is free, with no paid tier and no adverts.{" "}
        <button type="button" className="linklike" onClick={contribute}>
          Contribute towards its development
        </button>{" "}
        if you would like to. Nothing changes either way.
      </p>
    </div>
  );
}
