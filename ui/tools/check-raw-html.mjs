// Refuses raw markup in the page's sources: names and paths from the file
// system must reach the page as text only. Walks the TypeScript syntax
// tree, so comments and strings do not count.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import ts from "typescript";

const root = new URL("..", import.meta.url).pathname;
const folders = ["main.tsx", "shell", "backend", "components", "screens"];
const banned = new Set(["dangerouslySetInnerHTML", "innerHTML", "outerHTML", "insertAdjacentHTML"]);

function* sources(path) {
  if (statSync(path).isDirectory()) {
    for (const name of readdirSync(path)) yield* sources(join(path, name));
  } else if (/\.(ts|tsx)$/.test(path)) {
    yield path;
  }
}

export function findRawHtml(fileName, text) {
  const source = ts.createSourceFile(fileName, text, ts.ScriptTarget.Latest, true,
    fileName.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const found = [];
  const visit = (node) => {
    let name = null;
    if (ts.isJsxAttribute(node)) name = node.name.getText(source);
    else if (ts.isPropertyAccessExpression(node)) name = node.name.getText(source);
    else if (ts.isElementAccessExpression(node) && ts.isStringLiteralLike(node.argumentExpression)) {
      name = node.argumentExpression.text;
    } else if ((ts.isPropertyAssignment(node) || ts.isShorthandPropertyAssignment(node)) && node.name) {
      name = node.name.getText(source).replace(/^["']|["']$/g, "");
    }
    if (name !== null && banned.has(name)) {
      const { line } = source.getLineAndCharacterOfPosition(node.getStart(source));
      found.push(`${fileName}:${line + 1}: ${name}`);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

if (process.argv[1] === new URL(import.meta.url).pathname) {
  const problems = [];
  for (const folder of folders) {
    for (const file of sources(join(root, folder))) {
      problems.push(...findRawHtml(relative(root, file), readFileSync(file, "utf8")));
    }
  }
  if (problems.length > 0) {
    console.error(`raw markup is not allowed on the page:\n${problems.join("\n")}`);
    process.exit(1);
  }
  console.log("check-raw-html: no raw markup");
}
