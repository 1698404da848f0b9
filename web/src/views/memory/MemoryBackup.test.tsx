// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, callsOf, click, deferred, element, render, settle, text, texts, type, unmount } from "../../testing/dom";
import { MemoryBackup, exportedAtText } from "./MemoryBackup";
import { localTime } from "../words";

afterEach(unmount);

const EXPORTED_AT = Date.UTC(2026, 11, 17, 10, 0, 0, 250);

function exported(folder: string) {
  return {
    path: `${folder}/talix-node-backup.json`,
    fileName: "talix-node-backup.json",
    counts: { factCount: 3, nodeCount: 5, edgeCount: 2, sensitiveSkippedCount: 1 },
    exportedAt: EXPORTED_AT,
    sizeBytes: 2048,
  };
}

const SUMMARY = { nodesAdded: 1, nodesUpdated: 2, nodesSkipped: 3, edgesAdded: 4, edgesUpdated: 5, edgesSkipped: 6, sensitiveSkippedCount: 7 };

function field(container: HTMLElement, id: string) {
  return element<HTMLInputElement>(container, `#${id}`);
}

describe("memory backup", () => {
  it("exports with the program's version, shows progress until the core answers, then imports the written file", async () => {
    const exporting = deferred<unknown>();
    const importing = deferred<unknown>();
    const invoke = bridgeAnswering({
      "shell:app.version": async () => "1.4.2",
      export_memory_node_backup: () => exporting.promise,
      import_memory_node_backup: () => importing.promise,
    });
    const container = await render(<MemoryBackup />);
    await type(field(container, "backup-export-folder"), "/home/ada/Backups");
    await click(element(container, "#backup-export"));
    expect(callsOf(invoke, "export_memory_node_backup")).toEqual([{ path: "/home/ada/Backups", appVersion: "1.4.2" }]);
    expect(text(container, "#backup-progress")).toBe("Writing the memory backup…");
    expect(element<HTMLButtonElement>(container, "#backup-export").disabled).toBe(true);
    expect(element<HTMLButtonElement>(container, "#backup-import").disabled).toBe(true);

    exporting.resolve(exported("/home/ada/Backups"));
    await settle();
    expect(container.querySelector("#backup-progress")).toBeNull();
    expect(text(container, "#backup-export-path")).toBe("/home/ada/Backups/talix-node-backup.json");
    expect(texts(container, "#backup-export-result .backup-counts li")).toEqual([
      "Facts: 3",
      "Nodes: 5",
      "Edges: 2",
      "Sensitive records left out: 1",
    ]);
    expect(text(container, "#backup-export-result .field-hint")).toBe(`Exported at ${localTime("2026-12-17T10:00:00.250Z")}, 2048 bytes.`);
    // The written file is offered for the import.
    expect(field(container, "backup-import-file").value).toBe("/home/ada/Backups/talix-node-backup.json");

    await click(element(container, "#backup-import"));
    expect(callsOf(invoke, "import_memory_node_backup")).toEqual([{ path: "/home/ada/Backups/talix-node-backup.json" }]);
    expect(text(container, "#backup-progress")).toBe("Merging the memory backup…");
    importing.resolve(SUMMARY);
    await settle();
    expect(texts(container, "#backup-import-result .backup-counts li")).toEqual([
      "Nodes added: 1",
      "Nodes updated: 2",
      "Nodes skipped: 3",
      "Edges added: 4",
      "Edges updated: 5",
      "Edges skipped: 6",
      "Sensitive records left out: 7",
    ]);
    expect(element<HTMLButtonElement>(container, "#backup-import").disabled).toBe(false);
  });

  it.each([
    { label: "export without a folder", press: "#backup-export", path: "", sentence: "Choose a destination for the TALIX Node backup." },
    { label: "import without a file", press: "#backup-import", path: "", sentence: "Choose an TALIX Node backup to import." },
    { label: "import of a file over the limit", press: "#backup-import", path: "/tmp/big.json", sentence: "TALIX Node backups cannot exceed 50 MB." },
    {
      label: "export while signed out",
      press: "#backup-export",
      path: "/tmp",
      sentence: "memory authorization denied: no active authenticated Corvantis account",
    },
    {
      label: "import of a file of another format",
      press: "#backup-import",
      path: "/tmp/other.json",
      sentence: "This is not a supported, versioned TALIX Node backup.",
    },
  ])("shows the refusal verbatim: $label", async ({ press, path, sentence }) => {
    const invoke = bridgeAnswering({
      "shell:app.version": async () => "1.4.2",
      export_memory_node_backup: () => Promise.reject(sentence),
      import_memory_node_backup: () => Promise.reject(sentence),
    });
    const container = await render(<MemoryBackup />);
    await type(field(container, press === "#backup-export" ? "backup-export-folder" : "backup-import-file"), path);
    await click(element(container, press));
    const command = press === "#backup-export" ? "export_memory_node_backup" : "import_memory_node_backup";
    expect(callsOf(invoke, command).map((args) => args.path)).toEqual([path]);
    expect(text(container, "#backup-error")).toBe(sentence);
    expect(container.querySelector("#backup-progress, #backup-export-result, #backup-import-result")).toBeNull();
  });

  it.each([
    ["export", "#backup-export", "export_memory_node_backup", { ...exported("/tmp"), counts: { factCount: 1, nodeCount: 1, edgeCount: 1 } }],
    ["import", "#backup-import", "import_memory_node_backup", { ...SUMMARY, nodesAdded: -1 }],
  ])("names the command when the %s answer is not of the promised shape", async (_, press, command, answer) => {
    bridgeAnswering({
      "shell:app.version": async () => "1.4.2",
      [command]: async () => answer,
    });
    const container = await render(<MemoryBackup />);
    await type(field(container, "backup-export-folder"), "/tmp");
    await type(field(container, "backup-import-file"), "/tmp/talix-node-backup.json");
    await click(element(container, press));
    expect(text(container, "#backup-error")).toBe(`The core answered ${command} with a value that is not what it promises.`);
  });

  it.each([
    { label: "none", count: 0, sentence: null },
    {
      label: "some",
      count: 2,
      sentence: "Skipped 2 nodes and edges dated in the future (the device that wrote the backup had its clock ahead).",
    },
  ])("says when items dated in the future were skipped: $label", async ({ count, sentence }) => {
    bridgeAnswering({
      "shell:app.version": async () => "1.4.2",
      import_memory_node_backup: async () => ({ ...SUMMARY, futureDatedSkippedCount: count }),
    });
    const container = await render(<MemoryBackup />);
    await type(field(container, "backup-import-file"), "/tmp/talix-node-backup.json");
    await click(element(container, "#backup-import"));
    await settle();
    expect(container.querySelector("#backup-import-result")).not.toBeNull();
    if (sentence === null) expect(container.querySelector("#backup-import-future")).toBeNull();
    else expect(text(container, "#backup-import-future")).toBe(sentence);
  });

  it("runs one backup command at a time", async () => {
    const pending = deferred<unknown>();
    const invoke = bridgeAnswering({
      "shell:app.version": async () => "1.4.2",
      export_memory_node_backup: () => pending.promise,
      import_memory_node_backup: async () => SUMMARY,
    });
    const container = await render(<MemoryBackup />);
    await type(field(container, "backup-export-folder"), "/tmp");
    await type(field(container, "backup-import-file"), "/tmp/old.json");
    await click(element(container, "#backup-export"));
    await click(element(container, "#backup-export"));
    // A submit by the Enter key reaches the form even with its button disabled.
    await type(field(container, "backup-import-file"), "/tmp/other.json");
    element<HTMLFormElement>(container, "#backup-import-form").dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await settle();
    expect(callsOf(invoke, "export_memory_node_backup")).toHaveLength(1);
    expect(callsOf(invoke, "import_memory_node_backup")).toHaveLength(0);
    expect(text(container, "#backup-progress")).toBe("Writing the memory backup…");
    pending.resolve(exported("/tmp"));
    await settle();
    expect(text(container, "#backup-export-path")).toBe("/tmp/talix-node-backup.json");
    // A file typed before the export stays the one to import.
    expect(field(container, "backup-import-file").value).toBe("/tmp/other.json");
  });

  it.each([
    { label: "a folder", press: "#backup-export-choose", answer: async () => "/home/ada/Backups", folder: "/home/ada/Backups", file: "/typed.json", error: null },
    { label: "a file", press: "#backup-import-choose", answer: async () => "/media/usb/talix-node-backup.json", folder: "/typed", file: "/media/usb/talix-node-backup.json", error: null },
    { label: "a cancelled dialog", press: "#backup-export-choose", answer: async () => null, folder: "/typed", file: "/typed.json", error: null },
    {
      label: "a refused dialog",
      press: "#backup-import-choose",
      answer: () => Promise.reject("The file dialog could not be shown."),
      folder: "/typed",
      file: "/typed.json",
      error: "The file dialog could not be shown.",
    },
  ])("fills the path from the shell's open dialog: $label", async ({ press, answer, folder, file, error }) => {
    const invoke = bridgeAnswering({ "shell:dialog.open": answer });
    const container = await render(<MemoryBackup />);
    await type(field(container, "backup-export-folder"), "/typed");
    await type(field(container, "backup-import-file"), "/typed.json");
    await click(element(container, press));
    expect(callsOf(invoke, "shell:dialog.open")).toEqual([
      press === "#backup-export-choose" ? { title: "Backup folder", directory: true } : { title: "Backup file" },
    ]);
    expect(field(container, "backup-export-folder").value).toBe(folder);
    expect(field(container, "backup-import-file").value).toBe(file);
    expect(text(container, "#backup-choose-error")).toBe(error);
    expect(callsOf(invoke, "export_memory_node_backup")).toEqual([]);
    expect(callsOf(invoke, "import_memory_node_backup")).toEqual([]);
  });

  it.each([
    [0, new Date(0).toLocaleString()],
    [EXPORTED_AT, new Date(EXPORTED_AT).toLocaleString()],
    [9e15, "9000000000000000"],
  ])("shows the export time %d in the user's words as %s", (millis, shown) => {
    expect(exportedAtText(millis)).toBe(shown);
  });
});
