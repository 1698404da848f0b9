// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { KnowledgeImportReport } from "../../bridge/knowledgeImport";
import { malformedMemorySentence } from "../../bridge/memory";
import { coreSentence,
  bridgeAnswering,
  button,
  callsOf,
  click,
  deferred,
  element,
  render,
  settle,
  text,
  texts,
  type,
  unmount,
  type Answer,
} from "../../testing/dom";
import { SIGNED_IN, SIGNED_OUT, workspaceDocument } from "../../testing/workspace";
import { WithWorkspace, WorkspaceProvider } from "../WorkspaceStore";
import { KnowledgeImport, NEED_ACCOUNT_SENTENCE } from "./KnowledgeImport";

afterEach(unmount);

const VAULT = "/home/ada/Vaults/Research";
const ACCOUNT_CHANGED = "Account changed before knowledge import.";
const HOSTILE_NAME = '<img src=x onerror="window.pwned=1">.md';

function report(changes: Partial<KnowledgeImportReport> = {}): KnowledgeImportReport {
  return {
    accountRef: "account.7",
    assetBytes: 1536,
    assetsImported: 2,
    assetsPreserved: 1,
    conflictPaths: ["notes/plan.md"],
    conflicts: 1,
    imported: 4,
    preserved: 0,
    skipped: [
      { reason: "credential file name", relativePath: ".env" },
      { reason: "unsupported file type .zip", relativePath: "archive.zip" },
      { reason: "holds a credential", relativePath: "notes/deploy.md" },
      { reason: "non-UTF-8 path", relativePath: HOSTILE_NAME },
    ],
    skippedOverflow: 3,
    sourceRoot: VAULT,
    unchanged: 0,
    updated: 0,
    ...changes,
  };
}

function accountDocument(accountId: number | null) {
  return workspaceDocument({ account: accountId === null ? SIGNED_OUT : { ...SIGNED_IN, accountId } });
}

async function renderImport(answers: Record<string, Answer>) {
  const invoke = bridgeAnswering({
    bootstrap_workspace: async () => accountDocument(7),
    read_earlier_import_skips: async () => ({ accountRef: "account.7", folders: [] }),
    ...answers,
  });
  const container = await render(
    <WorkspaceProvider>
      <WithWorkspace>{(document) => <KnowledgeImport document={document} />}</WithWorkspace>
    </WorkspaceProvider>,
  );
  return { invoke, container };
}

async function importFolder(container: HTMLElement, path = VAULT) {
  await type(element<HTMLInputElement>(container, "#knowledge-import-path"), path);
  await click(button(container, "Import folder"));
}

