// The update row alone on a page, holding its state the way the Settings
// screen does.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { UpdateRow } from "../../components/UpdateRow";
import type { UpdateRowState } from "../../components/updates";
import "../../styles/app.css";

function Holder() {
  const [state, setState] = useState<UpdateRowState>({ kind: "idle" });
  return <UpdateRow state={state} setState={setState} />;
}

createRoot(document.getElementById("root")!).render(<Holder />);
