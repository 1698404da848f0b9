// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { KnowledgeFolder } from "../../bridge/knowledge";
import { folderRow } from "../../testing/knowledge";
import {
  bridgeAnswering,
  button,
  callsOf,
  click,
  coreSentence,
  deferred,
  element,
  emitEvent,
  render,
  text,
  texts,
  type,
  unmount,
  type Answer,
} from "../../testing/dom";
import { KnowledgeFolders, REMOVE_FOLDER_SENTENCE, excludePatterns, folderCounts, refusalStep } from "./KnowledgeFolders";

afterEach(unmount);

const HOSTILE_PATH = '/home/ada/<img src=x onerror="window.pwned=1">';

async function renderFolders(folders: KnowledgeFolder[], answers: Record<string, Answer> = {}) {
  const invoke = bridgeAnswering({
    list_knowledge_sources: async () => ({ notes: false, folders }),
    ...answers,
  });
  const container = await render(<KnowledgeFolders />);
  return { invoke, container };
}

function row(container: HTMLElement, folderId: string): HTMLElement {
  return element<HTMLElement>(container, `[data-folder-id="${folderId}"]`);
}

describe("adding a knowledge folder", () => {
  it("sends the path with its patterns, then shows the folder indexing with its progress as the events tell it", async () => {
    const pending = deferred<unknown>();
    const { invoke, container } = await renderFolders([], { add_knowledge_folder: () => pending.promise });
    expect(text(container, ".knowledge-folders-none")).toBe("No folders added yet.");
    await type(element(container, "#knowledge-folder-path"), "  /home/ada/Projects ");
    await type(element(container, "#knowledge-folder-exclude"), "drafts/**\n\n *.log, build-old ");
    await click(button(container, "Add folder"));
    // The fields wait while the core checks the folder; a second click sends nothing.
    expect(element<HTMLInputElement>(container, "#knowledge-folder-path").disabled).toBe(true);
    await click(button(container, "Add folder"));
    expect(callsOf(invoke, "add_knowledge_folder")).toEqual([
      { input: { path: "/home/ada/Projects", exclude: ["drafts/**", "*.log", "build-old"] } },
    ]);
    pending.resolve({ folder: folderRow({ state: "indexing", files: 0, passages: 0, progress: { done: 0, total: 0 } }) });
    await emitEvent("knowledge_indexing_progress", { folderId: "folder-1", state: "indexing", done: 0, total: 0, files: 0, passages: 0 });
    expect(text(container, "#knowledge-folder-add-done")).toBe("Added. Indexing has started; you can keep using TALIX OS meanwhile.");
    expect(element<HTMLInputElement>(container, "#knowledge-folder-path").value).toBe("");
    expect(text(row(container, "folder-1"), ".knowledge-folder-progress")).toContain("Looking for files…");

    await emitEvent("knowledge_indexing_progress", { folderId: "folder-1", state: "indexing", done: 30, total: 120, files: 30, passages: 610 });
    const bar = element<HTMLProgressElement>(row(container, "folder-1"), "progress");
    expect([bar.value, bar.max]).toEqual([30, 120]);
    expect(text(row(container, "folder-1"), ".knowledge-folder-progress")).toContain("30 of 120 files");
    expect(text(row(container, "folder-1"), ".knowledge-folder-counts")).toBe("30 files · 610 passages");
    expect(text(row(container, "folder-1"), ".knowledge-folder-state")).toBe("Indexing");
  });

  it("keeps what was typed when the core refuses the folder, with its sentence and the one step that helps", async () => {
    const cases = [
      {
        path: "/home/ada",
        sentence:
          "Your whole home folder cannot be knowledge: it holds your settings and other programs' data. Choose a folder inside it, such as Documents.",
        step: "Choose a folder inside it…",
      },
      {
        path: "/root/Projects/notes",
        sentence: "This folder is inside /root/Projects, which is already a knowledge folder; its files are indexed there already.",
        step: "Choose another folder…",
      },
      { path: "/home/ada/todo.txt", sentence: "This is a file, not a folder; choose a folder to add.", step: "Choose another folder…" },
    ];
    for (const c of cases) {
      const { invoke, container } = await renderFolders([], {
        add_knowledge_folder: async () => Promise.reject(c.sentence),
        "shell:dialog.open": async () => "/home/ada/Projects/lake",
      });
      await type(element(container, "#knowledge-folder-path"), c.path);
      await type(element(container, "#knowledge-folder-exclude"), "*.tmp");
      await click(button(container, "Add folder"));
      expect(coreSentence(container, "#knowledge-folder-add-error"), c.path).toBe(c.sentence);
      expect(element<HTMLInputElement>(container, "#knowledge-folder-path").value).toBe(c.path);
      expect(element<HTMLTextAreaElement>(container, "#knowledge-folder-exclude").value).toBe("*.tmp");
      expect(container.querySelector(".knowledge-folder")).toBeNull();
      await click(button(container, c.step));
      expect(callsOf(invoke, "shell:dialog.open")).toEqual([{ title: "Choose a folder for Ruvek to answer from", directory: true }]);
      // The folder picked replaces the refused one; the patterns stay.
      expect(element<HTMLInputElement>(container, "#knowledge-folder-path").value).toBe("/home/ada/Projects/lake");
      expect(container.querySelector("#knowledge-folder-add-error")).toBeNull();
      unmount();
    }
  });
});

