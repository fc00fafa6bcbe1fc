import { folderOf } from "./format";

// A file's folder for a row that may be too narrow for it. The box runs
// right to left, so a cut folder loses its beginning and keeps its own name
// in view; the text is a left-to-right isolate (between U+2066 and U+2069),
// so its separators, a trailing "-" or ")" and right-to-left names stay
// where the path has them. Marks rather than an element: WebKit draws the
// ellipsis badly beside an inline isolate box. The left-to-right mark after
// the isolate keeps a trailing blank inside it: blanks and an isolate's end
// closing a line take the box's direction and would go to its left.
export function FolderEnd({ path, className }: { path: string; className: string }) {
  return <span className={className}>{`\u2066${folderOf(path)}\u2069\u200E`}</span>;
}
