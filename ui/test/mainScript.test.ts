import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, test } from "vitest";
// @ts-expect-error a plain script without types
import { mainScriptProblems } from "../tools/check-main-script.mjs";

const scratch: string[] = [];
afterEach(() => {
  for (const dir of scratch.splice(0)) rmSync(dir, { recursive: true, force: true });
});

// A build output: the page shell's head and the files under assets/.
function output(head: string, files: Record<string, string>) {
  const dist = mkdtempSync(join(tmpdir(), "brumlet-main-script."));
  scratch.push(dist);
  mkdirSync(join(dist, "assets"));
  writeFileSync(join(dist, "index.html"), `<!doctype html><html><head>${head}</head><body></body></html>`);
  for (const [name, text] of Object.entries(files)) writeFileSync(join(dist, "assets", name), text);
  return dist;
}

const main = '<script type="module" crossorigin src="/assets/index-a.js"></script>';
const preload = '<link rel="modulepreload" crossorigin href="/assets/vendor-b.js">';

describe("the main-script check", () => {
  test.each([
    {
      name: "a sample in the main script",
      head: main,
      files: { "index-a.js": 'const app = "PixelForge Studio";' },
      problems: ['/assets/index-a.js holds the preview\'s "PixelForge Studio"'],
    },
    {
      name: "a sample in a module the page shell preloads",
      head: main + preload,
      files: { "index-a.js": "main()", "vendor-b.js": 'const home = "/Users/demo";' },
      problems: ['/assets/vendor-b.js holds the preview\'s "/Users/demo"'],
    },
    {
      name: "the samples in a module loaded on demand",
      head: main,
      files: { "index-a.js": 'import("./demo-c.js")', "demo-c.js": '"PixelForge Studio" + "/Users/demo"' },
      problems: [],
    },
    { name: "no module script", head: "", files: {}, problems: ["index.html loads no module script"] },
  ])("$name", ({ head, files, problems }) => {
    expect(mainScriptProblems(output(head, files))).toEqual(problems);
  });
});
