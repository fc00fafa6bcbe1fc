import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { PageRoot } from "./screens/PageRoot";
import "./styles/app.css";

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <PageRoot />
    </StrictMode>,
  );
}
