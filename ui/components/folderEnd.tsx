import { folderOf } from "./format";

// A file's folder for a row that may be too narrow for it. The box runs
// right to left, so a cut folder loses its beginning and keeps its own name
// in view; the text runs left to right in an isolate of its own, so its
// separators, a trailing "-" or ")" and right-to-left names stay where the
// path has them.
export function FolderEnd({ path, className }: { path: string; className: string }) {
  return (
    <span className={className}>
      <bdi dir="ltr">{folderOf(path)}</bdi>
    </span>
  );
}
