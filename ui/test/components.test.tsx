import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { ToggleSwitch, TriStateCheckbox } from "../components/controls";
import { BrandMark, ToolIcon } from "../components/icons";
import { LauncherCard } from "../components/LauncherCard";
import { LiveLine } from "../components/live";
import { progressArc, ProgressRing, RingChart, ringGeometry } from "../components/rings";

afterEach(cleanup);

const cat = (id: string, totalBytes: number) => ({ id, name: id, totalBytes });

describe("ring geometry", () => {
  test("radius and circumference at the default size", () => {
    const { radius, circumference } = ringGeometry([], 210);
    expect(radius).toBe(95);
    expect(circumference).toBeCloseTo(2 * Math.PI * 95);
  });

  test("one non-empty category is one full circle without a gap", () => {
    const ring = ringGeometry([cat("a", 0), cat("b", 500), cat("c", 0)], 210);
    expect(ring.gap).toBe(0);
    expect(ring.segments).toHaveLength(1);
    expect(ring.segments[0].length).toBeCloseTo(ring.circumference);
    expect(ring.segments[0].colour).toBe("#3E8FD0");
  });

  test("all empty draws only the track", () => {
    expect(ringGeometry([cat("a", 0), cat("b", 0)], 210).segments).toEqual([]);
  });

  test("shares, gaps, offsets, a tiny share's minimum and the sixth colour", () => {
    const ring = ringGeometry(
      [cat("a", 600), cat("b", 0), cat("c", 300), cat("d", 0), cat("e", 0), cat("f", 100), cat("g", 0.001)],
      210,
    );
    const K = ring.circumference;
    const total = 1000.001;
    expect(ring.gap).toBe(3);
    expect(ring.segments.map((s) => s.id)).toEqual(["a", "c", "f", "g"]);
    expect(ring.segments.map((s) => s.colour)).toEqual(["#54A84B", "#B8892A", "#54A84B", "#3E8FD0"]);
    expect(ring.segments[0].length).toBeCloseTo((600 / total) * K - 3);
    expect(ring.segments[0].dashOffset).toBeCloseTo(0);
    expect(ring.segments[1].dashOffset).toBeCloseTo(-(600 / total) * K);
    expect(ring.segments[2].dashOffset).toBeCloseTo(-(900 / total) * K);
    expect(ring.segments[3].length).toBe(1.5);
    expect(ring.segments[0].dashArray).toBe(`${ring.segments[0].length} ${K - ring.segments[0].length}`);
  });

  test("the chart: label, tooltips and centre text placement", () => {
    render(<RingChart categories={[cat("Logs", 2048), cat("Caches", 1024)]} centerTitle="3.00 KB" centerSub="found" />);
    const chart = screen.getByRole("img", { name: "Breakdown: 3.00 KB" });
    expect([...chart.querySelectorAll("title")].map((t) => t.textContent)).toEqual(["Logs: 2.00 KB", "Caches: 1.00 KB"]);
    const texts = chart.querySelectorAll("text");
    expect(texts[0].getAttribute("y")).toBe(String(210 * 0.47));
    expect(texts[1].textContent).toBe("found");
  });
});

describe("progress ring", () => {
  test.each([
    [100, 1, false],
    [42, 0.42, false],
    [undefined, 0.25, true],
  ])("percent %s", (percent, share, spinning) => {
    const arc = progressArc(percent, 150);
    expect(arc.radius).toBe(72.5);
    expect(arc.length).toBeCloseTo(share * arc.circumference);
    expect(arc.spinning).toBe(spinning);
  });

  test("an indeterminate ring turns; a determinate one does not", () => {
    const { container, rerender } = render(<ProgressRing />);
    expect(container.querySelector("svg.orb-ring .orb-ring-spin")).not.toBeNull();
    rerender(<ProgressRing percent={50} />);
    expect(container.querySelector(".orb-ring-spin")).toBeNull();
  });
});

