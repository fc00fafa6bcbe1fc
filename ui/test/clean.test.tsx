import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useLayoutEffect, useState } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { CleanOutcome } from "../backend/types";
import { CleanConfirmDialog } from "../components/CleanConfirmDialog";
import { viewHeading } from "../components/focusKeeper";
import { CompletionView, failureReasonsPhrase } from "../screens/CompletionView";

afterEach(cleanup);

const MiB = 1024 ** 2;
const outcome = (over: Partial<CleanOutcome> & { failures?: Partial<CleanOutcome["failures"]> } = {}): CleanOutcome => ({
  freedBytes: 0,
  deletedCount: 0,
  failedCount: 0,
  skippedCount: 0,
  failedPaths: [],
  heldBack: 0,
  ...over,
  failures: { denied: 0, outsideFence: 0, other: 0, osErrors: [], ...over.failures },
});

const texts = () => {
  const view = document.querySelector(".complete")!;
  return Array.from(view.querySelectorAll("h1, p, .caption, .equiv b")).map((node) => node.textContent);
};

describe("completion view", () => {
  const cases: { name: string; result: CleanOutcome; mode?: "trash" | "permanent"; tool?: string; uninstallFailed?: boolean; shows: string[]; absent?: string[] }[] = [
    {
      name: "every target already gone: success form, 0 B, skipped note, singular equivalents",
      result: outcome({ skippedCount: 3 }),
      shows: [
        "Cleaning complete",
        "You've sent 0 B to the Trash or Recycle Bin",
        "Space is reclaimed once you empty the Trash or Recycle Bin.",
        "3 items were already gone before the clean reached them.",
        "That's roughly space for:",
        "1 photo",
        "1 min of video",
        "1 song",
        "1 app",
      ],
      absent: ["moved"],
    },
    {
      name: "nothing removed, two failures: failure form with reasons",
      result: outcome({ failedCount: 2, failures: { denied: 1, other: 1 } }),
      shows: [
        "Nothing could be removed",
        "⚠ 2 items couldn't be removed: the system refused permission and they may be open in another app.",
      ],
      absent: ["That's roughly space for:"],
    },
    {
      name: "one removed, one failed: success form with the failure line",
      result: outcome({ deletedCount: 1, freedBytes: 5 * MiB, failedCount: 1, failures: { outsideFence: 1 } }),
      mode: "permanent",
      tool: "large",
      shows: [
        "Files removed",
        "You've freed 5.00 MB of space",
        "1 file deleted",
        "⚠ 1 item couldn't be removed: they sit outside the folders Brumlet is allowed to touch.",
      ],
    },
    {
      name: "duplicates: one copy, then copies",
      result: outcome({ deletedCount: 1 }),
      tool: "duplicates",
      shows: ["Duplicates removed", "1 copy moved"],
    },
    {
      name: "duplicates plural with digit grouping",
      result: outcome({ deletedCount: 1234, freedBytes: 1234 * 5 * MiB }),
      tool: "duplicates",
      shows: ["1,234 copies moved", "1,234 photos"],
    },
    {
      name: "permanent with more free space after shows the free-space line",
      result: outcome({ deletedCount: 2, freedBytes: 2048, freeBefore: 1024 ** 3, freeAfter: 2 * 1024 ** 3 }),
      mode: "permanent",
      shows: ["Free space: 1.00 GB before, 2.00 GB now", "2 files deleted"],
    },
    {
      name: "permanent without a gain shows no free-space line",
      result: outcome({ deletedCount: 2, freeBefore: 2048, freeAfter: 2048 }),
      mode: "permanent",
      shows: ["2 files deleted"],
      absent: ["Free space:", "Space is reclaimed"],
    },
    {
      name: "trash never shows the free-space line",
      result: outcome({ deletedCount: 2, freeBefore: 1, freeAfter: 9 }),
      shows: ["2 files moved"],
      absent: ["Free space:"],
    },
    {
      name: "held-back caches, one and several",
      result: outcome({ deletedCount: 1, heldBack: 1 }),
      shows: ["1 developer cache was left alone because the tool using it started running. Quit it and clean again to include it."],
    },
    {
      name: "held-back plural",
      result: outcome({ deletedCount: 1, heldBack: 2 }),
      shows: ["2 developer caches were left alone because the tool using them started running. Quit it and clean again to include them."],
    },
    {
      name: "a missing heldBack shows no note",
      result: { ...outcome({ deletedCount: 1 }), heldBack: undefined } as unknown as CleanOutcome,
      tool: "apps",
      shows: ["App uninstalled", "1 item moved"],
      absent: ["developer cache"],
    },
    {
      name: "the uninstaller's failure with leftovers removed",
      result: outcome({ deletedCount: 2, freedBytes: 3 * MiB, failedCount: 1, failures: { denied: 1 } }),
      tool: "apps",
      uninstallFailed: true,
      shows: [
        "The app could not be uninstalled",
        "⚠ 1 item couldn't be removed: the system refused permission.",
        "2 of its leftover files were moved to the Trash, clearing 3.00 MB.",
      ],
    },
    {
      name: "an unknown tool takes the cleaner's words",
      result: outcome({ deletedCount: 1 }),
      tool: "startup",
      shows: ["Cleaning complete", "1 file moved"],
    },
  ];

  test.each(cases)("$name", ({ result, mode = "trash", tool = "cleaner", uninstallFailed = false, shows, absent = [] }) => {
    const onHome = vi.fn();
    render(<CompletionView result={result} mode={mode} tool={tool} uninstallFailed={uninstallFailed} onHome={onHome} />);
    const found = texts();
    for (const text of shows) expect(found).toContain(text);
    for (const text of absent) expect(found.join("\n")).not.toContain(text);
    fireEvent.click(screen.getByText("Back to all tools"));
    expect(onHome).toHaveBeenCalledTimes(1);
  });

  test.each([
    [{}, ""],
    [{ other: 2 }, ": they may be open in another app"],
    [
      { denied: 1, outsideFence: 1, other: 1 },
      ": the system refused permission, they sit outside the folders Brumlet is allowed to touch and they may be open in another app",
    ],
  ])("reasons phrase %o", (tally, phrase) => {
    expect(failureReasonsPhrase({ denied: 0, outsideFence: 0, other: 0, osErrors: [5], ...tally })).toBe(phrase);
  });
});

