import { useEffect, useState } from "react";
import { inShell } from "../backend/facade";
import { BrandMark, ToolIcon } from "../components/icons";

// Window tests cannot see into the page; in test builds the root tells the
// program it has mounted and painted its first frame.
function reportMounted() {
  if (import.meta.env.VITE_BRUMLET_TEST_HOOKS !== "1") return;
  requestAnimationFrame(() => {
    fetch("/__mounted", { cache: "no-store" }).catch(() => undefined);
  });
}

let reported = false;

const navigation: [string, string][] = [
  ["cleaner", "Disk Cleaner"],
  ["duplicates", "Duplicate Finder"],
  ["large", "Large & Old Files"],
  ["apps", "App Uninstaller"],
  ["startup", "Startup Items"],
  ["account", "Account"],
  ["settings", "Settings"],
];

// The window's frame around the home view; the screens fill it in later.
export function PageRoot() {
  const [view, setView] = useState("home");
  useEffect(() => {
    // StrictMode runs effects twice in development; report once.
    if (reported) return;
    reported = true;
    reportMounted();
  }, []);

  return (
    <div className="app">
      <div className="titlebar-drag" data-brumlet-drag-region="" />
      <aside className="sidebar">
        <button type="button" className="brand" onClick={() => setView("home")}>
          <BrandMark size={28} />
          <span className="brand-text">
            <span className="brand-name">Brumlet</span>
          </span>
        </button>
        <nav>
          {navigation.map(([id, label]) => (
            <button
              key={id}
              type="button"
              className={view === id ? "nav-item active" : "nav-item"}
              onClick={() => setView(id)}
            >
              <ToolIcon view={id} />
              {label}
            </button>
          ))}
        </nav>
        <div className="sidebar-foot">{!inShell && <span className="demo-pill">Design preview</span>}</div>
      </aside>
      <main className="content">
        {view === "home" && (
          <section className="home-intro narrow">
            <h1>What would you like to tidy?</h1>
            <p>Everything runs on this device. Nothing is deleted until you've seen it and said so.</p>
          </section>
        )}
      </main>
    </div>
  );
}