describe("launcher card", () => {
  const props = {
    title: "Disk Cleaner",
    icon: <ToolIcon view="cleaner" />,
    description: "Find caches.",
    statusLine: "/home/u/.cache",
    actionLabel: "Scan",
    onAction: vi.fn(),
    onCancel: vi.fn(),
  };

  test("idle: the icon, the description and the action", () => {
    const { container } = render(<LauncherCard {...props} progress={undefined} />);
    expect(container.querySelector(".orb svg.icon")).not.toBeNull();
    expect(screen.getByText("Find caches.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Scan" }));
    expect(props.onAction).toHaveBeenCalledTimes(1);
  });

  test("at 42: the percentage, the status line and Stop", () => {
    const { container } = render(<LauncherCard {...props} progress={42} />);
    expect(container.querySelector(".pct")?.textContent).toBe("42%");
    expect(container.querySelector(".scan-path")?.textContent).toBe("/home/u/.cache");
    expect(screen.queryByText("Find caches.")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(props.onCancel).toHaveBeenCalledTimes(1);
    expect(container.querySelector(".btn-primary")).toBeNull();
  });

  test("indeterminate: the spinning ring and no percentage", () => {
    const { container } = render(<LauncherCard {...props} progress="indeterminate" />);
    expect(container.querySelector(".orb-ring-spin")).not.toBeNull();
    expect(container.querySelector(".pct")).toBeNull();
  });

  // The orb itself is the bar (no wrapper), named by the tool; the ring in it
  // stays hidden. A path changes at every event, so the percent is said.
  test.each([
    { name: "idle", progress: undefined, statusLine: "", bar: null },
    {
      name: "a percent with a path",
      progress: 42,
      statusLine: "/home/u/.cache/x",
      bar: { role: "progressbar", label: "Disk Cleaner", now: "42", min: "0", max: "100", text: "42%" },
    },
    {
      name: "indeterminate with a status line",
      progress: "indeterminate" as const,
      statusLine: "Comparing 64 / 90",
      bar: { role: "progressbar", label: "Disk Cleaner", now: null, min: null, max: null, text: "Comparing 64 / 90" },
    },
  ])("the orb as the scan's progress bar: $name", ({ progress, statusLine, bar }) => {
    const { container } = render(<LauncherCard {...props} progress={progress} statusLine={statusLine} />);
    const orb = container.querySelector(".orb")!;
    const read = (name: string) => orb.getAttribute(name);
    const shown = read("role") === null ? null : {
      role: read("role"),
      label: read("aria-label"),
      now: read("aria-valuenow"),
      min: read("aria-valuemin"),
      max: read("aria-valuemax"),
      text: read("aria-valuetext"),
    };
    expect(shown).toEqual(bar);
    expect(orb.parentElement?.classList.contains("tool-card")).toBe(true);
    if (progress !== undefined) expect(orb.querySelector(".orb-ring")?.getAttribute("aria-hidden")).toBe("true");
    // No live region speaks at each event.
    expect(container.querySelector("[aria-live], [role='status'], [role='alert']")).toBeNull();
  });

  test("a droppable card reports the drag and the drop", () => {
    const onDragState = vi.fn();
    const onDropFolder = vi.fn();
    const { container } = render(
      <LauncherCard {...props} progress={undefined} droppable dragOver onDragState={onDragState} onDropFolder={onDropFolder} />,
    );
    const card = container.querySelector("section.tool-card.droppable.drag-over") as HTMLElement;
    fireEvent.dragOver(card);
    fireEvent.dragLeave(card);
    const drop = fireEvent.drop(card);
    expect(onDragState.mock.calls).toEqual([[true], [false], [false]]);
    expect(onDropFolder).toHaveBeenCalledTimes(1);
    expect(drop).toBe(false);
  });
});

