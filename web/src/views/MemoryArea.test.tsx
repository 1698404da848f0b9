// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { MemoryFile, MemoryNote } from "../bridge/commands";
import { bridgeAnswering, button, callsOf, choose, click, element, renderArea, text, texts, type, unmount } from "../testing/dom";
import { AGENT_REMOTE, workspaceDocument } from "../testing/workspace";
import { forgetMemoryTab, MEMORY_SIGNED_OUT, startFreshHoldsMemory } from "./MemoryArea";
import { localTime } from "./words";

const STALE = "Memory file changed since it was loaded. Sync and reload before saving.";
const ROOT = "/home/ada/TALIX OS/memory/vault";
const HOSTILE = '# Plan\n<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>\n#todo [[Alpha]]\n';

const NOTE: MemoryNote = {
  id: "note-plan-md",
  title: "Plan",
  path: `${ROOT}/plan.md`,
  relativePath: "plan.md",
  hash: "a".repeat(64),
  tags: ["todo"],
  links: ["Alpha"],
  backlinks: [],
  frontmatter: [],
  attachments: [],
  projectRefs: [],
  agentRefs: [],
  source: "vault",
  updatedAt: "2026-02-02T00:00:00Z",
};

function file(content: string, hash: string): MemoryFile {
  return {
    path: NOTE.path,
    relativePath: "plan.md",
    content,
    hash,
    tags: ["todo"],
    links: ["Alpha"],
    backlinks: ["index.md"],
    frontmatter: ["status: draft"],
    source: "local filesystem",
    updatedAt: "2026-02-02T00:00:00Z",
  };
}

function field<T extends HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement>(container: HTMLElement, id: string) {
  return element<T>(container, `#${id}`);
}

afterEach(() => {
  unmount();
  forgetMemoryTab();
});

/** The label of the selected tab and the ids of the panels not hidden. */
function shownTab(container: HTMLElement) {
  return {
    selected: texts(container, '[role="tab"][aria-selected="true"]'),
    panels: Array.from(container.querySelectorAll<HTMLElement>('[role="tabpanel"]'))
      .filter((p) => !p.hidden)
      .map((p) => p.id),
  };
}

describe("a Start fresh that waits to clear the memory", () => {
  it("is told by the status lines that say the memory takes no changes", () => {
    const cases = [
      {
        line: "Start fresh has not finished, and the memory takes no changes until it has, which it does on its own once there is space again.",
        holds: true,
      },
      {
        line: "Start fresh did not finish; finishing now, but it could not: The disk that holds your TALIX OS workspace is full. Everything but the memory is cleared; the memory stays as it was and takes no changes until Start fresh finishes clearing it, which it does on its own once there is space again (at the latest the next time TALIX OS starts).",
        holds: true,
      },
      { line: "Start fresh did not finish; finishing now, but it could not: busy. It is tried again at the next start.", holds: false },
      { line: "Start fresh did not finish at start-up, and has finished since.", holds: false },
      { line: "Skills catalog import needs attention: the memory takes no changes", holds: false },
    ];
    for (const c of cases)
      expect(startFreshHoldsMemory({ required: true, message: "m", details: [c.line] }), c.line).toBe(c.holds);
  });
});

