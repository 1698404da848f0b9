// Assistant answers as Markdown: parsed by markdown-it with raw HTML off (a
// model's "<script>" or "<img onerror>" is shown as text, never markup),
// images off (an answer cannot make the window fetch anything), and links
// only of the schemes markdown-it lets through, opened outside the window
// like every other link. Code blocks are highlighted by highlight.js (a fixed
// set of languages, bundled) and carry a Copy button.
import hljs from "highlight.js/lib/core";
import bash from "highlight.js/lib/languages/bash";
import c from "highlight.js/lib/languages/c";
import cpp from "highlight.js/lib/languages/cpp";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import go from "highlight.js/lib/languages/go";
import java from "highlight.js/lib/languages/java";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import markdownLanguage from "highlight.js/lib/languages/markdown";
import python from "highlight.js/lib/languages/python";
import rust from "highlight.js/lib/languages/rust";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";
import MarkdownIt from "markdown-it";
import { useMemo, type MouseEvent } from "react";

const LANGUAGES = { bash, c, cpp, css, diff, go, java, javascript, json, markdown: markdownLanguage, python, rust, sql, typescript, xml, yaml };
for (const [name, language] of Object.entries(LANGUAGES)) hljs.registerLanguage(name, language);

const parser = new MarkdownIt({
  html: false,
  linkify: true,
  typographer: false,
  highlight: (code, language) => {
    const name = language.trim().toLowerCase();
    if (name === "" || hljs.getLanguage(name) === undefined) return "";
    try {
      return hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
    } catch {
      return "";
    }
  },
});
parser.disable("image");
// Only written-out addresses become links, not every word with a dot.
parser.linkify.set({ fuzzyLink: false, fuzzyEmail: false });

const renderFence = parser.renderer.rules.fence!;
parser.renderer.rules.fence = (tokens, index, options, env, self) =>
  `<div class="code-block"><button type="button" class="code-copy">Copy</button>${renderFence(tokens, index, options, env, self)}</div>`;

parser.renderer.rules.link_open = (tokens, index, options, _env, self) => {
  const token = tokens[index]!;
  token.attrSet("target", "_blank");
  token.attrSet("rel", "noreferrer noopener");
  return self.renderToken(tokens, index, options);
};

/** The HTML of `text` read as Markdown (safe to put into the page). */
export function renderMarkdown(text: string): string {
  return parser.render(text).trimEnd();
}

/** Puts `text` on the clipboard; false when the page may not. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // The program's own scheme may not count as a secure context.
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    let done = false;
    try {
      done = document.execCommand("copy");
    } catch {
      done = false;
    }
    area.remove();
    return done;
  }
}

function onCopyClick(event: MouseEvent<HTMLDivElement>) {
  const target = event.target as HTMLElement;
  if (!target.classList.contains("code-copy")) return;
  const code = target.parentElement?.querySelector("code");
  if (code === null || code === undefined) return;
  void copyText(code.textContent ?? "").then((done) => {
    target.textContent = done ? "Copied" : "Copy failed";
    window.setTimeout(() => {
      target.textContent = "Copy";
    }, 1500);
  });
}

/** `text` rendered as Markdown into a block with `className`. */
export function MarkdownText({ text, className }: { text: string; className?: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return (
    <div
      className={className === undefined ? "markdown" : `markdown ${className}`}
      onClick={onCopyClick}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}
