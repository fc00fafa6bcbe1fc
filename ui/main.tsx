import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { invokeCommand, withProgress } from "./backend/facade";
import { PageRoot } from "./screens/PageRoot";
import "./styles/app.css";

// Test builds only: the window's end-to-end suite drives the facade itself.
if (import.meta.env.VITE_BRUMLET_TEST_HOOKS === "1") {
  Object.defineProperty(window, "__BRUMLET_PAGE_TEST__", {
    value: Object.freeze({ invokeCommand, withProgress }),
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
