// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { coreSentence, bridgeAnswering, button, callsOf, click, deferred, element, render, settle, text, texts, type, unmount } from "../../testing/dom";
import { BrainFiles } from "./BrainFiles";
import { localTime } from "../words";

afterEach(unmount);

const STALE = "Account changed before the brain file was written; refresh and retry.";
const HOSTILE = '<img src=x onerror="window.pwned=1">';

function entry(memoryId: string, title: string, revision: number, tombstone = false) {
  return {
    memoryId,
    kind: "fact",
    title,
    revision,
    tombstone,
    assertionState: "active",
    eventId: `evt-${memoryId}-${revision}`,
    updatedAt: "2026-12-17T10:00:00.000Z",
    data: {},
  };
}

function activity(accountRef: string, records = [entry("note:1", "First note", 2), entry("note:gone", "Deleted", 3, true)]) {
  return { accountRef, records, history: [] };
}

function materialized(memoryId: string, over: Record<string, unknown> = {}) {
  return {
    path: `/ws/system/memory/brain/acct/facts/${memoryId}.md`,
    bytes: 120,
    revision: 2,
    accountSegment: "acct",
    section: "facts",
    clusterKey: "general",
    withheld: false,
    originalPath: null,
    originalVerified: false,
    ...over,
  };
}

function status(bytes: number, sha256 = "ab".repeat(32)) {
  return { exists: true, sha256, modifiedAt: "2026-12-17T10:00:01.000Z", bytes };
}

