// A focused element that leaves the page (its view replaced, the dialog
// closed after its opener went) drops the focus on the body, where a screen
// reader says nothing of what took its place. The focus goes instead to the
// shown view's heading, which the view marks with `viewHeading` (its first
// h1, or the launcher card's h2; signed out, the sign-in card's h1), and the
// heading is brought into sight so its ring is seen. A part of a view that
// replaces another in place moves the focus itself, before this comes in.

// Set while a lost focus waits for a heading: a screen that is still
// loading shows none yet.
let waiting = false;

export const viewHeading = { "data-view-heading": "" } as const;

function shownHeading(): HTMLElement | null {
  return document.querySelector<HTMLElement>("[data-view-heading]");
}

const nothingFocused = () => document.activeElement === null || document.activeElement === document.body;

// Answers whether the heading took the focus. A focus already somewhere on
// the page stays where it is.
export function focusShownHeading(): boolean {
  if (!nothingFocused()) {
    waiting = false;
    return true;
  }
  const heading = shownHeading();
  if (heading) {
    if (!heading.hasAttribute("tabindex")) heading.tabIndex = -1;
    heading.focus({ preventScroll: true });
    // The least scroll that shows it (jsdom has no scrolling).
    if (document.activeElement === heading) heading.scrollIntoView?.({ block: "nearest" });
  }
  waiting = nothingFocused();
  return !waiting;
}

// Watches the page for the focused element leaving it; answers the stop.
export function keepFocusOnPage(): () => void {
  let held: Element | null = nothingFocused() ? null : document.activeElement;
  const onFocus = (event: FocusEvent) => {
    held = event.target instanceof Element ? event.target : null;
    waiting = false;
  };
  // A blur to nothing (a click on an empty spot) lets go, unlike a removal,
  // which may or may not send one: an element still on the page afterwards
  // was only blurred. Checked a turn later, after any removal has shown.
  const onBlur = (event: FocusEvent) => {
    const left = event.target;
    if (event.relatedTarget !== null) return;
    setTimeout(() => {
      if (held === left && left instanceof Element && left.isConnected && nothingFocused()) held = null;
    }, 0);
  };
  const watch = new MutationObserver(() => {
    if (!nothingFocused()) {
      held = document.activeElement;
      waiting = false;
      return;
    }
    if (held !== null && !held.isConnected) {
      held = null;
      focusShownHeading();
    } else if (waiting) {
      focusShownHeading();
    }
  });
  document.addEventListener("focusin", onFocus);
  document.addEventListener("focusout", onBlur);
  // The dialog's inert mark too: a heading under it takes no focus until it goes.
  watch.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["inert"] });
  return () => {
    watch.disconnect();
    document.removeEventListener("focusin", onFocus);
    document.removeEventListener("focusout", onBlur);
    waiting = false;
  };
}