describe("knowledge folder import", () => {
  it("shows progress while the import runs, sends one import per click burst, then the report's counts, conflicts and skips", async () => {
    const pending = deferred<unknown>();
    const { invoke, container } = await renderImport({ import_knowledge_folder: () => pending.promise });
    await importFolder(container, `  ${VAULT} `);
    expect(text(container, "#knowledge-import-progress")).toContain(`Importing ${VAULT}…`);
    expect(element<HTMLButtonElement>(container, "#knowledge-import-run").disabled).toBe(true);
    expect(element<HTMLButtonElement>(container, "#knowledge-import-choose").disabled).toBe(true);
    // A second submit while the first is pending sends nothing.
    await click(button(container, "Import folder"));
    element<HTMLFormElement>(container, "#knowledge-import-form").requestSubmit();
    expect(callsOf(invoke, "import_knowledge_folder")).toEqual([{ accountRef: "account.7", path: VAULT }]);

    pending.resolve(report());
    await settle();
    expect(container.querySelector("#knowledge-import-progress")).toBeNull();
    expect(text(container, "#knowledge-import-source-root")).toBe(VAULT);
    const counts = Object.fromEntries(
      [...container.querySelectorAll("#knowledge-import-counts dd")].map((dd) => [dd.id.replace("knowledge-import-count-", ""), dd.textContent]),
    );
    expect(counts).toEqual({
      imported: "4",
      updated: "0",
      unchanged: "0",
      preserved: "0",
      conflicts: "1",
      assetsImported: "2",
      assetsPreserved: "1",
      assetBytes: "1536",
      skippedOverflow: "3",
    });
    expect(texts(container, "#knowledge-import-conflicts li")).toEqual(["notes/plan.md"]);
    expect(texts(container, ".skipped-entry .skipped-path")).toEqual([".env", "archive.zip", "notes/deploy.md", HOSTILE_NAME]);
    // Left out by its name or by what it holds: both are marked.
    expect(texts(container, ".skipped-credential .skipped-path")).toEqual([".env", "notes/deploy.md"]);
    expect(texts(container, ".skipped-credential .credential-badge")).toEqual(["Possible secret: ", "Possible secret: "]);
    expect(text(container, "#knowledge-import-credentials")).toContain("2 files are named like credentials or hold them");
    expect(text(container, "#knowledge-import-overflow")).toBe("3 more entries were left out and are not listed.");
    // Paths are text: a name that looks like markup stays a name.
    expect(container.querySelector("#knowledge-import-report img")).toBeNull();
    expect(element<HTMLButtonElement>(container, "#knowledge-import-run").disabled).toBe(false);
  });

  it.each([
    ["an empty folder", report({ conflictPaths: [], conflicts: 0, skipped: [], skippedOverflow: 0 }), "Nothing was left out.", false, false],
    ["no credential among the skips", report({ skipped: [{ reason: "unsupported file type .zip", relativePath: "a.zip" }] }), null, false, true],
    ["conflicts beyond the listed paths", report({ conflicts: 51, conflictPaths: Array.from({ length: 50 }, (_, i) => `n${i}.md`) }), null, true, true],
  ])("reports %s", async (_, answer, none, moreConflicts, credentials) => {
    const { container } = await renderImport({ import_knowledge_folder: async () => answer });
    await importFolder(container);
    expect(text(container, ".knowledge-import-skipped-none")).toBe(none);
    expect(text(container, ".conflicts-more")).toBe(moreConflicts ? "1 more not listed." : null);
    expect(container.querySelector("#knowledge-import-credentials") !== null).toBe(
      credentials && answer.skipped.some((s) => s.reason === "credential file name"),
    );
  });

  it.each([
    "unreadable root: No such file or directory (os error 2)",
    "selected root must be a non-symlink directory",
    "knowledge folder exceeds the 5000 accepted file limit",
    "wiki body is invalid",
    "memory authorization denied: no active authenticated Corvantis account",
    "account authority transition lock is poisoned",
  ])("shows the refusal %j as the core worded it, with no report and no refresh", async (sentence) => {
    const { invoke, container } = await renderImport({ import_knowledge_folder: () => Promise.reject(sentence) });
    await importFolder(container);
    expect(coreSentence(container, "#knowledge-import-error")).toBe(sentence);
    expect(container.querySelector("#knowledge-import-report")).toBeNull();
    expect(container.querySelector("#knowledge-import-refresh")).toBeNull();
    expect(callsOf(invoke, "import_knowledge_folder")).toHaveLength(1);
    // The form stays usable for another try.
    expect(element<HTMLButtonElement>(container, "#knowledge-import-run").disabled).toBe(false);
  });

  it("offers a refresh when the account changed, after which the import names the account signed in now", async () => {
    let reads = 0;
    const imports: string[] = [];
    const { invoke, container } = await renderImport({
      bootstrap_workspace: async () => accountDocument(++reads === 1 ? 7 : 8),
      import_knowledge_folder: async (args) => {
        imports.push(String(args.accountRef));
        if (args.accountRef !== "account.8") throw ACCOUNT_CHANGED;
        return report({ accountRef: "account.8" });
      },
    });
    await importFolder(container);
    expect(coreSentence(container, "#knowledge-import-error")).toBe(ACCOUNT_CHANGED);
    await click(button(container, "Refresh"));
    expect(callsOf(invoke, "bootstrap_workspace")).toHaveLength(2);
    expect(container.querySelector("#knowledge-import-error")).toBeNull();
    // The typed folder is kept across the refresh.
    expect(element<HTMLInputElement>(container, "#knowledge-import-path").value).toBe(VAULT);
    await click(button(container, "Import folder"));
    expect(imports).toEqual(["account.7", "account.8"]);
    expect(text(container, "#knowledge-import-count-imported")).toBe("4");
  });

  it("asks for a sign-in and sends nothing while nobody is signed in", async () => {
    const { invoke, container } = await renderImport({ bootstrap_workspace: async () => accountDocument(null) });
    expect(text(container, ".knowledge-import-need-account")).toBe(NEED_ACCOUNT_SENTENCE);
    await type(element<HTMLInputElement>(container, "#knowledge-import-path"), VAULT);
    expect(element<HTMLButtonElement>(container, "#knowledge-import-run").disabled).toBe(true);
    element<HTMLFormElement>(container, "#knowledge-import-form").requestSubmit();
    expect(callsOf(invoke, "import_knowledge_folder")).toEqual([]);
  });

  it.each([
    ["a folder", "/home/ada/Vaults/Picked", "/home/ada/Vaults/Picked"],
    ["nothing (the chooser was closed)", null, "/typed"],
  ])("fills the folder from the desktop chooser when it answers %s", async (_, chosen, shown) => {
    const { invoke, container } = await renderImport({ "shell:dialog.open": async () => chosen });
    await type(element<HTMLInputElement>(container, "#knowledge-import-path"), "/typed");
    await click(button(container, "Choose folder…"));
    expect(callsOf(invoke, "shell:dialog.open")).toEqual([{ title: "Choose a knowledge folder", directory: true }]);
    expect(element<HTMLInputElement>(container, "#knowledge-import-path").value).toBe(shown);
    expect(container.querySelector("#knowledge-import-error")).toBeNull();
  });

  it.each([
    ["a count that is not a whole number", { ...report(), imported: 1.5 }],
    ["a skipped entry without its reason", { ...report(), skipped: [{ relativePath: "a" }] }],
    ["no report at all", null],
  ])("names the command when the core answers %s", async (_, answer) => {
    const { container } = await renderImport({ import_knowledge_folder: async () => answer });
    await importFolder(container);
    expect(coreSentence(container, "#knowledge-import-error")).toBe(malformedMemorySentence("import_knowledge_folder"));
  });
});

