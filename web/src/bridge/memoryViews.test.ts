import { afterEach, describe, expect, it, vi } from "vitest";
import { malformedMemorySentence } from "./memory";
import {
  choosePath,
  exportMemoryNodeBackup,
  importMemoryNodeBackup,
  materializeBrainFile,
  readBrainFileStatus,
  saveOnboardingProfileFacts,
} from "./memoryViews";

afterEach(() => {
  delete (globalThis as { talix?: unknown }).talix;
});

function answering(answers: Record<string, unknown>) {
  const invoke = vi.fn(async (name: string) => answers[name]);
  (globalThis as { talix?: unknown }).talix = { invoke, listen: vi.fn() };
  return invoke;
}

const MATERIALIZED = {
  path: "/ws/a.md",
  bytes: 3,
  revision: 1,
  accountSegment: "acct",
  section: "facts",
  clusterKey: "general",
  withheld: false,
  originalPath: null,
  originalVerified: false,
};
const STATUS = { exists: false, sha256: null, modifiedAt: null, bytes: 0 };
const EXPORTED = {
  path: "/b/talix-node-backup.json",
  fileName: "talix-node-backup.json",
  counts: { factCount: 0, nodeCount: 0, edgeCount: 0, sensitiveSkippedCount: 0 },
  exportedAt: 1,
  sizeBytes: 10,
};
const SUMMARY = { nodesAdded: 0, nodesUpdated: 0, nodesSkipped: 0, edgesAdded: 0, edgesUpdated: 0, edgesSkipped: 0, sensitiveSkippedCount: 0 };
const SAVED = { document: { markdown: "", facts: [], renderedAt: "t" }, truncatedKeys: [] };

type Call = () => Promise<unknown>;
const CALLS: Record<string, Call> = {
  materialize_brain_file: () => materializeBrainFile("acct", "id"),
  read_brain_file_status: () => readBrainFileStatus("/ws/a.md"),
  export_memory_node_backup: () => exportMemoryNodeBackup("/b"),
  import_memory_node_backup: () => importMemoryNodeBackup("/b/talix-node-backup.json"),
  save_onboarding_profile_facts: () => saveOnboardingProfileFacts([{ key: "onboarding_tools", value: "x", source: "s" }]),
};

describe("memory view bridge", () => {
  it.each([
    ["materialize_brain_file", { ...MATERIALIZED, originalPath: undefined }],
    ["materialize_brain_file", { ...MATERIALIZED, originalPath: "/home/a.md", originalVerified: true }],
    ["read_brain_file_status", STATUS],
    ["read_brain_file_status", { exists: true, sha256: "00", modifiedAt: "2026-12-17T00:00:00Z", bytes: 5 }],
    ["export_memory_node_backup", EXPORTED],
    ["export_memory_node_backup", { ...EXPORTED, sizeBytes: undefined }],
    ["import_memory_node_backup", SUMMARY],
    ["save_onboarding_profile_facts", { ...SAVED, truncatedKeys: ["onboarding_tools"] }],
  ])("accepts a %s answer the core can give", async (command, answer) => {
    answering({ "shell:app.version": "1.0.0", [command]: answer });
    await expect(CALLS[command]!()).resolves.toBeTruthy();
  });

  it.each([
    ["materialize_brain_file", null],
    ["materialize_brain_file", { ...MATERIALIZED, withheld: "no" }],
    ["materialize_brain_file", { ...MATERIALIZED, revision: 1.5 }],
    ["read_brain_file_status", { ...STATUS, bytes: -1 }],
    ["read_brain_file_status", { ...STATUS, sha256: 7 }],
    ["export_memory_node_backup", { ...EXPORTED, counts: [] }],
    ["export_memory_node_backup", { ...EXPORTED, exportedAt: "yesterday" }],
    ["import_memory_node_backup", { ...SUMMARY, edgesSkipped: null }],
    ["save_onboarding_profile_facts", { truncatedKeys: [] }],
    ["save_onboarding_profile_facts", { ...SAVED, document: { markdown: "", facts: [{ key: "k" }], renderedAt: "t" } }],
  ])("names %s when its answer is not of the promised shape", async (command, answer) => {
    answering({ "shell:app.version": "1.0.0", [command]: answer });
    await expect(CALLS[command]!()).rejects.toThrow(malformedMemorySentence(command));
  });

  it("sends the export with the program's version and refuses a version that is not text", async () => {
    const invoke = answering({ "shell:app.version": "2.0.1", export_memory_node_backup: EXPORTED });
    await exportMemoryNodeBackup("/b");
    expect(invoke).toHaveBeenLastCalledWith("export_memory_node_backup", { path: "/b", appVersion: "2.0.1" });

    const second = answering({ "shell:app.version": 2, export_memory_node_backup: EXPORTED });
    await expect(exportMemoryNodeBackup("/b")).rejects.toThrow(malformedMemorySentence("shell:app.version"));
    expect(second.mock.calls.map(([name]) => name)).toEqual(["shell:app.version"]);
  });

  it("sends onboarding answers with exactly their three members", async () => {
    const invoke = answering({ save_onboarding_profile_facts: SAVED });
    const extra = { key: "onboarding_identity", value: "Ada", source: "interview", note: "left out" };
    await saveOnboardingProfileFacts([extra]);
    expect(invoke).toHaveBeenCalledWith("save_onboarding_profile_facts", {
      facts: [{ key: "onboarding_identity", value: "Ada", source: "interview" }],
    });
  });

  it.each([
    ["a chosen path", "/home/ada", "/home/ada", null],
    ["a cancelled dialog", null, null, null],
    ["an answer that is not a path", 7, undefined, "The core answered shell:dialog.open with a value that is not what it promises."],
  ])("reads the open dialog's answer: %s", async (_, answer, chosen, refusal) => {
    answering({ "shell:dialog.open": answer });
    if (refusal === null) await expect(choosePath("Pick", true)).resolves.toBe(chosen);
    else await expect(choosePath("Pick", true)).rejects.toThrow(refusal);
  });
});
