// The records the page receives, keyed as the system sends them. The page
// never builds them; the facade neither checks nor converts them.

export interface JunkEntry {
  path: string;
  name: string;
  bytes: number;
  files: number;
  isDir: boolean;
}

export type JunkCategoryId = "app_caches" | "junk_files" | "logs" | "downloads" | "dev_caches";

export interface JunkCategory {
  id: JunkCategoryId;
  name: string;
  totalBytes: number;
  lockedCount: number;
  entries: JunkEntry[];
  defaultSelected: boolean;
  note?: string;
}

export interface JunkScanResult {
  categories: JunkCategory[];
  totalBytes: number;
}

export interface DuplicateGroup {
  bytesEach: number;
  paths: string[];
}

export interface DuplicateScanResult {
  root: string;
  scannedFiles: number;
  wastedBytes: number;
  groups: DuplicateGroup[];
}

export type LargeFileKind = "Archive" | "Photo" | "Video" | "Audio" | "Document" | "Installer or disk image" | "Other";

export interface LargeFile {
  path: string;
  name: string;
  bytes: number;
  modifiedDaysAgo: number | null;
  kind: LargeFileKind;
}

export interface LargeFileScanResult {
  root: string;
  scannedFiles: number;
  totalBytes: number;
  files: LargeFile[];
}

export interface FailureTally {
  denied: number;
  outsideFence: number;
  other: number;
  osErrors: number[];
}

export interface CleanOutcome {
  freedBytes: number;
  deletedCount: number;
  failedCount: number;
  skippedCount: number;
  failures: FailureTally;
  failedPaths: string[];
  // Absent from an outcome the page builds itself (an administrator removal).
  heldBack?: number;
  freeBefore?: number;
  freeAfter?: number;
}

export interface ScanProgress {
  percent: number;
  currentPath: string;
}

export interface DupProgress {
  phase: "walking" | "hashing";
  scannedFiles: number;
  hashedFiles: number;
  totalToHash: number;
}

export interface LargeProgress {
  scannedFiles: number;
  currentPath: string;
}

export interface CleanProgress {
  done: number;
  total: number;
}

export interface InstalledApp {
  id: string;
  name: string;
  version: string;
  path: string;
  appBytes: number;
  leftovers: JunkEntry[];
  leftoverBytes: number;
  modifiedDaysAgo: number | null;
  uninstallCommand: string | null;
  removable: boolean;
  protection: "admin" | "system" | null;
}

export interface AppList {
  apps: InstalledApp[];
  supported: boolean;
  note: string;
}

export interface StartupItem {
  id: string;
  name: string;
  path: string;
  source: string;
  command: string;
  enabled: boolean;
  protected: boolean;
}

export interface StartupList {
  items: StartupItem[];
  supported: boolean;
  note: string;
}

export type ExplanationContext = "cache" | "startup" | "file" | "logs" | "leftover" | "data" | (string & {});

export interface Query {
  context: ExplanationContext;
  names: string[];
  path: string;
}

export type Verdict = "check" | "safe-rebuilds" | "safe" | "keep";

export interface ExplanationRow {
  id: string;
  title: string;
  what: string;
  remove: string;
  verdict: Verdict;
  sourceHost: string;
  reviewed: string;
}

// A knowledge-base entry as the engine's file holds it.
export interface Explanation {
  id: string;
  title: string;
  what: string;
  remove: string;
  verdict: Verdict;
  platforms: string[];
  contexts: string[];
  keys: { names: string[]; prefixes: string[]; paths: string[]; extensions: string[] };
  source: string;
  reviewed: string;
}

export type CleanMode = "trash" | "permanent";
export type CleanScope = "junk" | "apps" | "duplicates" | "largeFiles";

export interface Settings {
  scheduleEnabled: boolean;
  intervalHours: number;
  thresholdBytes: number;
  launchAtLogin: boolean;
  minimiseToTray: boolean;
  defaultCleanMode: CleanMode;
  telemetryEnabled: boolean;
  autoCheckUpdates: boolean;
  syncActivity: boolean;
  reminders: boolean;
}

export interface Lifetime {
  freedBytes: number;
  binnedBytes: number;
  cleans: number;
  since: string | null;
  last: string | null;
  fromLog: boolean;
}

