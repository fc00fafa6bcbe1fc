// The views of the shell view, named by every screen that switches them.
export type ViewId = "home" | "cleaner" | "duplicates" | "large" | "apps" | "startup" | "account" | "settings";

// The views whose clean ends in the completion view.
export type CleanTool = "cleaner" | "duplicates" | "large" | "apps";

// The three tools that scan before they show anything.
export type ScanView = "cleaner" | "duplicates" | "large";
