import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { facade, invokeCommand, withProgress } from "./backend/facade";
import { uiLog } from "./components/uiLog";
import { AppShell } from "./screens/AppShell";
import "./styles/app.css";

// Test builds only: the window and browser suites drive the facade itself.
if (import.meta.env.VITE_BRUMLET_TEST_HOOKS === "1") {
  Object.defineProperty(window, "__BRUMLET_PAGE_TEST__", {
    value: Object.freeze({ facade, invokeCommand, withProgress, uiLog }),
  });
}

const platform = navigator.platform || navigator.userAgent;
if (/Mac|iPhone|iPad/.test(platform)) document.documentElement.classList.add("is-mac");

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <AppShell />
    </StrictMode>,
  );
}