// The heading that takes the focus names the outcome lines, in the order
// they show, as its description.
describe("completion view, as a screen reader hears its heading", () => {
  const described = () => {
    const marked = Array.from(document.querySelectorAll("[data-view-heading]"));
    const ids = (marked[0]?.getAttribute("aria-describedby") ?? "").split(" ").filter(Boolean);
    return { heading: marked.map((node) => node.textContent), lines: ids.map((id) => document.getElementById(id)?.textContent ?? `missing ${id}`) };
  };
  test.each<{ name: string; result: CleanOutcome; mode?: "trash" | "permanent"; tool?: string; uninstallFailed?: boolean; heading: string; lines: string[] }>([
    {
      name: "a failed clean: the failure line",
      result: outcome({ failedCount: 4, failures: { denied: 4 } }),
      heading: "Nothing could be removed",
      lines: ["⚠ 4 items couldn't be removed: the system refused permission."],
    },
    {
      name: "a trash clean with every note",
      result: outcome({ deletedCount: 2, freedBytes: 2 * MiB, heldBack: 1, failedCount: 1, skippedCount: 1, failures: { other: 1 } }),
      heading: "Cleaning complete",
      lines: [
        "You've sent 2.00 MB to the Trash or Recycle Bin",
        "2 files moved",
        "Space is reclaimed once you empty the Trash or Recycle Bin.",
        "1 developer cache was left alone because the tool using it started running. Quit it and clean again to include it.",
        "⚠ 1 item couldn't be removed: they may be open in another app.",
        "1 item was already gone before the clean reached it.",
      ],
    },
    {
      name: "a permanent clean with the free space",
      result: outcome({ deletedCount: 1, freedBytes: MiB, freeBefore: MiB, freeAfter: 2 * MiB }),
      mode: "permanent",
      tool: "duplicates",
      heading: "Duplicates removed",
      lines: ["You've freed 1.00 MB of space", "1 copy deleted", "Free space: 1.00 MB before, 2.00 MB now"],
    },
    {
      name: "an app that stayed, with leftovers moved",
      result: outcome({ deletedCount: 2, freedBytes: MiB }),
      tool: "apps",
      uninstallFailed: true,
      heading: "The app could not be uninstalled",
      lines: [
        "⚠ 0 items couldn't be removed.",
        expect.stringMatching(/^The app is still installed and still works\./) as unknown as string,
        "2 of its leftover files were moved to the Trash, clearing 1.00 MB.",
      ],
    },
  ])("$name", ({ result, mode = "trash", tool = "cleaner", uninstallFailed = false, heading, lines }) => {
    render(<CompletionView result={result} mode={mode} tool={tool} uninstallFailed={uninstallFailed} onHome={() => {}} />);
    expect(described()).toEqual({ heading: [heading], lines });
  });
});

