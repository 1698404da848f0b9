// Typed helpers for the signed-in account's Default Wiki (the whole wiki,
// one item's versions, one change) and its memory graph (keyset pages of
// nodes and edges, suppression and restoration of a profile fact's node).
// Each helper checks the shape of the answer it relies on and names the
// command when the answer is not what the core promises.
import { flag, integer, list, optionalText, record, ShapeError, text, textItem, type Fields } from "./shape";
import { invoke } from "./talix";

export function malformedWikiSentence(command: string): string {
  return `The core answered ${command} with a value that is not what it promises.`;
}

async function checked<T>(command: string, args: Record<string, unknown>, parse: (value: unknown) => T): Promise<T> {
  const answer = await invoke(command, args);
  try {
    return parse(answer);
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedWikiSentence(command));
    throw error;
  }
}

// ---- the Default Wiki ----

export type WikiKind = "page" | "source";

export interface WikiItem {
  readonly id: string;
  readonly kind: WikiKind;
  readonly title: string;
  readonly body: string;
  readonly revision: number;
  readonly versionId: string;
  readonly updatedAt: string;
  readonly deleted: boolean;
  readonly sourceVersionIds: readonly string[];
}

export interface WikiSnapshot {
  readonly accountRef: string;
  readonly id: string;
  readonly name: string;
  readonly items: readonly WikiItem[];
}

function parseKind(o: Fields, where: string): WikiKind {
  const kind = text(o, "kind", where);
  if (kind !== "page" && kind !== "source") throw new ShapeError(`${where}.kind`);
  return kind;
}

function parseWikiItem(value: unknown, where: string): WikiItem {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    kind: parseKind(o, where),
    title: text(o, "title", where),
    body: text(o, "body", where),
    revision: integer(o, "revision", where),
    versionId: text(o, "versionId", where),
    updatedAt: text(o, "updatedAt", where),
    deleted: flag(o, "deleted", where),
    sourceVersionIds: list(o, "sourceVersionIds", where, textItem),
  };
}

function parseWikiSnapshot(value: unknown): WikiSnapshot {
  const o = record(value, "wiki");
  return {
    accountRef: text(o, "accountRef", "wiki"),
    id: text(o, "id", "wiki"),
    name: text(o, "name", "wiki"),
    items: list(o, "items", "wiki", parseWikiItem),
  };
}

/** A fresh id of 128 random bits, within the core's id rule (letters, digits, "-", ".", ":", "_"). */
export function newWikiId(prefix: string): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return `${prefix}-${[...bytes].map((b) => b.toString(16).padStart(2, "0")).join("")}`;
}

export async function readDefaultWiki(): Promise<WikiSnapshot> {
  return checked("read_default_wiki", {}, parseWikiSnapshot);
}

/** At most 100 versions of one item, highest revision first, for the account the snapshot was read for. */
export async function readWikiVersions(accountRef: string, itemId: string): Promise<WikiItem[]> {
  return checked("read_wiki_versions", { accountRef, itemId }, (value) => {
    if (!Array.isArray(value)) throw new ShapeError("versions");
    return value.map((v, i) => parseWikiItem(v, `versions[${i}]`));
  });
}

export interface WikiSave {
  readonly id: string;
  readonly kind: WikiKind;
  readonly title: string;
  readonly body: string;
  /** The revision the edit started from; 0 for a new item. */
  readonly expectedRevision: number;
  readonly sourceVersionIds: readonly string[];
}

/**
 * Saves one item for the account the snapshot was read for, under a fresh
 * request id (the core answers a repeated id from what it stored for it).
 * Resolves with the whole wiki after the change.
 */
export async function saveWikiItem(accountRef: string, save: WikiSave, requestId = newWikiId("wiki-save")): Promise<WikiSnapshot> {
  const request = {
    accountRef,
    requestId,
    id: save.id,
    expectedRevision: save.expectedRevision,
    action: "save",
    kind: save.kind,
    title: save.title,
    body: save.body,
    sourceVersionIds: [...save.sourceVersionIds],
  };
  return checked("mutate_default_wiki", { request }, parseWikiSnapshot);
}

// ---- the memory graph ----