describe("switch and selection box", () => {
  test("the switch asks for the opposite and does not change by itself", () => {
    const onChange = vi.fn();
    render(<ToggleSwitch on={false} onChange={onChange} label="Launch at login" />);
    const control = screen.getByRole("switch", { name: "Launch at login" });
    fireEvent.click(control);
    expect(onChange).toHaveBeenCalledWith(true);
    expect(control.getAttribute("aria-checked")).toBe("false");
  });

  test("a busy switch ignores clicks", () => {
    const onChange = vi.fn();
    render(<ToggleSwitch on onChange={onChange} label="x" busy />);
    const control = screen.getByRole("switch");
    fireEvent.click(control);
    expect(onChange).not.toHaveBeenCalled();
    expect(control.className).toBe("toggle on busy");
  });

  test.each([
    ["on", "true", "✓", "check on"],
    ["mixed", "mixed", "−", "check mixed"],
    ["off", "false", "", "check"],
    ["anything", "false", "", "check"],
  ])("box %s", (state, checked, mark, classes) => {
    render(<TriStateCheckbox state={state} onToggle={() => undefined} label="Logs" />);
    const box = screen.getByRole("checkbox", { name: "Logs" });
    expect([box.getAttribute("aria-checked"), box.textContent, box.className]).toEqual([checked, mark, classes]);
  });

  test("a click on the box toggles it and does not reach the row", () => {
    const onToggle = vi.fn();
    const onRow = vi.fn();
    render(
      <div onClick={onRow}>
        <TriStateCheckbox state="off" onToggle={onToggle} label="row" />
      </div>,
    );
    fireEvent.click(screen.getByRole("checkbox"));
    expect(onToggle).toHaveBeenCalledTimes(1);
    expect(onRow).not.toHaveBeenCalled();
  });
});

test("names from the file system are text, never markup", () => {
  const hostile = "<img src=x onerror=alert(1)>";
  const { container } = render(
    <>
      <RingChart categories={[{ id: "x", name: hostile, totalBytes: 1 }]} centerTitle={hostile} />
      <LauncherCard
        title={hostile}
        icon={null}
        description={hostile}
        progress={5}
        statusLine={hostile}
        actionLabel={hostile}
        onAction={() => undefined}
        onCancel={() => undefined}
      />
      <TriStateCheckbox state="on" onToggle={() => undefined} label={hostile} />
    </>,
  );
  expect(container.querySelector("img")).toBeNull();
  expect(container.querySelector(".scan-path")?.textContent).toBe(hostile);
  expect(container.querySelector("title")?.textContent).toBe(`${hostile}: 1 B`);
});

test("brand mark and icons", () => {
  const { container } = render(
    <>
      <BrandMark />
      {["cleaner", "duplicates", "large", "apps", "startup", "account", "settings", "unknown"].map((id) => (
        <ToolIcon key={id} view={id} />
      ))}
    </>,
  );
  const mark = screen.getByRole("img", { name: "Brumlet" });
  expect(mark.getAttribute("width")).toBe("30");
  const icons = container.querySelectorAll("svg.icon");
  expect(icons).toHaveLength(8);
  for (const icon of icons) {
    expect([icon.getAttribute("viewBox"), icon.getAttribute("aria-hidden")]).toEqual(["0 0 24 24", "true"]);
  }
  // Unknown ids draw the cleaner's sparkles.
  const drawn = (icon: Element) => new XMLSerializer().serializeToString(icon);
  expect(drawn(icons[7])).toBe(drawn(icons[0]));
});

describe("a live line", () => {
  test("is on the page empty and takes no room; each text, and the same text at a new turn, arrives in an element of its own", () => {
    const line = (text: string | null, turn?: number) => (
      <LiveLine role="alert" look="warn-note" turn={turn}>
        {text}
      </LiveLine>
    );
    const view = render(line(null));
    const region = document.querySelector('[role="alert"]')!;
    const seen = () => [region.className, region.textContent, region.firstElementChild?.getAttribute("role") ?? null];
    expect(seen()).toEqual(["unseen", "", null]);
    const inner: (Element | null)[] = [];
    for (const [text, turn] of [["Refused.", 1], ["Refused again.", 1], ["Refused again.", 2], ["Refused again.", 2]] as const) {
      view.rerender(line(text, turn));
      expect(seen()).toEqual(["warn-note", text, "generic"]);
      inner.push(region.firstElementChild);
    }
    // New words, then a new turn, each a new element; the same words at the same turn, the same one.
    expect([inner[1] !== inner[0], inner[2] !== inner[1], inner[3] === inner[2]]).toEqual([true, true, true]);
    view.rerender(line(null, 2));
    expect(document.querySelector('[role="alert"]')).toBe(region);
    expect(seen()).toEqual(["unseen", "", null]);
  });
});