export interface UninstallPreparation {
  restoredStartupItems: string[];
  settingsRemoved: boolean;
  signedOut: boolean;
  finishHint: string;
}

export interface AdminRemoval {
  removed: boolean;
  cancelled: boolean;
}

export interface AuthStatus {
  signedIn: boolean;
  email: string | null;
  offlineDaysLeft: number | null;
  unconfigured: boolean;
  storageWarning: string | null;
}

export interface SignInStart {
  verifyUrl: string;
  expiresInSeconds: number;
  userCode: string | null;
  pairingUrl: string;
  emailCodes: boolean;
}

export type SignInPoll = { status: "pending" | "expired" } | { status: "authorised"; email: string };

export interface RequestEmailResponse {
  delivered: boolean;
  expiresInMinutes: number;
}

export interface AccountDevice {
  deviceId: string;
  name: string;
  platform: string;
  appVersion: string;
  lastSeenAt: number;
  revoked: boolean;
}

export interface AccountActivity {
  tool: string;
  filesAffected: number;
  bytesFreed: number;
  mode: string;
  deviceId: string;
  at: number;
}

// Passed through from the account service as it came; these are the keys the page reads.
export interface AccountSummary {
  email: string | null;
  marketingSimilar: boolean;
  marketingBroader: boolean;
  securityAlerts: boolean;
  devices: AccountDevice[];
  activity: AccountActivity[];
}

export type ProblemArea = "update" | "sign-in";

// One method per command (log_from_ui excepted: the logger sends it) plus the folder picker.
export interface Backend {
  scanJunk(onProgress: (progress: ScanProgress) => void): Promise<JunkScanResult>;
  scanDuplicates(root: string, onProgress: (progress: DupProgress) => void): Promise<DuplicateScanResult>;
  scanLargeFiles(
    root: string,
    minBytes: number,
    onProgress: (progress: LargeProgress) => void,
  ): Promise<LargeFileScanResult>;
  cleanFiles(
    paths: string[],
    mode: CleanMode,
    scope: CleanScope,
    onProgress: (done: number, total: number) => void,
  ): Promise<CleanOutcome>;
  cancelScan(): Promise<null>;
  defaultScanRoot(): Promise<string>;
  listApps(): Promise<AppList>;
  runUninstaller(command: string): Promise<null>;
  removeAppAdmin(path: string, name: string, mode: CleanMode): Promise<AdminRemoval>;
  listStartupItems(): Promise<StartupList>;
  setStartupEnabled(id: string, enabled: boolean): Promise<null>;
  explainRows(queries: Query[]): Promise<(ExplanationRow | null)[]>;
  openExplanationSource(id: string): Promise<null>;
  flagExplanation(id: string, reason: string, note: string): Promise<null>;
  reportProblem(area: ProblemArea, kind: string): Promise<void>;
  authStatus(): Promise<AuthStatus>;
  startSignIn(openBrowser?: boolean): Promise<SignInStart>;
  pollSignIn(): Promise<SignInPoll>;
  requestEmailCode(email: string, marketingSimilar: boolean, marketingBroader: boolean): Promise<RequestEmailResponse>;
  submitEmailCode(email: string, code: string): Promise<unknown>;
  signOut(): Promise<null>;
  openAccountPage(): Promise<null>;
  openSitePage(path: string): Promise<null>;
  openContributePage(): Promise<null>;
  canSelfUpdate(): Promise<boolean>;
  appVersion(): Promise<string>;
  readLog(): Promise<string>;
  clearLog(): Promise<null>;
  lifetimeStats(): Promise<Lifetime>;
  accountSummary(): Promise<AccountSummary>;
  setMarketingPrefs(marketingSimilar: boolean, marketingBroader: boolean, securityAlerts?: boolean): Promise<unknown>;
  revokeDevice(deviceId: string): Promise<unknown>;
  revokeAllDevices(): Promise<unknown>;
  exportAccountData(): Promise<unknown>;
  deleteAccount(): Promise<unknown>;
  prepareUninstall(): Promise<UninstallPreparation>;
  getSettings(): Promise<Settings>;
  saveSettings(newSettings: Settings): Promise<null>;
  pickFolder(): Promise<string | null>;
}