describe("clean confirmation", () => {
  function open(props: Partial<Parameters<typeof CleanConfirmDialog>[0]> = {}) {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    render(<CleanConfirmDialog bytes={3 * MiB} count={1234} onConfirm={onConfirm} onCancel={onCancel} {...props} />);
    return { onConfirm, onCancel };
  }
  const confirmButton = () => document.querySelector(".modal-actions button:last-child") as HTMLButtonElement;

  test("default texts, the trash option first and chosen, danger style on permanent", () => {
    const { onConfirm } = open();
    expect(screen.getByRole("heading").textContent).toBe("Clean 3.00 MB?");
    expect(document.querySelector(".sub")?.textContent).toBe("1,234 items selected. Choose what happens to them:");
    expect(confirmButton().className).toBe("btn btn-primary");
    expect(confirmButton().textContent).toBe("Move to Trash or Recycle Bin");
    fireEvent.click(screen.getByText("Delete permanently", { selector: "b" }));
    expect(confirmButton().className).toBe("btn btn-danger");
    expect(confirmButton().textContent).toBe("Delete permanently");
    fireEvent.click(screen.getByText("Move to Trash or Recycle Bin (recommended)"));
    expect(confirmButton().className).toBe("btn btn-primary");
    fireEvent.click(confirmButton());
    expect(onConfirm).toHaveBeenCalledWith("trash");
  });

  test("one item, permanent by default, the recommended mark stays on trash", () => {
    const { onConfirm } = open({ count: 1, defaultMode: "permanent" });
    expect(document.querySelector(".sub")?.textContent).toBe("1 item selected. Choose what happens to them:");
    expect(document.querySelector(".mode-option.active")?.textContent).toContain("Delete permanently");
    expect(screen.getByText("Move to Trash or Recycle Bin (recommended)")).toBeTruthy();
    fireEvent.click(confirmButton());
    expect(onConfirm).toHaveBeenCalledWith("permanent");
  });

  test("hideModes: no options, Continue passes the default mode; title and subtitle replace the defaults", () => {
    const { onConfirm } = open({ hideModes: true, defaultMode: "permanent", title: "Remove X?", subtitle: "Its own uninstaller runs." });
    expect(document.querySelectorAll(".mode-option")).toHaveLength(0);
    expect(screen.getByRole("heading").textContent).toBe("Remove X?");
    expect(document.querySelector(".sub")?.textContent).toBe("Its own uninstaller runs.");
    expect(confirmButton().textContent).toBe("Continue");
    fireEvent.click(confirmButton());
    expect(onConfirm).toHaveBeenCalledWith("permanent");
  });

  test("only Cancel and the backdrop cancel; clicks and keys inside do not", () => {
    const { onCancel } = open();
    fireEvent.click(document.querySelector(".modal")!);
    fireEvent.click(document.querySelector(".sub")!);
    fireEvent.keyDown(document.querySelector(".modal")!, { key: "Escape" });
    expect(onCancel).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector(".modal-backdrop")!);
    fireEvent.click(screen.getByText("Cancel"));
    expect(onCancel).toHaveBeenCalledTimes(2);
  });
});

