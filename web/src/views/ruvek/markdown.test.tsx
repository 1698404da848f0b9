// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { renderMarkdown } from "./markdown";

function dom(markdown: string): HTMLElement {
  const box = document.createElement("div");
  box.innerHTML = renderMarkdown(markdown);
  return box;
}

describe("assistant Markdown", () => {
  it("renders the common blocks and inline marks", () => {
    const cases: ReadonlyArray<[string, string, string]> = [
      ["a heading", "## Plan", "h2"],
      ["a list", "- one\n- two", "ul > li + li"],
      ["a numbered list", "1. one\n2. two", "ol > li + li"],
      ["a table", "| a | b |\n|---|---|\n| 1 | 2 |", "table tbody td + td"],
      ["emphasis", "*soft* and **strong**", "em + strong"],
      ["inline code", "run `ls`", "p > code"],
      ["a code block", "```python\nprint(1)\n```", ".code-block > button.code-copy + pre > code.language-python"],
      ["a link", "see https://example.org/x", 'a[href="https://example.org/x"][target="_blank"][rel~="noreferrer"]'],
    ];
    for (const [name, markdown, selector] of cases) expect(dom(markdown).querySelector(selector), name).not.toBeNull();
  });

  it("highlights a known language and leaves an unknown one as escaped text", () => {
    const known = dom("```javascript\nconst a = 1;\n```");
    expect(known.querySelector("code span.hljs-keyword")?.textContent).toBe("const");
    const unknown = dom("```klingon\n<b>x</b>\n```");
    expect(unknown.querySelector("code b")).toBeNull();
    expect(unknown.querySelector("code")?.textContent).toBe("<b>x</b>\n");
  });

  it("never turns the model's HTML, images or script links into markup", () => {
    const cases: ReadonlyArray<[string, string]> = [
      ["raw HTML", '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>'],
      ["an HTML block", "<div onclick=\"x()\">\n\n**hi**\n\n</div>"],
      ["an image", "![t](https://example.org/t.png)"],
      ["a script link", "[go](javascript:alert(1))"],
      ["a data link", "[go](data:text/html,<script>alert(1)</script>)"],
    ];
    for (const [name, markdown] of cases) {
      const box = dom(markdown);
      expect(box.querySelector("img, script, div[onclick], a[href^='javascript'], a[href^='data']"), name).toBeNull();
    }
    expect((globalThis as { pwned?: unknown }).pwned).toBeUndefined();
  });
});
