// The built page served on loopback in preview mode and Debian's chromium
// pointed at it, shared by the browser suites.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { build, preview } from "vite";

export const ui = new URL("..", import.meta.url).pathname;
export const artifacts = process.env.BRUMLET_ARTIFACTS ?? join(ui, "../build/dev/artifacts");

const flags = [
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Builds the page with its test hooks (and any extra pages, by name and
// path under ui/), serves it and starts the browser. Answers the address,
// the browser context, the build's folder and a close that undoes all of it.
export async function openPreview({ pages = {}, timezoneId } = {}) {
  const out = mkdtempSync(join(tmpdir(), "brumlet-page."));
  const profile = mkdtempSync(join(tmpdir(), "brumlet-chromium."));
  let server;
  let browser;
  const close = async () => {
    await browser?.close();
    await new Promise((resolve) => (server ? server.httpServer.close(resolve) : resolve()));
    for (const dir of [out, profile]) rmSync(dir, { recursive: true, force: true });
  };
  try {
    process.env.VITE_BRUMLET_TEST_HOOKS = "1";
    const input = { main: join(ui, "index.html") };
    for (const [name, path] of Object.entries(pages)) input[name] = join(ui, path);
    await build({ root: ui, logLevel: "warn", build: { outDir: out, emptyOutDir: true, rollupOptions: { input } } });
    server = await preview({ root: ui, logLevel: "warn", build: { outDir: out }, preview: { port: 0, host: "127.0.0.1" } });
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/lib/chromium/chromium",
      headless: true,
      args: flags,
      viewport: { width: 1100, height: 720 },
      ...(timezoneId ? { timezoneId } : {}),
    });
  } catch (error) {
    await close();
    throw error;
  }
  mkdirSync(artifacts, { recursive: true });
  return { url: server.resolvedUrls.local[0], browser, out, close };
}