describe("the confirmation holds the keyboard while it is open", () => {
  // A screen as the tools have it: its marked heading, a list and the Clean
  // button, which a started clean takes away.
  function Screen({ hideModes }: { hideModes: boolean }) {
    const [open, setOpen] = useState(false);
    const [cleaning, setCleaning] = useState(false);
    return (
      <main className="content">
        <h1 {...viewHeading}>Disk Cleaner</h1>
        <input type="checkbox" aria-label="an entry" defaultChecked />
        {!cleaning && (
          <button type="button" onClick={() => setOpen(true)}>
            Clean
          </button>
        )}
        {open && (
          <CleanConfirmDialog
            bytes={MiB}
            count={2}
            hideModes={hideModes}
            onConfirm={() => {
              setOpen(false);
              setCleaning(true);
            }}
            onCancel={() => setOpen(false)}
          />
        )}
      </main>
    );
  }
  const focused = () => document.activeElement?.textContent ?? "";
  const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Tab", shiftKey });
  const openFrom = (hideModes: boolean) => {
    render(<Screen hideModes={hideModes} />);
    const clean = screen.getByText("Clean");
    clean.focus();
    fireEvent.click(clean);
    return clean;
  };

  test.each([
    { name: "with the modes", hideModes: false, first: "Move to Trash or Recycle Bin (recommended)", last: "Move to Trash or Recycle Bin" },
    { name: "with the modes hidden", hideModes: true, first: "Cancel", last: "Continue" },
  ])("$name: the first control takes the focus, Tab wraps both ways, the page behind is inert", ({ hideModes, first, last }) => {
    openFrom(hideModes);
    expect(focused()).toContain(first);
    expect(document.querySelector(".content")!.closest("[inert]")).not.toBeNull();
    expect(document.querySelector(".modal-backdrop")!.closest("[inert]")).toBeNull();
    tab(true);
    expect(focused()).toBe(last);
    tab();
    expect(focused()).toContain(first);
    // A focus that left the dialog comes back on the next Tab.
    (document.activeElement as HTMLElement).blur();
    tab();
    expect(focused()).toContain(first);
  });

  test("Cancel gives the focus back to Clean; Confirm, which takes Clean away, to the view's heading", () => {
    const clean = openFrom(false);
    fireEvent.click(screen.getByText("Cancel"));
    expect(document.activeElement).toBe(clean);
    expect(document.querySelector("[inert]")).toBeNull();
    fireEvent.click(clean);
    fireEvent.click(screen.getByText("Move to Trash or Recycle Bin"));
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Disk Cleaner" }));
    expect(document.querySelector("[inert]")).toBeNull();
  });

  // A drop or the tray's Scan now closes the dialog from outside any user
  // event, with the next view in the same commit, whose passive effects
  // React may put off past other work when it runs long. The page must not
  // be inert once that commit is done, or the next view's heading cannot
  // take the focus the dialog's control lost, and a screen reader, or any
  // script, finds it on the body meanwhile.
  test("the commit that shows another view in the dialog's place leaves nothing inert", () => {
    const inertAtCommit: boolean[] = [];
    function Next() {
      useLayoutEffect(() => {
        inertAtCommit.push(document.querySelector("[inert]") !== null);
      }, []);
      return <h1>Duplicate Finder</h1>;
    }
    function Shell({ next }: { next: boolean }) {
      return (
        <main className="content">
          {next ? (
            <Next />
          ) : (
            <>
              <h1>Disk Cleaner</h1>
              <CleanConfirmDialog bytes={MiB} count={2} onConfirm={() => {}} onCancel={() => {}} />
            </>
          )}
        </main>
      );
    }
    const { rerender } = render(<Shell next={false} />);
    expect(document.querySelector(".content")!.closest("[inert]")).not.toBeNull();
    rerender(<Shell next />);
    expect(inertAtCommit).toEqual([false]);
  });
});
