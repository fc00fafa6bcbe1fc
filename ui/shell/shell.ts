// One chunk for every wrapper: the first operation the page needs loads it.
export { invoke, listen, type EventEnvelope, type Unlisten } from "./core";
export { onDragDropEvent, type DragDropPayload } from "./webview";
export { open as openDialog, type OpenOptions } from "./dialog";
export { check as checkUpdate, type Update, type DownloadEvent } from "./updater";
export { relaunch } from "./process";
