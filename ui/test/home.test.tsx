import { cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { Lifetime } from "../backend/types";
import { failing, mountScreen, type Answer } from "./screenKit";
import { flush, settings } from "./shellHarness";

afterEach(cleanup);

const GiB = 1024 ** 3;
const lifetime = (over: Partial<Lifetime> = {}): Lifetime => ({
  freedBytes: 3 * GiB,
  binnedBytes: GiB,
  cleans: 4,
  since: "2026-11-17T07:34:41Z",
  last: "2026-11-18T22:09:19Z",
  fromLog: false,
  ...over,
});

async function mountHome(answers: Record<string, Answer>) {
  const onOpen = vi.fn();
  const kit = await mountScreen(async () => {
    const { HomeScreen } = await import("../screens/HomeScreen");
    return <HomeScreen onOpen={onOpen} />;
  }, answers);
  return { kit, onOpen };
}

const texts = (selector: string) => Array.from(document.querySelectorAll(selector), (node) => node.textContent);

describe("the lifetime panel", () => {
  const cases: { name: string; lifetime: Lifetime; figure: string | null; notes?: string[] }[] = [
    { name: "a first run with no cleans", lifetime: lifetime({ cleans: 0 }), figure: null },
    { name: "cleans but nothing cleared", lifetime: lifetime({ freedBytes: 0, binnedBytes: 0 }), figure: null },
    {
      name: "totals, date and count",
      lifetime: lifetime(),
      figure: "Brumlet has cleared 4.00 GB on this computer since 17 November 2026, across 4 cleans.",
      notes: ["1.00 GB of that went to the Trash or Recycle Bin, and comes back once it is emptied."],
    },
    {
      name: "one clean",
      lifetime: lifetime({ cleans: 1, binnedBytes: 0 }),
      figure: "Brumlet has cleared 3.00 GB on this computer since 17 November 2026, across 1 clean.",
      notes: [],
    },
    {
      name: "no first-clean date",
      lifetime: lifetime({ since: null, binnedBytes: 0 }),
      figure: "Brumlet has cleared 3.00 GB on this computer, across 4 cleans.",
    },
    {
      name: "a date that does not read",
      lifetime: lifetime({ since: "yesterday-ish", binnedBytes: 0, fromLog: true }),
      figure: "Brumlet has cleared 3.00 GB on this computer, across 4 cleans.",
    },
    {
      name: "everything went to the trash",
      lifetime: lifetime({ freedBytes: 0, binnedBytes: 512 * 1024 ** 2, since: null }),
      figure: "Brumlet has cleared 512 MB on this computer, across 4 cleans.",
      notes: ["512 MB of that went to the Trash or Recycle Bin, and comes back once it is emptied."],
    },
    {
      name: "many cleans in plain digits, rebuilt from the log",
      lifetime: lifetime({ cleans: 1234, since: null, binnedBytes: 0, fromLog: true }),
      figure: "Brumlet has cleared 3.00 GB on this computer, across 1234 cleans.",
    },
  ];
  test.each(cases)("$name", async ({ lifetime: record, figure, notes }) => {
    process.env.TZ = "UTC";
    await mountHome({ lifetime_stats: record, get_settings: settings });
    expect(texts(".home-lifetime-figure")).toEqual(figure === null ? [] : [figure]);
    if (notes) {
      expect(texts(".home-lifetime-note").slice(0, -1)).toEqual(notes);
    }
    // The heading, the seven cards and the contribute line stand whatever the panel shows.
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("What would you like to tidy?");
    expect(document.querySelectorAll(".home-card")).toHaveLength(7);
    expect(document.querySelector(".home-contribute")?.textContent).toBe(
      "Brumlet is free, with no paid tier and no adverts. Contribute towards its development if you would like to. Nothing changes either way.",
    );
    expect(document.body.textContent).not.toContain("18 November");
  });

  test("a failed lifetime answer leaves no panel and logs nothing", async () => {
    const { kit } = await mountHome({ lifetime_stats: failing("io error: nope"), get_settings: settings });
    expect(document.querySelector(".home-lifetime")).toBeNull();
    expect(document.querySelectorAll(".home-card")).toHaveLength(7);
    expect(kit.args("log_from_ui")).toEqual([]);
  });

  const accountCases: { name: string; settings: Answer; text: string; link: boolean }[] = [
    {
      name: "sync on",
      settings: { ...settings, syncActivity: true },
      text: "This total stays on this computer. Your account keeps a record of each clean as well.",
      link: false,
    },
    {
      name: "sync off",
      settings: { ...settings, syncActivity: false },
      text: "This total stays on this computer. Keep a record on your account too",
      link: true,
    },
    { name: "settings failed", settings: failing("io error: x"), text: "This total stays on this computer. ", link: false },
  ];
  test.each(accountCases)("the account note: $name", async ({ settings: answer, text, link }) => {
    await mountHome({ lifetime_stats: lifetime(), get_settings: answer });
    expect(texts(".home-lifetime-note").at(-1)).toBe(text);
    expect(screen.queryByText("Keep a record on your account too") !== null).toBe(link);
  });

  test("the account link asks Settings to focus the sync row, then opens Settings", async () => {
    const { onOpen } = await mountHome({ lifetime_stats: lifetime(), get_settings: settings });
    const focus = await import("../components/settingFocus");
    fireEvent.click(screen.getByText("Keep a record on your account too"));
    expect(onOpen.mock.calls).toEqual([["settings"]]);
    expect(focus.takeSettingFocus()).toBe("sync-activity");
    expect(focus.takeSettingFocus()).toBeNull();
  });

  test("answers that arrive after the view was left are dropped", async () => {
    let give: (value: Lifetime) => void = () => undefined;
    const { kit } = await mountHome({
      lifetime_stats: () => new Promise<Lifetime>((resolve) => (give = resolve)),
      get_settings: settings,
    });
    kit.unmount();
    give(lifetime());
    await flush();
    expect(document.querySelector(".home-lifetime")).toBeNull();
  });
});

describe("the cards and the contribute line", () => {
  test("seven cards in order, each opening its own view", async () => {
    const { onOpen } = await mountHome({ lifetime_stats: lifetime({ cleans: 0 }), get_settings: settings });
    expect(texts(".home-card-name")).toEqual([
      "Disk Cleaner",
      "Duplicate Finder",
      "Large & Old Files",
      "App Uninstaller",
      "Startup Items",
      "Scheduled Scans",
      "Account",
    ]);
    for (const card of Array.from(document.querySelectorAll(".home-card"))) fireEvent.click(card);
    expect(onOpen.mock.calls.map(([id]) => id)).toEqual([
      "cleaner",
      "duplicates",
      "large",
      "apps",
      "startup",
      "settings",
      "account",
    ]);
  });

  test.each([
    ["succeeds", null],
    ["fails", failing("could not open")],
  ])("contribute opens the site's page and shows nothing when it %s", async (_, answer) => {
    const { kit, onOpen } = await mountHome({
      lifetime_stats: lifetime({ cleans: 0 }),
      get_settings: settings,
      open_contribute_page: answer,
    });
    const before = document.body.textContent;
    fireEvent.click(screen.getByText("Contribute towards its development"));
    await flush();
    expect(kit.args("open_contribute_page")).toHaveLength(1);
    expect(document.body.textContent).toBe(before);
    expect(onOpen).not.toHaveBeenCalled();
  });
});

describe("formatLongDate", () => {
  test.each([
    ["UTC", "2026-11-17T07:34:41Z", "17 November 2026"],
    ["UTC", "2026-01-05T00:00:00Z", "5 January 2026"],
    // The calendar date where the user is, not in UTC.
    ["Pacific/Auckland", "2026-11-17T12:00:00Z", "18 November 2026"],
    ["America/New_York", "2026-03-01T03:00:00Z", "28 February 2026"],
    ["UTC", "not a date", ""],
    ["UTC", "", ""],
  ])("%s: %s", async (zone, text, expected) => {
    process.env.TZ = zone;
    const { formatLongDate } = await import("../screens/HomeScreen");
    expect(formatLongDate(text)).toBe(expected);
    process.env.TZ = "UTC";
  });
});
