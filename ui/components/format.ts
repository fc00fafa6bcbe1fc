// Text forms shared by every screen.

// Counts take the digit grouping of the user's locale.
export const formatCount = (count: number) => new Intl.NumberFormat().format(count);

const sizeUnits = ["KB", "MB", "GB", "TB"];

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < sizeUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  // Decimals are chosen before rounding, so 1023.99 KB shows as 1024 KB.
  const decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(decimals)} ${sizeUnits[unit]}`;
}

const plural = (count: number, word: string) => `${count} ${word}${count === 1 ? "" : "s"} ago`;

export function formatAge(days: number | null): string {
  if (days === null) return "unknown";
  if (days < 1) return "today";
  if (days < 30) return plural(days, "day");
  const months = Math.floor(days / 30);
  if (months < 24) return plural(months, "month");
  return plural(Math.floor(days / 365), "year");
}

export interface SpaceEquivalents {
  photos: number;
  videoMinutes: number;
  songs: number;
  apps: number;
}

const MiB = 1024 * 1024;

export function spaceEquivalents(bytes: number): SpaceEquivalents {
  const count = (unit: number) => Math.max(1, Math.round(bytes / unit));
  return {
    photos: count(5 * MiB),
    videoMinutes: count(62 * MiB),
    songs: count(5.3 * MiB),
    apps: count(250 * MiB),
  };
}

const lastSeparator = (path: string) => Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));

export function fileNameOf(path: string): string {
  const name = path.slice(lastSeparator(path) + 1);
  return name === "" ? path : name;
}

export function folderOf(path: string): string {
  const at = lastSeparator(path);
  return at > 0 ? path.slice(0, at) : path;
}

export const categoryColours = ["#54A84B", "#3E8FD0", "#B8892A", "#A46FD6", "#D0703E"] as const;

export function categoryColour(position: number): string {
  const count = categoryColours.length;
  return categoryColours[((position % count) + count) % count];
}

function messageOf(value: unknown): string | null {
  if (value instanceof Error) return value.message;
  if (typeof value === "object" && value !== null && typeof (value as { message?: unknown }).message === "string") {
    return (value as { message: string }).message;
  }
  return null;
}

export function errorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  return messageOf(failure) ?? "Something went wrong. Please try again.";
}

export function describeThrown(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  try {
    const text = JSON.stringify(value);
    if (typeof text === "string") return text;
  } catch {
    // Cycles and big integers have no JSON text.
  }
  return "an unprintable value was thrown";
}
