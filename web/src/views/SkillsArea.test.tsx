// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import {
  bridgeAnswering,
  button,
  callsOf,
  choose,
  click,
  coreSentence,
  element,
  renderArea,
  text,
  texts,
  type,
  unmount,
} from "../testing/dom";
import { SIGNED_IN, workspaceDocument } from "../testing/workspace";
import { skillReceiptLine } from "./SkillsArea";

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
    expect(texts(container, ".skills-package h3")).toEqual(["writer Approved revision 2", "coder Approved revision 2"]);
    // Regression: states read in lower-case codes and versions with their
    // build suffix ("1.0.0+936a2ee84899").
    expect(texts(container, '[data-skill-id="writer"] .skills-state')).toEqual(["Waiting for review", "Approved"]);
    expect(texts(container, '[data-skill-id="writer"] .skills-version')).toEqual(["1.0.0", "1.0.0"]);
    expect(texts(container, '[data-skill-id="writer"] .skills-active')).toEqual(["", "Active"]);
    expect(texts(container, ".skills-sensitive")).toEqual([" Sensitive"]);
    expect(text(container, "#skills-precedence")).toBe(PRECEDENCE);
    // Regression: receipts and versions read the catalog's codes
    // ("import.edited", "talix-native-import").
    expect(texts(container, '[data-skill-id="writer"] .skills-created-by')).toEqual(["Built into TALIX OS", "Built into TALIX OS"]);
    expect(texts(container, ".skills-receipts li")).toEqual(["t Changed since it was imported · writer · native files differ; pending review"]);
  });

  // Regression: a grant's receipt read "Publisher grant · vault.agent.key.… · claude".
  it("names a publisher grant's tool, not its key id", () => {
    expect(skillReceiptLine({ kind: "publisher.grant", id: "vault.agent.key.0f3a", detail: "claude", createdAt: "t" })).toBe(
      "t A node agent key may publish skills for Claude Code",
    );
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
    expect(texts(container, ".skills-package h3")).toEqual(["writer Approved revision 2"]);
  });

  it("previews a version's manifest, evidence and files as text", async () => {
    const script = "<script>window.ran = true</script>";
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      skills_catalog_snapshot: async () => snapshot([version("writer", A, "approved")]),
      skills_catalog_preview: async () => ({
        digest: A,
        files: [{ content: script, path: "SKILL.md", sha256: A }],
        manifest: {
          id: "writer",
          description: "Drafts <b>letters</b>",
          tags: ["prose", "mail"],
          contentDigest: A,
          sourceKind: "native_import",
          reviewEvidence: { agentId: "agent-1", claimedAuthor: "Mallory" },
        },
      }),
    });
    const container = await renderArea("Skills");
    // Regression: skills were listed without what they do, and the preview
    // opened below the whole catalog as a raw JSON manifest.
    expect(text(container, ".skills-package .skills-description")).toBe("Imported TALIX native skill");
    await click(button(container, "Preview"));
    expect(container.querySelector(".skills-area")?.firstElementChild?.nextElementSibling?.id).toBe("skills-preview");
    // The manifest's keys read as words ("contentDigest", "sourceKind" were shown as they are).
    expect(texts(container, ".skills-preview-facts div")).toEqual([
      "Idwriter",
      "DescriptionDrafts <b>letters</b>",
      "Tagsprose, mail",
      `Content fingerprint${A}`,
      "SourceBuilt in (the workspace's skills folder)",
    ]);
    expect(container.querySelector(".skills-preview-facts b")).toBeNull();
    expect(element<HTMLDetailsElement>(container, ".skills-preview-manifest-details").open).toBe(false);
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

  it("approves at the snapshot's revision and reads the snapshot again after a revision conflict", async () => {
    let revision = 2;
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      skills_catalog_snapshot: async () => snapshot([version("writer", B, "pending", { revision }), version("writer", A, "approved", { revision })]),
      skills_catalog_review: async () => {
        revision = 3;
        throw "catalog_revision_conflict";
      },
    });
    const container = await renderArea("Skills");
    await click(button(container, "Approve"));
    expect(callsOf(invoke, "skills_catalog_review")).toEqual([
      { kind: "skill", id: "writer", digest: B, expectedRevision: 2, approve: true },
    ]);
    expect(coreSentence(container, "#skills-refusal")).toBe("catalog_revision_conflict");
    expect(callsOf(invoke, "skills_catalog_snapshot")).toHaveLength(2);
    expect(texts(container, ".skills-package h3")).toEqual(["writer Approved revision 3"]);
  });

  it("shows each tool's outcome: installed, conflict with its three-way text, mcp_only and withheld", async () => {
    const answers: Record<string, unknown> = {
      claude: {
        expected: [{ path: "SKILL.md", sha256: A }],
        observed: [{ currentHash: B, path: "SKILL.md" }],
        status: "conflict",
        threeWay: [{ base: "old", current: "mine", incoming: "new", path: "SKILL.md", previewTruncatedAtChars: 8192 }],
        unmanagedFiles: false,
      },
      grok: { reason: "native skill root and parser are unverified", runtime: "grok", runtimeDetected: true, status: "mcp_only" },
    };
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      skills_catalog_snapshot: async () => snapshot([version("writer", A, "approved")]),
      skills_catalog_materialize: async (args) => answers[args["runtime"] as string],
      skills_catalog_mark_sensitive: async () => ({
        digest: A,
        id: "writer",
        projections: [{ state: "removed" }],
        sensitive: true,
      }),
    });
    const container = await renderArea("Skills");
    await click(button(container, "Install"));
    expect(callsOf(invoke, "skills_catalog_materialize")).toEqual([{ id: "writer", runtime: "claude" }]);
    expect(text(container, '.skills-outcome[data-status="conflict"] .skills-outcome-line')).toBe(
      "Claude Code: Conflict: the installed files differ",
    );
    expect(texts(container, ".skills-three-way pre")).toEqual(["old", "mine", "new"]);
    await choose(element<HTMLSelectElement>(container, ".skills-tool"), "grok");
    await click(button(container, "Install"));
    expect(text(container, ".skills-outcome-line")).toBe("Grok CLI: MCP only: native skill root and parser are unverified; tool detected");
    await click(button(container, "Mark sensitive"));
    expect(callsOf(invoke, "skills_catalog_mark_sensitive")).toEqual([{ id: "writer" }]);
    expect(texts(container, ".skills-outcome-line")).toEqual(["The catalog's copy: Removed"]);
    // Regression: the tools were listed by their ids ("claude", "grok").
    expect(texts(container, ".skills-tool option")).toEqual(["Claude Code", "Codex", "Grok CLI", "Cursor", "Dizido"]);
  });

  it("grants a publisher after warning what the key's agent may then do", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      skills_catalog_snapshot: async () => snapshot([]),
      skills_catalog_grant_local_publisher: async () => null,
    });
    const container = await renderArea("Skills");
    expect(text(container, ".skills-grant-warning")).toContain("may then publish skills");
    await type(element<HTMLInputElement>(container, ".skills-grant-key"), "vault.agent.key.one");
    await choose(element<HTMLSelectElement>(container, ".skills-grant-runtime"), "codex");
    await click(button(container, "Grant"));
    expect(callsOf(invoke, "skills_catalog_grant_local_publisher")).toEqual([{ keyId: "vault.agent.key.one", runtime: "codex" }]);
    expect(text(container, "#skills-granted")).toBe("The agent that holds this key may publish skills for Codex on this computer.");
  });

  // Regression: the grant asked for a "Node agent key id" the page showed nowhere.
  it("offers the account's active node agent keys by name", async () => {
    const key = (keyId: string, label: string, state: string) => ({ keyId, agentId: "ci-bot", label, scopes: [], state, revision: 1, lastUsedAt: null });
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_IN }),
      skills_catalog_snapshot: async () => snapshot([]),
      list_node_agent_keys: async () => ({ keys: [key("vault.agent.key.one", "Build bot", "active"), key("vault.agent.key.two", "Old bot", "revoked")] }),
      skills_catalog_grant_local_publisher: async () => null,
    });
    const container = await renderArea("Skills");
    expect(texts(container, ".skills-grant-key option")).toEqual(["Choose a key", "Build bot (ci-bot)"]);
    await choose(element<HTMLSelectElement>(container, ".skills-grant-key"), "vault.agent.key.one");
    await click(button(container, "Grant"));
    expect(callsOf(invoke, "skills_catalog_grant_local_publisher")).toEqual([{ keyId: "vault.agent.key.one", runtime: "claude" }]);
    expect(text(container, "#skills-granted")).toBe("The agent that holds “Build bot” may publish skills for Claude Code on this computer.");
  });
});