export interface GraphNode {
  readonly nodeId: string;
  readonly nodeType: string;
  readonly kind: string;
  readonly section: string;
  readonly clusterKey: string;
  readonly label: string;
  readonly provenance: string;
  readonly confidence: string;
  readonly tags: readonly string[];
  readonly degree: number;
  readonly updatedAt: string;
  readonly suppressed: boolean;
}

export interface GraphEdge {
  readonly edgeId: string;
  readonly edgeType: string;
  readonly fromNodeId: string;
  readonly toNodeId: string;
  readonly updatedAt: string;
}

export interface GraphPage<T> {
  readonly items: readonly T[];
  /** The cursor of the following page; null on the last page. */
  readonly nextCursor: string | null;
  readonly total: number;
  readonly limit: number;
}

export interface GraphCounts {
  readonly nodeCount: number;
  readonly edgeCount: number;
  readonly suppressedFactCount: number;
}

function parseNode(value: unknown, where: string): GraphNode {
  const o = record(value, where);
  return {
    nodeId: text(o, "nodeId", where),
    nodeType: text(o, "nodeType", where),
    kind: text(o, "kind", where),
    section: text(o, "section", where),
    clusterKey: text(o, "clusterKey", where),
    label: text(o, "label", where),
    provenance: text(o, "provenance", where),
    confidence: text(o, "confidence", where),
    tags: list(o, "tags", where, textItem),
    degree: integer(o, "degree", where),
    updatedAt: text(o, "updatedAt", where),
    suppressed: flag(o, "suppressed", where),
  };
}

function parseEdge(value: unknown, where: string): GraphEdge {
  const o = record(value, where);
  return {
    edgeId: text(o, "edgeId", where),
    edgeType: text(o, "edgeType", where),
    fromNodeId: text(o, "fromNodeId", where),
    toNodeId: text(o, "toNodeId", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

function parsePage<T>(value: unknown, where: string, key: string, item: (v: unknown, w: string) => T): GraphPage<T> {
  const o = record(value, where);
  return {
    items: list(o, key, where, item),
    nextCursor: optionalText(o, "nextCursor", where),
    total: integer(o, "total", where),
    limit: integer(o, "limit", where),
  };
}

function parseCounts(value: unknown): GraphCounts {
  const where = "graph.counts";
  const o = record(value, where);
  return {
    nodeCount: integer(o, "nodeCount", where),
    edgeCount: integer(o, "edgeCount", where),
    suppressedFactCount: integer(o, "suppressedFactCount", where),
  };
}

/** One page of graph nodes, newest first; `cursor` is the previous page's `nextCursor`, null for the first. */
export async function readGraphNodePage(cursor: string | null, limit: number): Promise<GraphPage<GraphNode>> {
  const query = cursor === null ? { limit } : { cursor, limit };
  return checked("read_memory_node_graph_page", { query }, (v) => parsePage(v, "nodes", "items", parseNode));
}

/** One page of graph edges, newest first; `cursor` as for the node pages. */
export async function readGraphEdgePage(cursor: string | null, limit: number): Promise<GraphPage<GraphEdge>> {
  const query = cursor === null ? { limit } : { cursor, limit };
  return checked("read_memory_node_edges_page", { query }, (v) => parsePage(v, "edges", "edges", parseEdge));
}

const PROFILE_FACT_PREFIX = "profile_fact:";

/** The profile-fact key a node stands for, or null when the node is not a profile fact's. */
export function profileFactKeyOf(node: GraphNode): string | null {
  if (!node.nodeId.startsWith(PROFILE_FACT_PREFIX)) return null;
  const key = node.nodeId.slice(PROFILE_FACT_PREFIX.length);
  return key === "" ? null : key;
}

/**
 * Suppresses (or restores) a profile fact's node, with the reason the core
 * records. Resolves with the graph's counts after the change.
 */
export async function governGraphNode(suppress: boolean, key: string, reason: string): Promise<GraphCounts> {
  const command = suppress ? "suppress_memory_profile_fact" : "restore_memory_profile_fact";
  return checked(command, { request: { key, reason } }, (value) => {
    const o = record(value, "graph");
    list(o, "nodes", "graph", record);
    list(o, "edges", "graph", record);
    return parseCounts(o.counts);
  });
}
