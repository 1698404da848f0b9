// Vite plugin for the files the interface carries besides its bundles: the
// mark as SVG and PNG (logo and mark are one image, so the asset table keeps
// one payload for both), and the checks that keep the built start page within
// its content security policy.
import type { Plugin } from "vite";
import { markSvg } from "../src/brand/mark";
import { encodePng, renderMarkRgba } from "./mark-png";

const ICON_SIZE = 256;
const CSP_META = /\s*<meta http-equiv="Content-Security-Policy"[^>]*>/i;

/** The opening tags of inline (src-less) script elements in an HTML document. */
export function findInlineScripts(html: string): string[] {
  const found: string[] = [];
  for (const match of html.matchAll(/<script\b([^>]*)>/gi)) {
    if (!/(?:^|\s)src\s*=/i.test(match[1] ?? "")) found.push(match[0]);
  }
  return found;
}

export function talixAssets(): Plugin {
  let serving = false;
  return {
    name: "talix-assets",
    configResolved(config) {
      serving = config.command === "serve";
    },
    transformIndexHtml: {
      order: "post",
      handler(html) {
        // The development server injects inline styles and a websocket client,
        // which the policy forbids; it only ever runs on the developer's host.
        if (serving) return html.replace(CSP_META, "");
        if (!CSP_META.test(html)) throw new Error("index.html lost its Content-Security-Policy meta tag");
        const inline = findInlineScripts(html);
        if (inline.length > 0) {
          throw new Error(`index.html has inline scripts the policy would block: ${inline.join(" ")}`);
        }
        return html;
      },
    },
    generateBundle() {
      const png = encodePng(ICON_SIZE, ICON_SIZE, renderMarkRgba(ICON_SIZE));
      this.emitFile({ type: "asset", fileName: "talix-os-mark.svg", source: markSvg() });
      this.emitFile({ type: "asset", fileName: "talix-os-mark.png", source: png });
      this.emitFile({ type: "asset", fileName: "talix-os-logo.png", source: png });
    },
  };
}
