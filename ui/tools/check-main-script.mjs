// Refuses a page build whose main script carries the design preview's
// samples: the preview loads by a dynamic import in a plain browser only, so
// the window never loads it. Reads the scripts the page shell loads itself
// (its module script and the modules it preloads).
// Usage: node tools/check-main-script.mjs [BUILD_OUTPUT]
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

export const previewSamples = ["PixelForge Studio", "/Users/demo"];

export function mainScriptProblems(dist) {
  const shell = readFileSync(join(dist, "index.html"), "utf8");
  const loaded = [
    ...shell.matchAll(/<script\b[^>]*\btype="module"[^>]*\bsrc="([^"]+)"/g),
    ...shell.matchAll(/<link\b[^>]*\brel="modulepreload"[^>]*\bhref="([^"]+)"/g),
  ].map((match) => match[1]);
  if (loaded.length === 0) return ["index.html loads no module script"];
  const problems = [];
  for (const path of loaded) {
    const file = join(dist, path);
    if (!existsSync(file)) {
      problems.push(`${path}: not in the build output`);
      continue;
    }
    const text = readFileSync(file, "utf8");
    for (const sample of previewSamples) {
      if (text.includes(sample)) problems.push(`${path} holds the preview's "${sample}"`);
    }
  }
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const dist = process.argv[2] ?? process.env.BRUMLET_UI_OUT_DIR ?? "dist";
  const problems = mainScriptProblems(dist);
  for (const problem of problems) console.error(`check-main-script: ${problem}`);
  process.exit(problems.length === 0 ? 0 : 1);
}
