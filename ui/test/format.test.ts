import { describe, expect, test } from "vitest";
import {
  categoryColour,
  describeThrown,
  errorText,
  fileNameOf,
  folderOf,
  formatAge,
  formatSize,
  spaceEquivalents,
} from "../components/format";

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;

test.each([
  [0, "0 B"],
  [1023, "1023 B"],
  [1024, "1.00 KB"],
  [1536, "1.50 KB"],
  [10240, "10.0 KB"],
  [102400, "100 KB"],
  [1048575, "1024 KB"],
  [1048576, "1.00 MB"],
  [104_815_657, "100.0 MB"],
  [2_147_483_648, "2.00 GB"],
  [2 ** 40, "1.00 TB"],
  [2 ** 50, "1024 TB"],
  [2 ** 60, "1048576 TB"],
])("formatSize(%d) is %s", (bytes, text) => {
  expect(formatSize(bytes)).toBe(text);
});

test.each([
  [null, "unknown"],
  [0, "today"],
  [1, "1 day ago"],
  [2, "2 days ago"],
  [29, "29 days ago"],
  [30, "1 month ago"],
  [60, "2 months ago"],
  [719, "23 months ago"],
  [720, "1 year ago"],
  [730, "2 years ago"],
  [1095, "3 years ago"],
])("formatAge(%s) is %s", (days, text) => {
  expect(formatAge(days)).toBe(text);
});

test.each([
  [0, { photos: 1, videoMinutes: 1, songs: 1, apps: 1 }],
  [1, { photos: 1, videoMinutes: 1, songs: 1, apps: 1 }],
  [300 * MiB, { photos: 60, videoMinutes: 5, songs: 57, apps: 1 }],
  [GiB, { photos: 205, videoMinutes: 17, songs: 193, apps: 4 }],
  // Halves round up: 2.5 photos' worth gives 3.
  [12.5 * MiB, { photos: 3, videoMinutes: 1, songs: 2, apps: 1 }],
])("spaceEquivalents(%d)", (bytes, figures) => {
  expect(spaceEquivalents(bytes)).toEqual(figures);
});

describe("path parts", () => {
  test.each([
    ["/home/u/notes.txt", "notes.txt", "/home/u"],
    ["C:\\Users\\u\\a.log", "a.log", "C:\\Users\\u"],
    ["/home/u/mixed\\name", "name", "/home/u/mixed"],
    ["/home/u/cache/", "/home/u/cache/", "/home/u/cache"],
    ["/vmlinuz", "vmlinuz", "/vmlinuz"],
    ["bare", "bare", "bare"],
    ["", "", ""],
  ])("%s", (path, name, folder) => {
    expect(fileNameOf(path)).toBe(name);
    expect(folderOf(path)).toBe(folder);
  });
});

test("category colours cycle through five", () => {
  expect([0, 1, 2, 3, 4, 5, 11].map(categoryColour)).toEqual([
    "#54A84B",
    "#3E8FD0",
    "#B8892A",
    "#A46FD6",
    "#D0703E",
    "#54A84B",
    "#3E8FD0",
  ]);
});

test.each([
  ["a text as it comes", "operation cancelled", "operation cancelled"],
  ["an error's message", new Error("That code is not right. 4 attempts left."), "That code is not right. 4 attempts left."],
  ["an object with a message", { message: "boom" }, "boom"],
  ["a number", 42, "Something went wrong. Please try again."],
  ["null", null, "Something went wrong. Please try again."],
  ["undefined", undefined, "Something went wrong. Please try again."],
])("errorText: %s", (_label, failure, text) => {
  expect(errorText(failure)).toBe(text);
});

const cycle: Record<string, unknown> = {};
cycle.self = cycle;

test.each([
  ["a text", "disk full", "disk full"],
  ["a TypeError", new TypeError("boom"), "TypeError: boom"],
  ["a record", { code: 5, what: "x" }, '{"code":5,"what":"x"}'],
  ["a cycle", cycle, "an unprintable value was thrown"],
  ["a big integer", 10n, "an unprintable value was thrown"],
  ["undefined", undefined, "an unprintable value was thrown"],
  ["a function", () => 1, "an unprintable value was thrown"],
])("describeThrown: %s", (_label, value, text) => {
  expect(describeThrown(value)).toBe(text);
});
