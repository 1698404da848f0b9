// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { coreSentence, bridgeAnswering, button, callsOf, click, element, render, text, texts, type, unmount } from "../../testing/dom";
import { GRAPH_PAGE_SIZE, MemoryGraph } from "./MemoryGraph";

afterEach(unmount);

function node(nodeId: string, overrides: Record<string, unknown> = {}) {
  return {
    nodeId,
    nodeType: nodeId.startsWith("profile_fact:") ? "profile_fact" : "note",
    kind: "fact",
    section: "identity",
    clusterKey: "user",
    label: `label ${nodeId}`,
    provenance: "user",
    confidence: "high",
    projectId: null,
    threadId: null,
    tags: [],
    degree: 1,
    createdAt: "2026-12-01T00:00:00.000Z",
    updatedAt: "2026-12-01T00:00:00.000Z",
    suppressed: false,
    ...overrides,
  };
}

function edge(edgeId: string) {
  return {
    edgeId,
    edgeType: "cites",
    fromNodeId: `from-${edgeId}`,
    toNodeId: `to-${edgeId}`,
    payload: {},
    createdAt: "2026-12-01T00:00:00.000Z",
    updatedAt: "2026-12-01T00:00:00.000Z",
    schemaVersion: 1,
  };
}

/**
 * Keyset pages over `rows` the way the core pages them: the cursor names the
 * last row of the page before; a page that ends the list has no cursor.
 */
function pages(rows: unknown[], key: string, name: (row: unknown) => string) {
  return async (args: Record<string, unknown>) => {
    const query = (args.query ?? {}) as { cursor?: string; limit?: number };
    const limit = query.limit ?? 1000;
    const start = query.cursor === undefined ? 0 : rows.findIndex((r) => `t|${name(r)}` === query.cursor) + 1;
    const slice = rows.slice(start, start + limit);
    const more = start + limit < rows.length;
    return { [key]: slice, nextCursor: more ? `t|${name(slice[slice.length - 1])}` : null, total: rows.length, limit, section: null };
  };
}

const NODES = Array.from({ length: 2 * GRAPH_PAGE_SIZE + 7 }, (_, i) => node(`note:${String(i).padStart(3, "0")}`));
const EDGES = Array.from({ length: GRAPH_PAGE_SIZE + 1 }, (_, i) => edge(`edge-${String(i).padStart(3, "0")}`));

describe("memory graph pages", () => {
  it.each([
    {
      what: "nodes",
      command: "read_memory_node_graph_page",
      rows: ".graph-nodes tbody tr",
      attribute: "data-node-id",
      all: NODES.map((n) => n.nodeId),
      positions: ["Nodes 1–50 of 107", "Nodes 51–100 of 107", "Nodes 101–107 of 107"],
    },
    {
      what: "edges",
      command: "read_memory_node_edges_page",
      rows: ".graph-edges tbody tr",
      attribute: "data-edge-id",
      all: EDGES.map((e) => e.edgeId),
      positions: ["Edges 1–50 of 51", "Edges 51–51 of 51"],
    },
  ])("moves through the $what with the core's cursors and back", async ({ what, command, rows, attribute, all, positions }) => {
    const invoke = bridgeAnswering({
      read_memory_node_graph_page: pages(NODES, "items", (r) => (r as { nodeId: string }).nodeId),
      read_memory_node_edges_page: pages(EDGES, "edges", (r) => (r as { edgeId: string }).edgeId),
    });
    const container = await render(<MemoryGraph />);
    const id = `graph-${what}`;
    const shown = () => [...container.querySelectorAll(rows)].map((r) => r.getAttribute(attribute));
    const pageOf = (i: number) => all.slice(i * GRAPH_PAGE_SIZE, (i + 1) * GRAPH_PAGE_SIZE);

    expect(shown()).toEqual(pageOf(0));
    expect(text(container, `#${id}-position`)).toBe(positions[0]);
    expect(element<HTMLButtonElement>(container, `#${id}-previous`).disabled).toBe(true);
    for (let i = 1; i < positions.length; i += 1) {
      await click(element(container, `#${id}-next`));
      expect(shown()).toEqual(pageOf(i));
      expect(text(container, `#${id}-position`)).toBe(positions[i]);
    }
    expect(element<HTMLButtonElement>(container, `#${id}-next`).disabled).toBe(true);
    for (let i = positions.length - 2; i >= 0; i -= 1) {
      await click(element(container, `#${id}-previous`));
      expect(shown()).toEqual(pageOf(i));
    }
    // Forward with the cursor each page ended with, back with the cursors already used.
    const cursors = callsOf(invoke, command).map((args) => (args.query as { cursor?: string }).cursor ?? null);
    const forward = positions.map((_, i) => (i === 0 ? null : `t|${all[i * GRAPH_PAGE_SIZE - 1]}`));
    expect(cursors).toEqual([...forward, ...forward.slice(0, -1).reverse()]);
    expect(callsOf(invoke, command).every((args) => (args.query as { limit: number }).limit === GRAPH_PAGE_SIZE)).toBe(true);
  });

  // Regression: the tables showed the core's keys and codes
  // ("goal_a5231e0f5c: to learn Rust", "profile_fact", "agent_recorded_profile_fact",
  // "agent:ruvek", "profile_fact:pet_name"). They read in words; the codes
  // stay in the rows' data.
  it("shows the nodes and edges in words", async () => {
    const goal = node("profile_fact:goal_a5231e0f5c", { label: "goal_a5231e0f5c: to learn Rust", section: "context" });
    const page = node("wiki:front-door", { nodeType: "wiki_page", label: "Project and Feature Front Door", section: "wiki" });
    const recorded = { ...edge("e1"), edgeType: "agent_recorded_profile_fact", fromNodeId: "agent:ruvek", toNodeId: goal.nodeId };
    const cites = { ...edge("e2"), fromNodeId: page.nodeId, toNodeId: "profile_fact:pet_name" };
    bridgeAnswering({
      read_memory_node_graph_page: pages([goal, page], "items", (r) => (r as { nodeId: string }).nodeId),
      read_memory_node_edges_page: pages([recorded, cites], "edges", (r) => (r as { edgeId: string }).edgeId),
    });
    const container = await render(<MemoryGraph />);
    const rows = (css: string) => [...container.querySelectorAll(`${css} tbody tr`)].map((r) => [...r.querySelectorAll("td")].slice(0, 3).map((td) => td.textContent));
    expect(rows(".graph-nodes")).toEqual([
      ["Goal: to learn Rust", "Profile fact", "Context"],
      ["Project and Feature Front Door", "Wiki page", "Wiki"],
    ]);
    expect(rows(".graph-edges")).toEqual([
      ["Recorded the fact", "Ruvek", "Goal"],
      ["Cites", "Project and Feature Front Door", "Pet Name"],
    ]);
    expect(element(container, ".graph-edges .graph-edge-type").getAttribute("data-type")).toBe("agent_recorded_profile_fact");
    expect(element(container, ".graph-edges .graph-edge-from").getAttribute("data-node-id")).toBe("agent:ruvek");
  });

  it("shows a refusal of a page verbatim", async () => {
    const refusal = "memory authorization denied: no active authenticated Corvantis account";
    bridgeAnswering({
      read_memory_node_graph_page: async () => Promise.reject(refusal),
      read_memory_node_edges_page: async () => Promise.reject("invalid node edge cursor"),
    });
    const container = await render(<MemoryGraph />);
    expect(coreSentence(container, "#graph-nodes-error")).toBe(refusal);
    expect(text(container, "#graph-edges-error")).toBe("invalid node edge cursor");
    expect(container.querySelector(".graph-nodes, .graph-edges")).toBeNull();
  });
});

