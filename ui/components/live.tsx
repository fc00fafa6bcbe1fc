// A line that tells an outcome. A screen reader reads a change inside a live
// region it already knows, and often misses a region put on the page
// together with its text, so the line stays on the page, empty while it has
// nothing to say. Empty, it takes no room (class "unseen"); its look class
// comes with its text.
import { createElement, forwardRef, type HTMLAttributes, type Key, type ReactNode } from "react";

// WebKitGTK tells assistive technology of elements added, not of text
// changed in place, and leaves plain spans out: each text goes into the
// region in an element of its own, exposed but with no meaning of its own.
export const saidAs = (key: Key, children: ReactNode) => createElement("span", { key, role: "generic" }, children);

export const isEmptyText = (node: ReactNode) => node === null || node === undefined || node === false || node === "";

interface LiveLineProps extends Omit<HTMLAttributes<HTMLElement>, "className" | "role"> {
  as?: "p" | "span" | "div";
  role: "alert" | "status";
  // The class the line has while it holds text.
  look?: string;
  // A new turn puts the text up afresh, so the same words are said again;
  // new words always are.
  turn?: number;
  children?: ReactNode;
}

export const LiveLine = forwardRef<HTMLElement, LiveLineProps>(function LiveLine(
  { as = "p", role, look, turn, children, ...rest },
  ref,
) {
  const empty = isEmptyText(children);
  return createElement(
    as,
    { ...rest, ref, role, className: empty ? "unseen" : look },
    empty ? null : saidAs(`${turn ?? ""}|${typeof children === "string" ? children : ""}`, children),
  );
});

// A button whose action is running: it keeps its place and the focus (a
// disabled button drops the focus to the page's body), says it is
// unavailable, and its owner ignores it meanwhile.
export const busyButton = (busy: boolean) => ({ "aria-disabled": busy ? ("true" as const) : undefined });
