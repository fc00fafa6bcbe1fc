// The preview's own explanation lookup, over the page's copy of the
// knowledge base. It mirrors the engine's matcher, for the macOS entries the
// preview's sample paths call for.
import type { Explanation, ExplanationRow, Query } from "./types";

let entries: Promise<Explanation[]> | null = null;

function loadEntries(): Promise<Explanation[]> {
  if (!entries) {
    entries = import("../../engine/explain/entries.json").then((module) =>
      (module.default as Explanation[]).filter((entry) => entry.platforms.includes("macos")),
    );
  }
  return entries;
}

const strippedSuffixes = [".plist", ".savedstate", ".binarycookies", ".desktop", ".lnk"];

export function normaliseKeyName(name: string): string {
  const lowered = name.trim().toLowerCase();
  for (const suffix of strippedSuffixes) {
    if (lowered.endsWith(suffix)) return lowered.slice(0, -suffix.length);
  }
  return lowered;
}

function resolveContext(context: string, path: string): string {
  if (context !== "leftover") return context;
  if (["/library/caches/", "/library/httpstorages/", "/library/webkit/"].some((part) => path.includes(part))) {
    return "cache";
  }
  if (path.includes("/library/logs/")) return "logs";
  if (path.includes("/library/launchagents/") || path.includes("/library/launchdaemons/")) return "startup";
  return "data";
}

export function sourceHostOf(source: string): string {
  const start = source.indexOf("://");
  if (start < 0) return "";
  const rest = source.slice(start + 3);
  const end = rest.search(/[/?#]/);
  const host = end < 0 ? rest : rest.slice(0, end);
  return host.startsWith("www.") ? host.slice(4) : host;
}

// Longest key wins; the first met among equals (candidate order, then key order).
function longest(candidates: Explanation[], keysOf: (entry: Explanation) => string[], fits: (key: string) => boolean) {
  let best: Explanation | null = null;
  let bestLength = 0;
  for (const entry of candidates) {
    for (const key of keysOf(entry)) {
      const lowered = key.toLowerCase();
      if (lowered.length > bestLength && fits(lowered)) {
        best = entry;
        bestLength = lowered.length;
      }
    }
  }
  return best;
}

export function matchOne(kept: Explanation[], query: Query): Explanation | null {
  const path = `${(query.path ?? "").replace(/\\/g, "/").toLowerCase()}/`;
  const context = resolveContext(query.context, path);
  const rawNames = query.names ?? [];
  const names = rawNames.map(normaliseKeyName);
  const candidates = kept.filter((entry) => entry.contexts.includes(context));

  const byName = candidates.find((entry) => entry.keys.names.some((key) => names.includes(normaliseKeyName(key))));
  if (byName) return byName;
  const byPrefix = longest(
    candidates,
    (entry) => entry.keys.prefixes,
    (key) => names.some((name) => name.startsWith(key)),
  );
  if (byPrefix) return byPrefix;
  const byPath = longest(
    candidates,
    (entry) => entry.keys.paths,
    (key) => path.includes(key),
  );
  if (byPath) return byPath;
  if (context !== "file") return null;
  const first = rawNames.length > 0 ? rawNames[0] : "";
  const dot = first.lastIndexOf(".");
  const extension = (dot < 0 ? first : first.slice(dot + 1)).toLowerCase();
  return candidates.find((entry) => entry.keys.extensions.includes(extension)) ?? null;
}

function rowOf(entry: Explanation): ExplanationRow {
  return {
    id: entry.id,
    title: entry.title,
    what: entry.what,
    remove: entry.remove,
    verdict: entry.verdict,
    sourceHost: sourceHostOf(entry.source),
    reviewed: entry.reviewed,
  };
}

export async function matchExplanations(queries: Query[]): Promise<(ExplanationRow | null)[]> {
  const kept = await loadEntries();
  return queries.map((query) => {
    const found = matchOne(kept, query);
    return found ? rowOf(found) : null;
  });
}