describe("a knowledge folder's row", () => {
  it("stops an indexing folder and indexes the rest of a stopped one", async () => {
    const { invoke, container } = await renderFolders([folderRow({ state: "indexing", files: 40, progress: { done: 40, total: 100 } })], {
      stop_knowledge_indexing: async () => ({ folder: folderRow({ state: "stopped", files: 41 }) }),
      resume_knowledge_indexing: async () => ({ folder: folderRow({ state: "indexing", files: 41, progress: { done: 41, total: 100 } }) }),
    });
    expect(container.querySelector(".knowledge-folder-resume")).toBeNull();
    await click(button(row(container, "folder-1"), "Stop"));
    expect(callsOf(invoke, "stop_knowledge_indexing")).toEqual([{ input: { folderId: "folder-1" } }]);
    expect(text(row(container, "folder-1"), ".knowledge-folder-state")).toBe("Stopped");
    expect(row(container, "folder-1").querySelector("progress")).toBeNull();
    expect(text(container, "#knowledge-folder-folder-1-done")).toBe("Stopped. What was indexed stays.");
    await click(button(row(container, "folder-1"), "Index the rest"));
    expect(callsOf(invoke, "resume_knowledge_indexing")).toEqual([{ input: { folderId: "folder-1" } }]);
    expect(text(row(container, "folder-1"), ".knowledge-folder-state")).toBe("Indexing");
  });

  it("shows a vanished folder's sentence, its counts and a hostile path as text", async () => {
    const { container } = await renderFolders([
      folderRow({
        folderId: "folder-2",
        path: HOSTILE_PATH,
        state: "missing",
        skipped: 1,
        exclude: ["drafts/**"],
        problem: "This folder is no longer there. Its passages are kept until you remove it or it comes back.",
      }),
    ]);
    const shown = row(container, "folder-2");
    expect(text(shown, ".knowledge-folder-path")).toBe(HOSTILE_PATH);
    expect(shown.querySelector("img")).toBeNull();
    expect(text(shown, ".knowledge-folder-state")).toBe("Not found");
    expect(text(shown, ".knowledge-folder-problem")).toBe(
      "This folder is no longer there. Its passages are kept until you remove it or it comes back.",
    );
    expect(text(shown, ".knowledge-folder-counts")).toBe("12 files · 340 passages · 1 file left out");
    expect(text(shown, ".knowledge-folder-exclude")).toBe("Left out: drafts/**");
    expect(texts(shown, "button")).toEqual(["Remove"]);
  });

  it("removes a folder only after a confirmation that says the files stay, and keeps it on Keep it or a refusal", async () => {
    let refuse = true;
    const { invoke, container } = await renderFolders([folderRow(), folderRow({ folderId: "folder-2", path: "/srv/docs" })], {
      remove_knowledge_folder: async (args) => {
        if (refuse) throw "The folder index is busy; try again.";
        return { folderId: (args.input as { folderId: string }).folderId, removed: true };
      },
    });
    await click(button(row(container, "folder-1"), "Remove"));
    expect(text(row(container, "folder-1"), ".knowledge-folder-confirm p")).toBe(REMOVE_FOLDER_SENTENCE);
    await click(button(row(container, "folder-1"), "Keep it"));
    expect(row(container, "folder-1").querySelector(".knowledge-folder-confirm")).toBeNull();
    expect(callsOf(invoke, "remove_knowledge_folder")).toEqual([]);

    await click(button(row(container, "folder-1"), "Remove"));
    await click(button(row(container, "folder-1"), "Remove from knowledge"));
    expect(coreSentence(container, "#knowledge-folder-folder-1-error")).toBe("The folder index is busy; try again.");
    expect(container.querySelector('[data-folder-id="folder-1"]')).not.toBeNull();

    refuse = false;
    await click(button(row(container, "folder-1"), "Remove from knowledge"));
    expect(callsOf(invoke, "remove_knowledge_folder")).toEqual([{ input: { folderId: "folder-1" } }, { input: { folderId: "folder-1" } }]);
    expect(container.querySelector('[data-folder-id="folder-1"]')).toBeNull();
    expect(container.querySelector('[data-folder-id="folder-2"]')).not.toBeNull();
  });

  it("reads the list again when a folder's indexing ends, for what the events do not carry", async () => {
    let listed = [folderRow({ state: "indexing", progress: { done: 1, total: 2 } })];
    const { invoke, container } = await renderFolders([], { list_knowledge_sources: async () => ({ notes: false, folders: listed }) });
    listed = [folderRow({ state: "ready", files: 2, skipped: 1 })];
    await emitEvent("knowledge_indexing_progress", { folderId: "folder-1", state: "ready", done: 2, total: 2, files: 2, passages: 30 });
    expect(callsOf(invoke, "list_knowledge_sources")).toHaveLength(2);
    expect(text(row(container, "folder-1"), ".knowledge-folder-counts")).toBe("2 files · 340 passages · 1 file left out");
  });

  it("says why the list could not be read, and reads it again on Try again", async () => {
    let fail = true;
    const { container } = await renderFolders([], {
      list_knowledge_sources: async () => (fail ? Promise.reject("The knowledge index could not be opened.") : { notes: false, folders: [folderRow()] }),
    });
    expect(coreSentence(container, "#knowledge-folders-error")).toBe("The knowledge index could not be opened.");
    fail = false;
    await click(button(container, "Try again"));
    expect(container.querySelector('[data-folder-id="folder-1"]')).not.toBeNull();
  });
});

describe("the folder words", () => {
  it("cuts exclude patterns at lines and commas, drops blanks, and counts in words", () => {
    expect(excludePatterns(" a/** \n\n,b.log,, ")).toEqual(["a/**", "b.log"]);
    expect(folderCounts(folderRow({ files: 1, passages: 1 }))).toBe("1 file · 1 passage");
    expect(folderCounts(folderRow({ files: 12000, passages: 345678, skipped: 2 }))).toBe("12,000 files · 345,678 passages · 2 files left out");
    expect(refusalStep('The whole computer ("/") cannot be knowledge: it holds the system\'s own files.')).toBe("Choose a folder inside it…");
    expect(refusalStep("This folder cannot be read.")).toBe("Choose another folder…");
  });
});
