// The design preview: the same methods as the command facade, answered from
// fixed samples after short waits, so every screen can be seen and styled in
// a plain browser. Nothing here calls a command or keeps a file.
import { matchExplanations } from "./explainMatch";
import type {
  AccountSummary,
  AppList,
  Backend,
  CleanOutcome,
  DuplicateScanResult,
  InstalledApp,
  JunkCategory,
  JunkEntry,
  JunkScanResult,
  LargeFile,
  LargeFileScanResult,
  Lifetime,
  Settings,
  StartupItem,
  StartupList,
} from "./types";

// Settings of the preview itself.
export const demoSite = "https://brumlet.example";
export const demoEmail = "demo@brumlet.example";
export const demoEmailCode = "804917";
const demoHome = "/Users/demo";

// A drop on a folder launcher's card carries no path in a browser: the
// folder each scans instead.
export const demoDropFolders: Record<string, string> = {
  duplicates: `${demoHome}/Projects`,
  large: demoHome,
};

const KiB = 1024;
const MiB = 1024 * KiB;
const GiB = 1024 * MiB;
const gib = (n: number) => Math.round(n * GiB);
const mib = (n: number) => Math.round(n * MiB);

const copy = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;
const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function entry(path: string, bytes: number, files: number, isDir = true, name?: string): JunkEntry {
  return { path, name: name ?? path.slice(path.lastIndexOf("/") + 1), bytes, files, isDir };
}

function category(
  id: JunkCategory["id"],
  name: string,
  lockedCount: number,
  defaultSelected: boolean,
  entries: JunkEntry[],
): JunkCategory {
  const totalBytes = entries.reduce((sum, item) => sum + item.bytes, 0);
  return { id, name, totalBytes, lockedCount, entries, defaultSelected };
}

const lib = `${demoHome}/Library`;
const junkCategories: JunkCategory[] = [
  category("app_caches", "Application caches", 2, false, [
    entry(`${lib}/Caches/com.pixelforge.studio`, gib(0.92), 3_812),
    entry(`${lib}/Caches/com.tunebox.player`, gib(0.41), 1_204),
    entry(`${lib}/Caches/com.chatter.desktop`, gib(0.19), 655),
    entry(`${lib}/Caches/com.notely.app`, gib(0.1), 310),
  ]),
  category("junk_files", "Junk & temporary files", 10, false, [
    entry("/tmp/render-cache-4471", mib(512), 96),
    entry("/tmp/unzipped-assets", mib(236), 1_420),
    entry("/tmp/PixelForge-Installer.pkg", mib(62), 1, false),
  ]),
  category("logs", "Logs", 0, true, [
    entry(`${lib}/Logs/DiagnosticReports`, mib(212), 148),
    entry(`${lib}/Logs/tunebox-sync.log`, mib(84), 1, false),
  ]),
  category("downloads", "Incomplete downloads", 0, true, [
    entry(`${demoHome}/Downloads/holiday-photos.zip.crdownload`, 6 * KiB, 1, false),
  ]),
  category("dev_caches", "Developer caches", 0, false, [
    entry(`${lib}/Developer/Xcode/DerivedData/OldProject-gqzbxkdy`, gib(7.9), 41_200, true, "Xcode derived data (OldProject, no longer on this Mac)"),
    entry(`${demoHome}/.gradle/caches/transforms-4`, gib(6.2), 88_013, true, "Gradle generated transforms"),
    entry(`${lib}/Developer/Xcode/DerivedData/ModuleCache.noindex`, gib(4.1), 12_877, true, "Xcode shared module cache"),
    entry(`${lib}/Developer/Xcode/iOS DeviceSupport/17.2 (21C62)`, gib(2.3), 2_301, true, "Xcode device support (iOS 17.2)"),
    entry(`${demoHome}/.npm/_cacache`, gib(0.9), 19_554, true, "npm download cache"),
  ]),
];