describe("memory tabs", () => {
  it("shows one of five tabs at a time, keeps hidden panels' edits and the chosen tab between visits", async () => {
    bridgeAnswering({ bootstrap_workspace: async () => workspaceDocument() });
    let container = await renderArea("Memory");
    expect(texts(container, '[role="tab"]')).toEqual(["Facts", "Wiki", "Import", "Vault", "Advanced"]);
    // Signed out, the page says once why the account's tabs are empty and
    // opens on the vault, which works without an account.
    expect(texts(container, ".signed-out-notice p")).toEqual([MEMORY_SIGNED_OUT]);
    expect(shownTab(container)).toEqual({ selected: ["Vault"], panels: ["memory-panel-vault"] });
    await type(field<HTMLInputElement>(container, "note-path"), `${ROOT}/draft.md`);

    const cases = [
      { tab: "#memory-tab-advanced", selected: "Advanced", panel: "memory-panel-advanced", inside: "#agent-access-title" },
      { tab: "#memory-tab-facts", selected: "Facts", panel: "memory-panel-facts", inside: null },
      { tab: "#memory-tab-vault", selected: "Vault", panel: "memory-panel-vault", inside: "#vault-form" },
    ];
    for (const c of cases) {
      await click(element(container, c.tab));
      expect(shownTab(container), c.tab).toEqual({ selected: [c.selected], panels: [c.panel] });
      if (c.inside !== null) expect(container.querySelector(`#${c.panel} ${c.inside}`), c.tab).not.toBeNull();
    }
    expect(field<HTMLInputElement>(container, "note-path").value).toBe(`${ROOT}/draft.md`);

    // Arrow keys move along the tabs, round the ends.
    const vault = element<HTMLButtonElement>(container, "#memory-tab-vault");
    await act(async () => {
      vault.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));
    });
    expect(shownTab(container).selected).toEqual(["Advanced"]);
    await act(async () => {
      element(container, "#memory-tab-advanced").dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));
    });
    expect(shownTab(container).selected).toEqual(["Facts"]);

    unmount();
    bridgeAnswering({ bootstrap_workspace: async () => workspaceDocument() });
    container = await renderArea("Memory");
    expect(shownTab(container)).toEqual({ selected: ["Facts"], panels: ["memory-panel-facts"] });
  });
});

