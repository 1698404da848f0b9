import { afterEach, describe, expect, it, vi } from "vitest";
import {
  isProjectedWikiRecord,
  utf8ByteCount,
  hasUnverifiedVaultText,
  listSealedMemoryRecords,
  malformedMemorySentence,
  markMemoryRecordSensitive,
  readIdentityDocuments,
  readMemoryActivity,
  storedFactKey,
} from "./memory";

afterEach(() => {
  delete (globalThis as { talix?: unknown }).talix;
});

function answering(answer: unknown) {
  const invoke = vi.fn(async () => answer);
  (globalThis as { talix?: unknown }).talix = { invoke, listen: vi.fn() };
  return invoke;
}

describe("memory ledger bridge", () => {
  it.each([
    ["", 0],
    ["abc", 3],
    ["é", 2],
    ["e\u0301", 3],
    ["😀", 4],
    ["👍🏽", 8],
    ["日本語\n", 10],
  ])("counts %j as %i bytes of UTF-8", (value, count) => {
    expect(utf8ByteCount(value)).toBe(count);
  });

  it.each([
    ["wiki:account.7:page.keys", true],
    ["wiki:h.0123", true],
    ["profile_fact:wiki", false],
    ["note:wiki:x", false],
  ])("tells whether %j is a projected wiki record", (memoryId, projected) => {
    expect(isProjectedWikiRecord(memoryId)).toBe(projected);
  });

  it.each([
    ["  Favorite Color ", "favorite_color"],
    ["home-city", "home_city"],
    ["ÉTÉ", "ÉtÉ"],
  ])("finds the stored key of %j as %j", (raw, stored) => {
    expect(storedFactKey(raw)).toBe(stored);
  });

  it.each([
    ["# User.md\n\n## From the onboarding interview (vault)\n\n### About me\nx\n", true],
    ["# User.md\n\n## Identity\n- Name: Ada\n", false],
    ["# User.md\n\nI quoted ## From the onboarding interview (vault) inline\n", false],
  ])("tells unverified vault text in %j: %s", (markdown, unverified) => {
    expect(hasUnverifiedVaultText({ markdown, facts: [], renderedAt: "t" })).toBe(unverified);
  });

  it.each([
    ["read_identity_documents", () => readIdentityDocuments(), { ruvek: { memoryId: "agent_doc:ruvek", markdown: "x" }, user: {} }],
    ["list_sealed_memory_records", () => listSealedMemoryRecords(), { records: [{ id: "a", kind: "note" }], legacyAutomaticCount: 0 }],
    ["mark_memory_record_sensitive", () => markMemoryRecordSensitive("a"), { applied: "yes" }],
    ["read_memory_activity", () => readMemoryActivity(), { accountRef: "a", records: [{ memoryId: "m" }], history: [] }],
  ])("names %s when its answer is not what the core promises", async (command, call, answer) => {
    answering(answer);
    await expect(call()).rejects.toThrow(malformedMemorySentence(command));
  });
});