describe("suppressing and restoring a fact's node", () => {
  it.each([
    { verb: "Suppress", command: "suppress_memory_profile_fact", before: false },
    { verb: "Restore", command: "restore_memory_profile_fact", before: true },
  ])("$verb sends the key and reason, shows a refusal verbatim and re-reads the page it is on", async ({ verb, command, before }) => {
    const refusal = "fact suppression requires a key and a reason of at least 3 characters";
    const fact = node("profile_fact:employer", { label: "Employer: Acme", suppressed: before });
    const rows = [...NODES.slice(0, GRAPH_PAGE_SIZE), fact, node("note:plan")];
    const invoke = bridgeAnswering({
      read_memory_node_graph_page: pages(rows, "items", (r) => (r as { nodeId: string }).nodeId),
      read_memory_node_edges_page: pages([], "edges", () => ""),
      [command]: async (args) => {
        const { reason } = args.request as { reason: string };
        if (reason.trim().length < 3) return Promise.reject(refusal);
        fact.suppressed = !before;
        return { nodes: [], edges: [], counts: { nodeCount: rows.length, edgeCount: 0, eventCount: 2, embeddingCount: 0, pendingCognitionCount: 0, suppressedFactCount: before ? 0 : 1 }, latestInjectionTrace: null };
      },
    });
    const container = await render(<MemoryGraph />);
    await click(element(container, "#graph-nodes-next"));
    // Only a profile fact's node can be suppressed or restored.
    expect(container.querySelector('[aria-label$="note:plan"]')).toBeNull();
    expect(text(container, '[data-node-id="profile_fact:employer"] .graph-node-label')).toBe(`Employer: Acme${before ? " (suppressed)" : ""}`);

    await click(button(container, `${verb} profile_fact:employer`));
    expect(text(container, "#graph-govern-title")).toBe(`${verb} the fact Employer`);
    await type(element<HTMLInputElement>(container, "#graph-govern-reason"), "no");
    await click(element(container, "#graph-govern-confirm"));
    expect(text(container, "#graph-govern-error")).toBe(refusal);
    expect(element<HTMLInputElement>(container, "#graph-govern-reason").value).toBe("no");

    await type(element<HTMLInputElement>(container, "#graph-govern-reason"), "left that job");
    await click(element(container, "#graph-govern-confirm"));
    expect(callsOf(invoke, command)).toEqual([
      { request: { key: "employer", reason: "no" } },
      { request: { key: "employer", reason: "left that job" } },
    ]);
    expect(container.querySelector("#graph-govern")).toBeNull();
    expect(text(container, "#graph-suppressed-count")).toBe(`Suppressed facts: ${before ? 0 : 1}`);
    // The page is read again with the cursor it was read with, and shows the change.
    const cursors = callsOf(invoke, "read_memory_node_graph_page").map((a) => (a.query as { cursor?: string }).cursor);
    expect(cursors.slice(-2)).toEqual([`t|${NODES[GRAPH_PAGE_SIZE - 1]!.nodeId}`, `t|${NODES[GRAPH_PAGE_SIZE - 1]!.nodeId}`]);
    expect(texts(container, ".graph-node-label")).toEqual([`Employer: Acme${before ? "" : " (suppressed)"}`, "label note:plan"]);
    expect(button(container, `${before ? "Suppress" : "Restore"} profile_fact:employer`)).toBeTruthy();
  });
});
