// "3 days ago" for the account's devices and activity; no unit above weeks.
const units: [string, number][] = [
  ["week", 604_800],
  ["day", 86_400],
  ["hour", 3_600],
  ["minute", 60],
];

export function formatRelativeTime(at: number | null | undefined, now: number = Date.now()): string {
  if (at === undefined || at === null || at === 0) return "at an unknown time";
  const seconds = Math.max(0, Math.round((now - at) / 1000));
  if (seconds < 60) return "just now";
  const [unit, length] = units.find(([, size]) => size <= seconds)!;
  const count = Math.floor(seconds / length);
  return `${count} ${unit}${count === 1 ? "" : "s"} ago`;
}