describe("memory vault", () => {
  it("lists the notes the last sync left out, with their reasons and how many more", async () => {
    const skipped = [
      { path: "/notes/big.md", reason: "the note is larger than the 16 MiB limit for memory notes" },
      { path: "/notes/caf\ufffd.md", reason: "the note's name is not UTF-8" },
    ];
    const synced = workspaceDocument({
      memoryVault: { ...workspaceDocument().memoryVault, status: "indexed", noteCount: 1, skippedNoteCount: 3, skippedNotes: skipped },
    });
    bridgeAnswering({ bootstrap_workspace: async () => workspaceDocument(), sync_memory_vault: async () => synced });
    const container = await renderArea("Memory");
    expect(text(container, "#vault-skipped-count")).toBe("0");
    expect(container.querySelector(".vault-skipped")).toBeNull();

    await click(element(container, "#vault-sync"));
    expect(text(container, "#vault-skipped-count")).toBe("3");
    expect(texts(container, ".vault-skipped .vault-skipped-path")).toEqual(["/notes/big.md", "/notes/caf\ufffd.md"]);
    expect(texts(container, ".vault-skipped .vault-skipped-reason")).toEqual(skipped.map((n) => n.reason));
    expect(text(container, "#vault-skipped-more")).toBe("and 1 more.");
  });

  it("saves the vault settings, syncs and shows the status with its counts", async () => {
    const indexed = workspaceDocument({
      memoryVault: { ...workspaceDocument().memoryVault, rootPath: "/notes", name: "Notes", status: "indexed", noteCount: 3, linkCount: 5 },
      memoryNotes: [NOTE],
    });
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      configure_memory_vault: async () => indexed,
      sync_memory_vault: async () => indexed,
    });
    const container = await renderArea("Memory");
    expect(text(container, "#vault-status")).toBe("ready");
    expect(text(container, ".notes-none")).toContain("No indexed notes yet.");

    await type(field<HTMLInputElement>(container, "vault-root"), " /notes ");
    await type(field<HTMLInputElement>(container, "vault-name"), "Notes");
    await click(element(container, "#vault-save"));
    expect(callsOf(invoke, "configure_memory_vault")).toEqual([
      { input: { rootPath: " /notes ", name: "Notes", connectorKind: "local_folder" } },
    ]);
    expect(text(container, "#vault-status")).toBe("indexed");
    expect(text(container, "#vault-note-count")).toBe("3");
    expect(text(container, "#vault-link-count")).toBe("5");
    expect(texts(container, ".note-list .note-path")).toEqual(["plan.md"]);

    await click(element(container, "#vault-sync"));
    expect(callsOf(invoke, "sync_memory_vault")).toEqual([{}]);
    expect(text(container, "#vault-sync-saved")).toBe("Vault synced.");

    // A paired machine is chosen from the machines that have an SSH host.
    await choose(field<HTMLSelectElement>(container, "vault-connector"), "attached_machine");
    await choose(field<HTMLSelectElement>(container, "vault-machine"), "machine-build");
    await type(field<HTMLInputElement>(container, "vault-root"), "/srv/vault");
    await click(element(container, "#vault-save"));
    expect(callsOf(invoke, "configure_memory_vault")[1]).toEqual({
      input: { rootPath: "/srv/vault", name: "Notes", connectorKind: "attached_machine", machineId: "machine-build" },
    });
  });

  it("edits a note with its hash, shows its metadata and the conflict sentence, and never renders its HTML", async () => {
    let saves = 0;
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ memoryNotes: [NOTE] }),
      read_memory_file: async () => file(HOSTILE, "h1"),
      save_memory_file: async () => {
        saves += 1;
        if (saves === 2) return Promise.reject(STALE);
        return { state: workspaceDocument({ memoryNotes: [NOTE] }), file: file("# Plan\nnew\n", "h2") };
      },
    });
    const container = await renderArea("Memory");
    // "Open" loads the note, text and hash, not only its path.
    await click(button(container, "Open plan.md"));
    expect(field<HTMLInputElement>(container, "note-path").value).toBe(NOTE.path);
    expect(callsOf(invoke, "read_memory_file")).toEqual([{ path: NOTE.path }]);
    expect(field<HTMLTextAreaElement>(container, "note-content").value).toBe(HOSTILE);
    expect(texts(container, "#note-tags li")).toEqual(["#todo"]);
    expect(texts(container, "#note-links li")).toEqual(["Alpha"]);
    expect(texts(container, "#note-backlinks li")).toEqual(["index.md"]);
    expect(texts(container, "#note-frontmatter li")).toEqual(["status: draft"]);
    expect(container.querySelector("img, script")).toBeNull();
    expect((window as { pwned?: number }).pwned).toBeUndefined();

    await type(field<HTMLTextAreaElement>(container, "note-content"), "# Plan\nnew\n");
    await click(element(container, "#note-save"));
    expect(callsOf(invoke, "save_memory_file")[0]).toEqual({
      input: { path: NOTE.path, content: "# Plan\nnew\n", previousHash: "h1" },
    });
    expect(text(container, "#note-saved")).toBe("Note saved.");

    // The next save sends the hash of what was saved; the core's refusal is shown verbatim.
    await click(element(container, "#note-save"));
    expect(callsOf(invoke, "save_memory_file")[1]).toEqual({
      input: { path: NOTE.path, content: "# Plan\nnew\n", previousHash: "h2" },
    });
    expect(text(container, "#note-error")).toBe(STALE);

  });

  // "Save note" after typing only a path once replaced a six-line note with
  // one line: the save went without a hash, which the core does not check.
  it("saves without a loaded hash only where no note is, and refuses to save over one", async () => {
    const MISSING = `Unable to read memory file at ${ROOT}/fresh.md: No such file or directory`;
    const cases: ReadonlyArray<{ name: string; path: string; read: () => Promise<unknown>; shown: string | null }> = [
      { name: "an indexed note", path: NOTE.path, read: async () => file("six\nlines\n", "h1"), shown: "Open the note before saving over it." },
      { name: "a note on disk not indexed yet", path: `${ROOT}/other.md`, read: async () => file("x\n", "h9"), shown: "Open the note before saving over it." },
      { name: "a new note", path: `${ROOT}/fresh.md`, read: () => Promise.reject(MISSING), shown: null },
      { name: "an unreadable vault", path: `${ROOT}/far.md`, read: () => Promise.reject("Attached-machine vault requires an SSH target."), shown: "Attached-machine vault requires an SSH target." },
    ];
    for (const c of cases) {
      const invoke = bridgeAnswering({
        bootstrap_workspace: async () => workspaceDocument({ memoryNotes: [NOTE] }),
        read_memory_file: c.read,
        save_memory_file: async () => ({ state: workspaceDocument({ memoryNotes: [NOTE] }), file: file("one line\n", "h2") }),
      });
      const container = await renderArea("Memory");
      await type(field<HTMLInputElement>(container, "note-path"), c.path);
      await type(field<HTMLTextAreaElement>(container, "note-content"), "one line\n");
      await click(element(container, "#note-save"));
      if (c.shown === null) {
        expect(callsOf(invoke, "save_memory_file"), c.name).toEqual([{ input: { path: c.path, content: "one line\n" } }]);
        expect(text(container, "#note-saved"), c.name).toBe("Note saved.");
      } else {
        expect(callsOf(invoke, "save_memory_file"), c.name).toEqual([]);
        expect(text(container, "#note-error"), c.name).toBe(c.shown);
      }
      unmount();
    }
  });

  it("says before the first sync which files it writes into the folder", async () => {
    bridgeAnswering({ bootstrap_workspace: async () => workspaceDocument() });
    const container = await renderArea("Memory");
    expect(text(container, "#vault-first-sync")).toContain('"TALIX OS Context Index.md" and a ".obsidian" folder');
    unmount();
    bridgeAnswering({
      bootstrap_workspace: async () =>
        workspaceDocument({ memoryVault: { ...workspaceDocument().memoryVault, status: "indexed", noteCount: 1 } }),
    });
    const synced = await renderArea("Memory");
    expect(synced.querySelector("#vault-first-sync")).toBeNull();
  });

  it("sets an agent's access with its scopes and previews a context package", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      set_agent_memory_access: async () =>
        workspaceDocument({
          memoryLinks: [{ agentId: AGENT_REMOTE.id, enabled: true, accessMode: "scoped", scopes: ["alpha", "ops"], updatedAt: "t2" }],
        }),
      build_memory_context_package: async () => ({
        query: "deploy",
        agentId: AGENT_REMOTE.id,
        accessMode: "scoped",
        summary: "1 vault notes and 0 receipts matched this request.",
        references: [{ title: "Deploy <b>now</b>", path: `${ROOT}/d.md`, reason: "matched deploy", tags: ["ops"], links: [], updatedAt: "t" }],
        receipts: [
          {
            id: "r1",
            timestamp: "2026-02-01T09:00:00Z",
            action: "TALIX Core Provider Setup",
            target: "openai",
            result: "stored_unverified",
            proof: "method=api_key",
          },
        ],
        tags: ["ops"],
        generatedAt: "t",
      }),
    });
    const container = await renderArea("Memory");
    const id = `agent-access-${AGENT_REMOTE.id}`;
    await choose(field<HTMLSelectElement>(container, `${id}-mode`), "scoped");
    await type(field<HTMLInputElement>(container, `${id}-scopes`), "alpha, ,ops");
    await click(element(container, `#${id}-save`));
    expect(callsOf(invoke, "set_agent_memory_access")).toEqual([
      { agentId: AGENT_REMOTE.id, accessMode: "scoped", scopes: ["alpha", "ops"] },
    ]);
    expect(field<HTMLSelectElement>(container, `${id}-mode`).value).toBe("scoped");
    expect(field<HTMLInputElement>(container, `${id}-scopes`).value).toBe("alpha, ops");

    await type(field<HTMLInputElement>(container, "context-query"), "deploy");
    await choose(field<HTMLSelectElement>(container, "context-agent"), AGENT_REMOTE.id);
    await click(element(container, "#context-build"));
    expect(callsOf(invoke, "build_memory_context_package")).toEqual([{ input: { query: "deploy", agentId: AGENT_REMOTE.id } }]);
    expect(text(container, "#context-summary")).toBe("1 vault notes and 0 receipts matched this request.");
    expect(text(container, ".context-references li")).toContain("Deploy <b>now</b> — matched deploy");
    expect(container.querySelector(".context-references b")).toBeNull();
    // Regression: the receipt read "TALIX Core Provider Setup: openai (stored_unverified)", as if the
    // setup were still untested; it is a dated event in words, its codes under Details.
    expect(text(container, ".context-receipts li")).toContain(
      `${localTime("2026-02-01T09:00:00Z")} TALIX Core Provider Setup: OpenAI (Key stored, not tested yet)`,
    );
    expect(text(container, ".context-receipts .receipt-codes code")).toBe("stored_unverified · openai");
  });
});
