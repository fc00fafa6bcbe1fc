import { describe, expect, test } from "vitest";
// @ts-expect-error a plain script without types
import { findRawHtml } from "../tools/check-raw-html.mjs";

describe("the raw-markup check", () => {
  test.each([
    ["a JSX attribute", "x.tsx", "const a = <div dangerouslySetInnerHTML={{ __html: s }} />;"],
    ["an assignment", "x.ts", "el.innerHTML = s;"],
    ["a bracket access", "x.ts", 'el["outerHTML"] = s;'],
    ["a call", "x.ts", 'el.insertAdjacentHTML("beforeend", s);'],
    ["spread props", "x.tsx", "const p = { dangerouslySetInnerHTML: { __html: s } };"],
  ])("finds %s", (_label, file, text) => {
    expect(findRawHtml(file, text)).toHaveLength(1);
  });

  test("leaves text, comments and strings alone", () => {
    expect(findRawHtml("x.tsx", '// innerHTML\nconst a = <p title="innerHTML">{s}</p>; el.textContent = s;')).toEqual([]);
  });
});
