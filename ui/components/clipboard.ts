// Plain text to the clipboard. WebKitGTK refuses a write that starts long
// after the click, so a text still being fetched is handed over as a
// pending clipboard item while the click's permission holds.

function clipboard(): Clipboard {
  const board = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (!board) throw new Error("The clipboard is not available.");
  return board;
}

export async function copyText(text: string): Promise<void> {
  await clipboard().writeText(text);
}

function startWrite(text: Promise<string>): Promise<void> {
  try {
    const board = clipboard();
    if (typeof ClipboardItem === "function" && typeof board.write === "function") {
      const blob = text.then((value) => new Blob([value], { type: "text/plain" }));
      // A failed fetch is reported from `text`; the item's copy of it is not.
      blob.catch(() => undefined);
      return board.write([new ClipboardItem({ "text/plain": blob })]);
    }
    return text.then((value) => board.writeText(value));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Call from inside the click. A failure of the text wins over the write's
// own complaint about it.
export async function copyWhenReady(text: Promise<string>): Promise<void> {
  const [fetched, written] = await Promise.allSettled([text, startWrite(text)]);
  if (fetched.status === "rejected") throw fetched.reason;
  if (written.status === "rejected") throw written.reason;
}