describe("notes an earlier version left out", () => {
  const earlier = (folders: unknown[]) => async () => ({ accountRef: "account.7", folders });

  it("says how many, imports them from the same folder with the import's progress and report, then the line goes", async () => {
    const pending = deferred<unknown>();
    const { invoke, container } = await renderImport({
      read_earlier_import_skips: earlier([{ notes: 82, present: true, sourceRoot: VAULT }]),
      import_earlier_skipped_notes: () => pending.promise,
    });
    expect(texts(container, ".knowledge-import-earlier-sentence")).toEqual([
      `82 notes from ${VAULT} were not imported by an earlier version.`,
    ]);
    await click(button(container, "Import them"));
    // Twice while it runs sends one.
    await click(button(container, "Import them"));
    expect(callsOf(invoke, "import_earlier_skipped_notes")).toEqual([
      { accountRef: "account.7", sourceRoot: VAULT, path: VAULT },
    ]);
    expect(text(container, "#knowledge-import-progress")).toContain(`Importing ${VAULT}…`);
    pending.resolve(report({ imported: 82, preserved: 117 }));
    await settle();
    expect(text(container, "#knowledge-import-count-imported")).toBe("82");
    expect(container.querySelector(".knowledge-import-earlier")).toBeNull();
    expect(callsOf(invoke, "import_knowledge_folder")).toEqual([]);
  });

  it("says when the folder is gone and imports from the folder the user picks", async () => {
    const PICKED = "/media/ada/Research";
    const { invoke, container } = await renderImport({
      read_earlier_import_skips: earlier([{ notes: null, present: false, sourceRoot: VAULT }]),
      "shell:dialog.open": async () => PICKED,
      import_earlier_skipped_notes: async () => report({ sourceRoot: PICKED }),
    });
    expect(text(container, ".knowledge-import-earlier-sentence")).toBe(
      `Notes from ${VAULT} may not all have been imported by an earlier version, and the folder is no longer there.`,
    );
    expect(container.querySelector(".knowledge-import-earlier")?.textContent).not.toContain("Import them");
    await click(button(container, "Choose the folder…"));
    expect(callsOf(invoke, "import_earlier_skipped_notes")).toEqual([
      { accountRef: "account.7", sourceRoot: VAULT, path: PICKED },
    ]);
    expect(text(container, "#knowledge-import-source-root")).toBe(PICKED);
    expect(container.querySelector(".knowledge-import-earlier")).toBeNull();
  });

  it.each([
    ["a closed chooser", async () => null, 0],
    ["a refused import", async () => "/picked", 1],
  ])("keeps the line after %s", async (_, chooser, imports) => {
    const { invoke, container } = await renderImport({
      read_earlier_import_skips: earlier([{ notes: 3, present: false, sourceRoot: VAULT }]),
      "shell:dialog.open": chooser,
      import_earlier_skipped_notes: () => Promise.reject("unreadable root: No such file or directory (os error 2)"),
    });
    expect(text(container, ".knowledge-import-earlier-sentence")).toBe(
      `3 notes from ${VAULT} were not imported by an earlier version, and the folder is no longer there.`,
    );
    await click(button(container, "Choose the folder…"));
    expect(callsOf(invoke, "import_earlier_skipped_notes")).toHaveLength(imports);
    expect(container.querySelectorAll(".knowledge-import-earlier")).toHaveLength(1);
    expect(coreSentence(container, "#knowledge-import-error")).toBe(
      imports === 0 ? null : "unreadable root: No such file or directory (os error 2)",
    );
  });

  it("drops the line when the folder is imported the ordinary way, and shows none for another account's answer", async () => {
    const { container } = await renderImport({
      read_earlier_import_skips: earlier([
        { notes: 2, present: true, sourceRoot: VAULT },
        { notes: 1, present: true, sourceRoot: "/home/ada/Other" },
      ]),
      import_knowledge_folder: async () => report(),
    });
    expect(texts(container, ".knowledge-import-earlier-sentence")).toEqual([
      `2 notes from ${VAULT} were not imported by an earlier version.`,
      "1 note from /home/ada/Other was not imported by an earlier version.",
    ]);
    await importFolder(container);
    expect(texts(container, ".knowledge-import-earlier-sentence")).toEqual([
      "1 note from /home/ada/Other was not imported by an earlier version.",
    ]);
    unmount();
    const other = await renderImport({ read_earlier_import_skips: async () => ({ accountRef: "account.8", folders: [{ notes: 2, present: true, sourceRoot: VAULT }] }) });
    expect(other.container.querySelector(".knowledge-import-earlier")).toBeNull();
  });
});