// The total is the categories' sum, as the engine answers it.
const junkSample: JunkScanResult = {
  categories: junkCategories,
  totalBytes: junkCategories.reduce((sum, item) => sum + item.totalBytes, 0),
};

const junkScanPaths = [
  `${lib}/Caches`,
  "/tmp",
  `${lib}/Logs`,
  `${demoHome}/Downloads`,
  `${lib}/Developer`,
];

function app(
  id: string,
  name: string,
  version: string,
  appBytes: number,
  leftovers: JunkEntry[],
  modifiedDaysAgo: number,
  protection: InstalledApp["protection"] = null,
): InstalledApp {
  return {
    id,
    name,
    version,
    path: `/Applications/${name}.app`,
    appBytes,
    leftovers,
    leftoverBytes: leftovers.reduce((sum, item) => sum + item.bytes, 0),
    modifiedDaysAgo,
    uninstallCommand: null,
    removable: protection === null,
    protection,
  };
}

const appsSample: InstalledApp[] = [
  app("com.pixelforge.studio", "PixelForge Studio", "5.2.1", gib(3.1), [
    entry(`${lib}/Application Support/PixelForge Studio`, mib(610), 2_140),
    entry(`${lib}/Caches/com.pixelforge.studio.render`, mib(190), 702),
    entry(`${lib}/Preferences/com.pixelforge.studio.plist`, mib(20), 1, false),
  ], 412),
  app("com.tunebox.player", "TuneBox", "3.8.0", gib(1.4), [
    entry(`${lib}/Application Support/TuneBox`, mib(240), 910),
  ], 903),
  app("com.notely.app", "Notely", "1.14.2", mib(186), [
    entry(`${lib}/Containers/com.notely.app`, mib(12), 64),
  ], 6),
  app("com.system.calculator", "Calculator", "11.0", mib(40), [], 30, "system"),
];

const startupSample: StartupItem[] = [
  startup(`${lib}/LaunchAgents/com.chatter.autostart.plist`, "Chatter", "Login item", "/Applications/Chatter.app/Contents/MacOS/Chatter --hidden", true),
  startup(`${lib}/LaunchAgents/com.pixelforge.updater.plist`, "PixelForge Updater", "Login item", "/Applications/PixelForge Studio.app/Contents/Helpers/Updater", false),
  startup(`${lib}/LaunchAgents/com.tunebox.helper.plist`, "TuneBox Helper", "Login item", "/Applications/TuneBox.app/Contents/MacOS/TuneBoxHelper", true),
  startup("/Library/LaunchDaemons/com.vendor.printerd.plist", "Printer Service", "System service", "/Library/PrivilegedHelperTools/printerd", true, true),
];

function startup(path: string, name: string, source: string, command: string, enabled: boolean, isProtected = false): StartupItem {
  return { id: path, name, path, source, command, enabled, protected: isProtected };
}

const duplicateGroups: [number, string[]][] = [
  [gib(0.48), ["Videos/wedding-final.mov", "Backups/2024/wedding-final.mov"]],
  [mib(128), ["Music/live-set.flac", "Downloads/live-set.flac", "Desktop/live-set copy.flac"]],
  [mib(96), ["Downloads/Xcode-tools.dmg", "Installers/Xcode-tools.dmg"]],
  [mib(22), ["Photos/IMG_2041.HEIC", "Desktop/IMG_2041.HEIC"]],
  [mib(4.2), ["Documents/report-q3.pdf", "Downloads/report-q3 (1).pdf"]],
];

function duplicateSample(root: string): DuplicateScanResult {
  const groups = duplicateGroups.map(([bytesEach, paths]) => ({
    bytesEach,
    paths: paths.map((relative) => `${root}/${relative}`).sort(),
  }));
  return {
    root,
    scannedFiles: 2_418,
    wastedBytes: groups.reduce((sum, group) => sum + (group.paths.length - 1) * group.bytesEach, 0),
    groups,
  };
}

