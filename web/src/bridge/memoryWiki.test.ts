import { afterEach, describe, expect, it, vi } from "vitest";
import {
  governGraphNode,
  malformedWikiSentence,
  newWikiId,
  profileFactKeyOf,
  readDefaultWiki,
  readGraphEdgePage,
  readGraphNodePage,
  readWikiVersions,
  saveWikiItem,
  type GraphNode,
} from "./memoryWiki";

afterEach(() => {
  delete (globalThis as { talix?: unknown }).talix;
});

function answering(answer: unknown) {
  const invoke = vi.fn(async () => answer);
  (globalThis as { talix?: unknown }).talix = { invoke, listen: vi.fn() };
  return invoke;
}

const ITEM = {
  id: "page-a",
  kind: "page",
  title: "A",
  body: "b",
  revision: 1,
  versionId: "v",
  updatedAt: "t",
  deleted: false,
  sourceVersionIds: [],
};
const SAVE = { id: "page-a", kind: "page", title: "A", body: "b", expectedRevision: 1, sourceVersionIds: [] } as const;

describe("default wiki and memory graph bridge", () => {
  it.each([
    ["read_default_wiki", () => readDefaultWiki(), { accountRef: "a", id: "wiki.default", name: "Default Wiki", items: [{ ...ITEM, kind: "folder" }] }],
    ["read_default_wiki", () => readDefaultWiki(), { accountRef: null, id: "wiki.default", name: "Default Wiki", items: [] }],
    ["read_wiki_versions", () => readWikiVersions("a", "page-a"), { items: [ITEM] }],
    ["read_wiki_versions", () => readWikiVersions("a", "page-a"), [{ ...ITEM, revision: "1" }]],
    ["mutate_default_wiki", () => saveWikiItem("a", SAVE), { accountRef: "a", id: "wiki.default", name: "Default Wiki", items: [{ ...ITEM, deleted: 0 }] }],
    ["read_memory_node_graph_page", () => readGraphNodePage(null, 5), { items: [{ nodeId: "n" }], nextCursor: null, total: 1, limit: 5 }],
    ["read_memory_node_graph_page", () => readGraphNodePage(null, 5), { items: [], nextCursor: 7, total: 0, limit: 5 }],
    ["read_memory_node_edges_page", () => readGraphEdgePage(null, 5), { items: [], nextCursor: null, total: 0, limit: 5 }],
    ["suppress_memory_profile_fact", () => governGraphNode(true, "k", "why"), { nodes: [], edges: [], counts: {} }],
    ["restore_memory_profile_fact", () => governGraphNode(false, "k", "why"), { nodes: {}, edges: [], counts: { nodeCount: 0, edgeCount: 0, suppressedFactCount: 0 } }],
  ])("names %s when its answer is not what the core promises", async (command, call, answer) => {
    answering(answer);
    await expect(call()).rejects.toThrow(malformedWikiSentence(command));
  });

  it("sends a save with every member of the core's mutation and a fresh request id each time", async () => {
    const invoke = answering({ accountRef: "a", id: "wiki.default", name: "Default Wiki", items: [ITEM] });
    const sources = ["source-1.v2"];
    await saveWikiItem("account:a", { ...SAVE, sourceVersionIds: sources });
    await saveWikiItem("account:a", SAVE);
    const [first, second] = invoke.mock.calls.map((call) => (call as unknown[])[1] as { request: Record<string, unknown> });
    expect(Object.keys(first!.request)).toEqual([
      "accountRef",
      "requestId",
      "id",
      "expectedRevision",
      "action",
      "kind",
      "title",
      "body",
      "sourceVersionIds",
    ]);
    expect(first!.request).toMatchObject({ accountRef: "account:a", action: "save", sourceVersionIds: sources });
    expect(first!.request.requestId).not.toBe(second!.request.requestId);
  });

  it.each([
    [null, { limit: 50 }],
    ["2026-12-01T00:00:00.000Z|note:a", { cursor: "2026-12-01T00:00:00.000Z|note:a", limit: 50 }],
  ])("asks for a node page after cursor %j with %j", async (cursor, query) => {
    const invoke = answering({ items: [], nextCursor: null, total: 0, limit: 50, section: null });
    await readGraphNodePage(cursor, 50);
    expect(invoke).toHaveBeenCalledWith("read_memory_node_graph_page", { query });
  });

  it.each([
    ["profile_fact:home_city", "home_city"],
    ["profile_fact:", null],
    ["note:profile_fact:x", null],
    ["wiki:page-a", null],
  ])("finds the fact key of node %j: %j", (nodeId, key) => {
    expect(profileFactKeyOf({ nodeId } as GraphNode)).toBe(key);
  });

  it("makes ids the core's id rule accepts", () => {
    const ids = new Set(Array.from({ length: 20 }, () => newWikiId("page")));
    expect(ids.size).toBe(20);
    for (const id of ids) expect(id).toMatch(/^page-[0-9a-f]{32}$/);
  });
});
