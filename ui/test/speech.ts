// What a screen reader is told of the page's outcomes: the whole text of a
// live region (role "alert" or "status", or an aria-live other than "off")
// each time text is added to it, counted only when the region was on the
// page before that change. A region put on the page together with its text
// is often not read at all, so it says nothing here.
const regions = '[aria-live], [role="alert"], [role="status"]';

function regionOf(node: Node): Element | null {
  for (let at = node instanceof Element ? node : node.parentElement; at; at = at.parentElement) {
    const live = at.getAttribute("aria-live");
    if (live === "off") return null;
    if (live || at.getAttribute("role") === "alert" || at.getAttribute("role") === "status") return at;
  }
  return null;
}

export interface Speech {
  said(): string[];
  stop(): void;
}

export function listenForSpeech(): Speech {
  const said: string[] = [];
  let known = new Set(document.querySelectorAll(regions));
  const watch = new MutationObserver((records) => {
    const told = new Set<Element>();
    for (const record of records) {
      if (record.type === "childList" && record.addedNodes.length === 0) continue;
      const region = regionOf(record.target);
      if (region && known.has(region)) told.add(region);
    }
    for (const region of told) if ((region.textContent ?? "").trim() !== "") said.push(region.textContent ?? "");
    known = new Set(document.querySelectorAll(regions));
  });
  watch.observe(document.body, { subtree: true, childList: true, characterData: true });
  return {
    said: () => [...said],
    stop: () => watch.disconnect(),
  };
}