const largeFiles: [string, number, number, LargeFile["kind"]][] = [
  ["Movies/drone-footage-raw.mov", gib(4.2), 22, "Video"],
  ["Downloads/Ubuntu-24.04-desktop.iso", gib(3.1), 410, "Installer or disk image"],
  ["Backups/photos-2019.zip", gib(2.4), 1_100, "Archive"],
  ["Movies/family-reunion.mp4", gib(1.6), 730, "Video"],
  ["Music/podcast-archive.wav", gib(1.1), 95, "Audio"],
  ["Downloads/DesignKit-Installer.dmg", mib(860), 260, "Installer or disk image"],
  ["Pictures/panorama-alps.tiff", mib(610), 540, "Photo"],
  ["Backups/mail-export.tar.gz", mib(480), 880, "Archive"],
];

function largeSample(root: string): LargeFileScanResult {
  const files = largeFiles.map(([relative, bytes, modifiedDaysAgo, kind]) => ({
    path: `${root}/${relative}`,
    name: relative.slice(relative.lastIndexOf("/") + 1),
    bytes,
    modifiedDaysAgo,
    kind,
  }));
  return { root, scannedFiles: 18_420, totalBytes: files.reduce((sum, file) => sum + file.bytes, 0), files };
}

const lifetimeSample: Lifetime = {
  freedBytes: gib(19.3),
  binnedBytes: gib(1.2),
  cleans: 4,
  since: "2026-11-17T07:34:41Z",
  last: "2026-11-18T22:09:19Z",
  fromLog: true,
};

const accountSample: AccountSummary = {
  email: demoEmail,
  marketingSimilar: true,
  marketingBroader: false,
  securityAlerts: true,
  devices: [
    { deviceId: "0".repeat(32), name: "This browser", platform: "macos", appVersion: "0.1.9", lastSeenAt: 0, revoked: false },
  ],
  activity: [],
};

const defaultSettings: Settings = {
  scheduleEnabled: false,
  intervalHours: 168,
  thresholdBytes: 2 * GiB,
  launchAtLogin: false,
  minimiseToTray: true,
  defaultCleanMode: "trash",
  telemetryEnabled: true,
  autoCheckUpdates: true,
  syncActivity: false,
  reminders: true,
};

// What a clean can find a size for: the junk entries, then each application and its leftovers.
const knownItems: { path: string; bytes: number }[] = [
  ...junkCategories.flatMap((item) => item.entries),
  ...appsSample.flatMap((item) => [{ path: item.path, bytes: item.appBytes }, ...item.leftovers]),
];

function openTab(url: string) {
  window.open(url, "_blank", "noopener");
}

