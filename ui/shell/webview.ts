import { listen, type EventEnvelope, type Unlisten } from "./core";

export interface DragDropPayload {
  type: "enter" | "over" | "drop" | "leave";
  paths?: string[];
}

// The shell takes the paths from the view's own drag signals; the DOM drop
// event carries none.
export function onDragDropEvent(handler: (envelope: EventEnvelope<DragDropPayload>) => void): Promise<Unlisten> {
  return listen<DragDropPayload>("shell:drag-drop", handler);
}
