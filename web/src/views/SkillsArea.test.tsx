// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, coreSentence, renderArea, text, texts, unmount } from "../testing/dom";
import { workspaceDocument } from "../testing/workspace";

afterEach(unmount);

const A = "a".repeat(64);
const B = "b".repeat(64);
const PRECEDENCE = "Direct user request > project rules > global rules; product and safety invariants always apply.";

function version(id: string, digest: string, state: string, extra: Record<string, unknown> = {}) {
  return {
    activeDigest: A,
    author: "TALIX OS",
    createdAt: "2026-01-01T00:00:00Z",
    createdBy: "talix-native-import",
    description: "Imported TALIX native skill",
    digest,
    fileCount: 1,
    id,
    revision: 2,
    sensitive: false,
    sourceKind: "native_import",
    state,
    title: id,
    trustState: "approved",
    version: "1.0.0+abc",
    ...extra,
  };
}

function snapshot(skills: unknown[], receipts: unknown[] = []) {
  return { installations: [], precedence: PRECEDENCE, receipts, rules: [], skills };
}

describe("skills area", () => {
  it("lists versions by package with state, active mark and sensitive badge, and the precedence", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      skills_catalog_snapshot: async () =>
        snapshot(
          [version("writer", B, "pending", { sensitive: true }), version("writer", A, "approved"), version("coder", A, "approved")],
          [{ kind: "import.edited", id: "writer", digest: B, detail: "native files differ; pending review", createdAt: "t" }],
        ),
    });
    const container = await renderArea("Skills");
    expect(texts(container, ".skills-package h3")).toEqual(["writer approved revision 2", "coder approved revision 2"]);
    expect(texts(container, '[data-skill-id="writer"] .skills-state')).toEqual(["pending", "approved"]);
    expect(texts(container, '[data-skill-id="writer"] .skills-active')).toEqual(["", "Active"]);
    expect(texts(container, ".skills-sensitive")).toEqual([" Sensitive"]);
    expect(text(container, "#skills-precedence")).toBe(PRECEDENCE);
    expect(texts(container, ".skills-receipts li")).toEqual(["t import.edited · writer · native files differ; pending review"]);
  });

  it("imports again on request and shows a refusal verbatim", async () => {
    let forced = false;
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      skills_catalog_snapshot: async (args) => {
        if (args["forceImport"] === true) {
          forced = true;
          throw "poisoned lock: another task failed inside";
        }
        return snapshot([version("writer", A, "approved")]);
      },
    });
    const container = await renderArea("Skills");
    await click(button(container, "Import again"));
    expect(forced).toBe(true);
    expect(callsOf(invoke, "skills_catalog_snapshot")).toEqual([{}, { forceImport: true }]);
    expect(coreSentence(container, "#skills-refusal")).toBe("poisoned lock: another task failed inside");
    expect(texts(container, ".skills-package h3")).toEqual(["writer approved revision 2"]);
  });

  it("previews a version's manifest, evidence and files as text", async () => {
    const script = "<script>window.ran = true</script>";
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      skills_catalog_snapshot: async () => snapshot([version("writer", A, "approved")]),
      skills_catalog_preview: async () => ({
        digest: A,
        files: [{ content: script, path: "SKILL.md", sha256: A }],
        manifest: { id: "writer", reviewEvidence: { agentId: "agent-1", claimedAuthor: "Mallory" } },
      }),
    });
    const container = await renderArea("Skills");
    await click(button(container, "Preview"));
    expect(callsOf(invoke, "skills_catalog_preview")).toEqual([{ kind: "skill", id: "writer", digest: A }]);
    expect(text(container, '.skills-preview-file[data-path="SKILL.md"] pre')).toBe(script);
    expect(container.querySelector(".skills-preview script")).toBeNull();
    expect(text(container, ".skills-preview-evidence")).toContain('"claimedAuthor": "Mallory"');
  });

  it("shows a preview failure verbatim", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      skills_catalog_snapshot: async () => snapshot([version("writer", A, "approved")]),
      skills_catalog_preview: async () => {
        throw "skill_blob_corrupt";
      },
    });
    const container = await renderArea("Skills");
    await click(button(container, "Preview"));
    expect(coreSentence(container, "#skills-preview-error")).toBe("skill_blob_corrupt");
  });
});