export function createDemoBackend(): Backend {
  let signedIn = false;
  let polls = 0;
  let settings = copy(defaultSettings);
  const startupItems = copy(startupSample);

  const signedOut = async () => {
    signedIn = false;
    return null;
  };

  return {
    async scanJunk(onProgress) {
      for (let percent = 0; percent <= 100; percent += 2) {
        onProgress({ percent, currentPath: junkScanPaths[Math.floor(percent / 25) % 5] });
        await sleep(45);
      }
      return copy(junkSample);
    },
    async scanDuplicates(root, onProgress) {
      for (let scannedFiles = 0; scannedFiles <= 2_400; scannedFiles += 160) {
        onProgress({ phase: "walking", scannedFiles, hashedFiles: 0, totalToHash: 0 });
        await sleep(70);
      }
      for (let hashedFiles = 0; hashedFiles <= 64; hashedFiles += 8) {
        onProgress({ phase: "hashing", scannedFiles: 2_418, hashedFiles, totalToHash: 64 });
        await sleep(90);
      }
      return duplicateSample(root);
    },
    async scanLargeFiles(root, _minBytes, onProgress) {
      for (let scannedFiles = 0; scannedFiles <= 18_000; scannedFiles += 1_200) {
        onProgress({ scannedFiles, currentPath: `${root}/Movies/clip-${scannedFiles}.mov` });
        await sleep(60);
      }
      return largeSample(root);
    },
    async cleanFiles(paths, _mode, _scope, onProgress) {
      let freedBytes = 0;
      for (let index = 0; index < paths.length; index++) {
        freedBytes += knownItems.find((item) => item.path === paths[index])?.bytes ?? 24 * MiB;
        onProgress(index + 1, paths.length);
        await sleep(120);
      }
      const outcome: CleanOutcome = {
        freedBytes,
        deletedCount: paths.length,
        failedCount: 0,
        skippedCount: 0,
        failures: { denied: 0, outsideFence: 0, other: 0, osErrors: [] },
        failedPaths: [],
        heldBack: 0,
      };
      return outcome;
    },
    cancelScan: async () => null,
    defaultScanRoot: async () => demoHome,
    async listApps() {
      await sleep(700);
      const list: AppList = { apps: copy(appsSample), supported: true, note: "" };
      return list;
    },
    runUninstaller: async () => null,
    async removeAppAdmin() {
      await sleep(600);
      return { removed: true, cancelled: false };
    },
    async listStartupItems() {
      await sleep(400);
      const list: StartupList = { items: copy(startupItems), supported: true, note: "" };
      return list;
    },
    async setStartupEnabled(id, enabled) {
      await sleep(200);
      const item = startupItems.find((candidate) => candidate.id === id);
      if (item) item.enabled = enabled;
      return null;
    },
    explainRows: (queries) => matchExplanations(queries),
    openExplanationSource: async () => null,
    async flagExplanation() {
      await sleep(500);
      return null;
    },
    reportProblem: async () => undefined,
    authStatus: async () => ({
      signedIn,
      email: signedIn ? demoEmail : null,
      offlineDaysLeft: signedIn ? 30 : null,
      unconfigured: false,
      storageWarning: null,
    }),
    async startSignIn() {
      polls = 0;
      await sleep(500);
      return {
        verifyUrl: `${demoSite}/auth/device?code=0f3a9c51d2e84b7a96c1e0d4f5a7b2c8`,
        expiresInSeconds: 900,
        userCode: "QXWT-4821",
        pairingUrl: `${demoSite}/auth/device`,
        emailCodes: true,
      };
    },
    async requestEmailCode() {
      await sleep(500);
      return { delivered: true, expiresInMinutes: 10 };
    },
    async submitEmailCode(email, code) {
      await sleep(500);
      if (code !== demoEmailCode) throw new Error("That code is not right. 4 attempts left.");
      signedIn = true;
      return email;
    },
    async pollSignIn() {
      polls += 1;
      if (polls < 4) return { status: "pending" };
      signedIn = true;
      return { status: "authorised", email: demoEmail };
    },
    signOut: signedOut,
    openAccountPage: async () => {
      openTab(`${demoSite}/account`);
      return null;
    },
    openSitePage: async (path) => {
      openTab(`${demoSite}${path}`);
      return null;
    },
    openContributePage: async () => {
      openTab(`${demoSite}/contribute`);
      return null;
    },
    canSelfUpdate: async () => true,
    appVersion: async () => "demo",
    readLog: async () => "The demo keeps no log.",
    clearLog: async () => null,
    lifetimeStats: async () => copy(lifetimeSample),
    async accountSummary() {
      await sleep(300);
      return copy(accountSample);
    },
    setMarketingPrefs: async () => null,
    revokeDevice: async () => null,
    revokeAllDevices: signedOut,
    exportAccountData: async () => ({ note: "The demo holds no account data." }),
    deleteAccount: signedOut,
    async prepareUninstall() {
      await sleep(600);
      return {
        restoredStartupItems: startupSample.filter((item) => !item.enabled).map((item) => item.name),
        settingsRemoved: true,
        signedOut: true,
        finishHint: "Quit Brumlet, then drag it from your Applications folder to the Trash.",
      };
    },
    getSettings: async () => copy(settings),
    saveSettings: async (newSettings) => {
      settings = copy(newSettings);
      return null;
    },
    pickFolder: async () => `${demoHome}/Projects`,
  };
}

export const demoBackend: Backend = createDemoBackend();
