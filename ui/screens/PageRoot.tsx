import { useEffect } from "react";

// Window tests cannot see into the page; in test builds the root tells the
// program it has mounted and painted its first frame.
function reportMounted() {
  if (import.meta.env.VITE_BRUMLET_TEST_HOOKS !== "1") return;
  requestAnimationFrame(() => {
    fetch("/__mounted", { cache: "no-store" }).catch(() => undefined);
  });
}

let reported = false;

export function PageRoot() {
  useEffect(() => {
    // StrictMode runs effects twice in development; report once.
    if (reported) return;
    reported = true;
    reportMounted();
  }, []);

  return (
    <main className="page-root">
      <div className="brand-mark" aria-hidden="true" />
      <h1 className="brand-name">Brumlet</h1>
    </main>
  );
}