describe("brain files", () => {
  it("writes a live record's file for the account the list was read for and keeps its status", async () => {
    let checks = 0;
    const invoke = bridgeAnswering({
      read_memory_activity: async () => activity("account:ada", [entry("note:1", HOSTILE, 2), entry("note:gone", "Deleted", 3, true)]),
      materialize_brain_file: async (args) => materialized(args.memoryId as string, { withheld: true, originalPath: "/home/ada/notes/first.md" }),
      read_brain_file_status: async () => {
        checks += 1;
        if (checks === 3) return Promise.reject("Unable to read the brain file: Permission denied");
        return checks === 1 ? status(120) : { exists: false, sha256: null, modifiedAt: null, bytes: 0 };
      },
    });
    const container = await render(<BrainFiles />);
    // Deleted records have no file to write.
    expect(texts(container, ".brain-file .brain-file-title")).toEqual([HOSTILE]);
    expect(container.querySelector("img")).toBeNull();

    await click(button(container, "Write brain file of note:1"));
    expect(callsOf(invoke, "materialize_brain_file")).toEqual([{ accountRef: "account:ada", memoryId: "note:1" }]);
    expect(callsOf(invoke, "read_brain_file_status")).toEqual([{ path: "/ws/system/memory/brain/acct/facts/note:1.md" }]);
    expect(text(container, ".brain-file-path")).toBe("/ws/system/memory/brain/acct/facts/note:1.md");
    expect(text(container, ".brain-file-written p")).toContain("120 bytes at revision 2 — content withheld");
    expect(text(container, ".brain-file-original")).toBe("Original: /home/ada/notes/first.md (not verified)");
    expect(text(container, ".brain-file-status")).toBe(`On disk: 120 bytes, modified ${localTime("2026-12-17T10:00:01.000Z")}, SHA-256 ${"ab".repeat(32)}`);

    // Checked again after the file went away, then refused by the check: the file stays listed.
    await click(element(container, "#brain-files-check"));
    expect(text(container, ".brain-file-status")).toBe("Not on disk.");
    await click(element(container, "#brain-files-check"));
    expect(texts(container, ".brain-file-status")).toEqual(["Unable to read the brain file: Permission denied"]);
    expect(text(container, ".brain-file-path")).toBe("/ws/system/memory/brain/acct/facts/note:1.md");
  });

  it("shows the core's account-changed sentence verbatim and writes for the new account after a refresh", async () => {
    let reads = 0;
    const invoke = bridgeAnswering({
      read_memory_activity: async () => {
        reads += 1;
        return activity(reads === 1 ? "account:ada" : "account:bea");
      },
      materialize_brain_file: async (args) => (args.accountRef === "account:bea" ? materialized("note:1") : Promise.reject(STALE)),
      read_brain_file_status: async () => status(120),
    });
    const container = await render(<BrainFiles />);
    await click(button(container, "Write brain file of note:1"));
    expect(coreSentence(container, "#brain-files-error")).toBe(STALE);
    expect(container.querySelector(".brain-file-written")).toBeNull();
    expect(callsOf(invoke, "read_brain_file_status")).toEqual([]);

    await click(button(container, "Refresh"));
    expect(container.querySelector("#brain-files-error")).toBeNull();
    await click(button(container, "Write brain file of note:1"));
    expect(callsOf(invoke, "materialize_brain_file")).toEqual([
      { accountRef: "account:ada", memoryId: "note:1" },
      { accountRef: "account:bea", memoryId: "note:1" },
    ]);
    expect(text(container, ".brain-file-path")).toBe("/ws/system/memory/brain/acct/facts/note:1.md");
  });

  it("forgets files written for an account once the list belongs to another", async () => {
    let reads = 0;
    bridgeAnswering({
      read_memory_activity: async () => {
        reads += 1;
        return activity(reads === 1 ? "account:ada" : "account:bea");
      },
      materialize_brain_file: async (args) => materialized(args.memoryId as string),
      read_brain_file_status: async () => status(120),
    });
    const container = await render(<BrainFiles />);
    await click(button(container, "Write brain file of note:1"));
    expect(texts(container, ".brain-file-path")).toHaveLength(1);
    await click(element(container, "#brain-files-refresh"));
    expect(texts(container, ".brain-file-path")).toEqual([]);
    expect(container.querySelector("#brain-files-check")).toBeNull();
  });

  it.each([
    ["a record the ledger does not hold", () => Promise.reject("memory note:1 was not found"), "memory note:1 was not found"],
    [
      "signed out",
      () => Promise.reject("memory authorization denied: no active authenticated Corvantis account"),
      "memory authorization denied: no active authenticated Corvantis account",
    ],
    [
      "an answer of the wrong shape",
      async () => ({ ...materialized("note:1"), bytes: -1 }),
      "The core answered materialize_brain_file with a value that is not what it promises.",
    ],
  ])("shows the refusal of a write verbatim: %s", async (_, answer, sentence) => {
    bridgeAnswering({ read_memory_activity: async () => activity("account:ada"), materialize_brain_file: answer });
    const container = await render(<BrainFiles />);
    await click(button(container, "Write brain file of note:1"));
    expect(coreSentence(container, "#brain-files-error")).toBe(sentence);
    expect(text(container, "#brain-files-refresh")).toBe("Refresh records");
    expect(container.querySelector(".brain-file-written")).toBeNull();
  });

  it("sends one write while one is pending", async () => {
    const pending = deferred<unknown>();
    const invoke = bridgeAnswering({
      read_memory_activity: async () => activity("account:ada"),
      materialize_brain_file: () => pending.promise,
      read_brain_file_status: async () => status(120),
    });
    const container = await render(<BrainFiles />);
    const write = button(container, "Write brain file of note:1");
    await click(write);
    await click(write);
    await click(element(container, "#brain-files-refresh"));
    expect(callsOf(invoke, "materialize_brain_file")).toHaveLength(1);
    expect(callsOf(invoke, "read_memory_activity")).toHaveLength(1);
    expect(write.disabled).toBe(true);
    pending.resolve(materialized("note:1"));
    await settle();
    expect(write.disabled).toBe(false);
    expect(text(container, ".brain-file-path")).toBe("/ws/system/memory/brain/acct/facts/note:1.md");
  });

  it.each([
    ["a file in the workspace", async () => status(9, "cd".repeat(32)), "#brain-path-status", `On disk: 9 bytes, modified ${localTime("2026-12-17T10:00:01.000Z")}, SHA-256 ${"cd".repeat(32)}`],
    ["a path the status check refuses", () => Promise.reject("Brain files are limited to the TALIX OS workspace."), "#brain-path-error", "Brain files are limited to the TALIX OS workspace."],
  ])("checks a typed path as sent: %s", async (_, answer, shown, sentence) => {
    const invoke = bridgeAnswering({ read_memory_activity: async () => activity("account:ada", []), read_brain_file_status: answer });
    const container = await render(<BrainFiles />);
    expect(text(container, ".brain-files-none")).toBe("No memory records to write.");
    await type(element<HTMLInputElement>(container, "#brain-path"), "  /ws/system/memory/brain/acct/facts/a.md ");
    await click(element(container, "#brain-path-check"));
    expect(callsOf(invoke, "read_brain_file_status")).toEqual([{ path: "  /ws/system/memory/brain/acct/facts/a.md " }]);
    expect(text(container, shown)).toBe(sentence);
  });
});
