import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { facade, invokeCommand, withProgress } from "./backend/facade";
import { uiLog } from "./components/uiLog";
import { PageRoot } from "./screens/PageRoot";
import "./styles/app.css";

// Test builds only: the window and browser suites drive the facade itself.
if (import.meta.env.VITE_BRUMLET_TEST_HOOKS === "1") {
  Object.defineProperty(window, "__BRUMLET_PAGE_TEST__", {
    value: Object.freeze({ facade, invokeCommand, withProgress, uiLog }),
  });
}

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <PageRoot />
    </StrictMode>,
  );
}
