// Typed helpers for the signed-in account's memory ledger: the identity
// documents (Ruvek.md and the user document), profile facts and their
// suppression (the governed facts read from the memory graph), sealed
// records and the activity view with its corrections.
// Each helper checks the shape of the answer it relies on and names the
// command when the answer is not what the core promises.
import { flag, integer, list, optionalText, record, ShapeError, text, textItem, type Fields } from "./shape";
import { invoke } from "./talix";

/** Ruvek.md's limit: bytes of UTF-8, as the core and its ledger count them. */
export const RUVEK_DOCUMENT_MAX_BYTES = 20000;
/** The heading the core puts over onboarding notes that no profile fact covers yet. */
export const VAULT_FALLBACK_HEADER = "## From the onboarding interview (vault)";

/** Bytes of the text in UTF-8, as the core counts Ruvek.md. */
export function utf8ByteCount(value: string): number {
  return new TextEncoder().encode(value).length;
}

/** The prefix of memory ids the core gives projected Default Wiki records. */
export const WIKI_MEMORY_ID_PREFIX = "wiki:";

/** Whether the record is a wiki page's copy in the ledger, which the core does not seal. */
export function isProjectedWikiRecord(memoryId: string): boolean {
  return memoryId.startsWith(WIKI_MEMORY_ID_PREFIX);
}

export function malformedMemorySentence(command: string): string {
  return `The core answered ${command} with a value that is not what it promises.`;
}

export async function checked<T>(command: string, args: Record<string, unknown>, parse: (value: unknown) => T): Promise<T> {
  const answer = await invoke(command, args);
  try {
    return parse(answer);
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedMemorySentence(command));
    throw error;
  }
}

function number(o: Fields, key: string, where: string): number {
  const v = o[key];
  if (typeof v !== "number" || !Number.isFinite(v)) throw new ShapeError(`${where}.${key}`);
  return v;
}

// ---- identity documents ----

export interface RuvekDocument {
  readonly memoryId: string;
  readonly markdown: string;
  readonly revision: number;
  readonly updatedAt: string;
}

export interface UserProfileFact {
  readonly key: string;
  readonly value: string;
  readonly source: string;
  readonly confidence: number;
  readonly revision: number;
  readonly updatedAt: string;
}

export interface UserDocument {
  readonly markdown: string;
  readonly facts: readonly UserProfileFact[];
  readonly renderedAt: string;
}

export interface IdentityDocuments {
  readonly ruvek: RuvekDocument;
  readonly user: UserDocument;
}

function parseRuvekDocument(value: unknown, where = "ruvek"): RuvekDocument {
  const o = record(value, where);
  return {
    memoryId: text(o, "memoryId", where),
    markdown: text(o, "markdown", where),
    revision: integer(o, "revision", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

function parseFact(value: unknown, where: string): UserProfileFact {
  const o = record(value, where);
  return {
    key: text(o, "key", where),
    value: text(o, "value", where),
    source: text(o, "source", where),
    confidence: number(o, "confidence", where),
    revision: integer(o, "revision", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

export function parseUserDocument(value: unknown, where = "user"): UserDocument {
  const o = record(value, where);
  return {
    markdown: text(o, "markdown", where),
    facts: list(o, "facts", where, parseFact),
    renderedAt: text(o, "renderedAt", where),
  };
}

/** Whether the document shows onboarding text that no governed fact vouches for. */
export function hasUnverifiedVaultText(document: UserDocument): boolean {
  return document.markdown.split("\n").some((line) => line.trimEnd() === VAULT_FALLBACK_HEADER);
}

export async function readIdentityDocuments(): Promise<IdentityDocuments> {
  return checked("read_identity_documents", {}, (value) => {
    const o = record(value, "documents");
    return { ruvek: parseRuvekDocument(o.ruvek), user: parseUserDocument(o.user) };
  });
}

export async function writeRuvekDocument(markdown: string, expectedRevision: number): Promise<RuvekDocument> {
  return checked("write_ruvek_document", { mutation: { markdown, expectedRevision } }, (v) => parseRuvekDocument(v));
}

// ---- profile facts ----

/** The key as the core stores it: trimmed, ASCII lower-cased, spaces and "-" made "_". */
export function storedFactKey(raw: string): string {
  return raw.trim().replace(/[A-Z]/g, (c) => c.toLowerCase()).replace(/[ -]/g, "_");
}

export async function writeUserProfileFact(key: string, value: string, expectedRevision: number): Promise<UserDocument> {
  return checked("write_user_profile_fact", { mutation: { key, value, expectedRevision } }, (v) => parseUserDocument(v));
}

/**
 * A profile fact as memory governs it: its key, value, the agent it came
 * from, its confidence and scope as recorded, and whether the owner
 * suppressed it. Read from the memory graph, which also lists suppressed
 * facts (the user document leaves them out).
 */
export interface GovernedFact {
  readonly memoryId: string;
  readonly key: string;
  readonly value: string;
  readonly sourceAgent: string;
  readonly confidence: string;
  readonly scope: string;
  readonly suppressed: boolean;
}

const PROFILE_FACT_PREFIX = "profile_fact:";
const STATED_IN_MEMORY_KIND = "talix_desktop_operator";
export const STATED_IN_MEMORY = "Stated in Memory";

function dataText(data: Fields, key: string): string {
  const v = data[key];
  return typeof v === "string" ? v : "";
}

/** The profile-fact nodes of a graph snapshot, in the snapshot's order. */
export function governedFactsOf(value: unknown, where = "graph"): GovernedFact[] {
  const o = record(value, where);
  const nodes = list(o, "nodes", where, (node, at) => record(node, at));
  const facts: GovernedFact[] = [];
  nodes.forEach((node, i) => {
    const at = `${where}.nodes[${i}]`;
    if (text(node, "nodeType", at) !== "profile_fact") return;
    const memoryId = text(node, "nodeId", at);
    const raw = node.advancedMetadata;
    const data: Fields = raw !== null && typeof raw === "object" && !Array.isArray(raw) ? (raw as Fields) : {};
    const key =
      dataText(data, "key") || (memoryId.startsWith(PROFILE_FACT_PREFIX) ? memoryId.slice(PROFILE_FACT_PREFIX.length) : "");
    facts.push({
      memoryId,
      key,
      value: dataText(data, "value"),
      // A fact the owner stated under Memory carries "ruvek" as its agent;
      // where it came from is its source kind.
      sourceAgent: dataText(data, "sourceKind") === STATED_IN_MEMORY_KIND ? STATED_IN_MEMORY : dataText(data, "sourceAgent"),
      confidence: dataText(data, "confidence") || text(node, "confidence", at),
      scope: dataText(data, "scope"),
      suppressed: flag(node, "suppressed", at),
    });
  });
  return facts;
}

/** The profile facts of a graph snapshot and the messages its tier-2 queue holds for extraction. */
export interface FactGraph {
  readonly facts: GovernedFact[];
  readonly pendingExtraction: number;
}

export function factGraphOf(value: unknown): FactGraph {
  const counts = record(record(value, "graph").counts, "graph.counts");
  const pendingExtraction = integer(counts, "pendingCognitionCount", "graph.counts");
  if (pendingExtraction < 0) throw new ShapeError("graph.counts.pendingCognitionCount");
  return { facts: governedFactsOf(value), pendingExtraction };
}

export async function readFactGraph(): Promise<FactGraph> {
  return checked("read_memory_node_graph", {}, factGraphOf);
}

/** Suppresses (or restores) a fact key; answers with the governed facts as they now stand. */
export async function governProfileFact(suppress: boolean, key: string, reason: string): Promise<GovernedFact[]> {
  const command = suppress ? "suppress_memory_profile_fact" : "restore_memory_profile_fact";
  return checked(command, { request: { key, reason } }, (v) => governedFactsOf(v));
}

// ---- sealed records ----

export interface SealedRecord {
  readonly id: string;
  readonly kind: string;
  /** Shown while sealed only where the credential screen sealed it: its title, any credential in it redacted. */
  readonly title: string | null;
  /** Why the screen sealed it ("holds what looks like a credential"), or null. */
  readonly reason: string | null;
  readonly sealedBy: string;
  readonly sealedAt: string;
}

export interface SealedRecords {
  readonly records: readonly SealedRecord[];
  readonly legacyAutomaticCount: number;
}

export interface SensitiveFields {
  readonly title: string;
  readonly markdown: string;
  readonly tags: readonly string[];
}

function parseSealed(value: unknown, where: string): SealedRecord {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    kind: text(o, "kind", where),
    title: optionalText(o, "title", where),
    reason: optionalText(o, "reason", where),
    sealedBy: text(o, "sealedBy", where),
    sealedAt: text(o, "sealedAt", where),
  };
}

export async function listSealedMemoryRecords(): Promise<SealedRecords> {
  return checked("list_sealed_memory_records", {}, (value) => {
    const o = record(value, "sealed");
    return { records: list(o, "records", "sealed", parseSealed), legacyAutomaticCount: integer(o, "legacyAutomaticCount", "sealed") };
  });
}

export async function readSensitiveMemoryFields(memoryId: string): Promise<SensitiveFields> {
  return checked("read_sensitive_memory_fields", { memoryId }, (value) => {
    const o = record(value, "fields");
    return {
      title: text(o, "title", "fields"),
      markdown: text(o, "markdown", "fields"),
      tags: o.tags === undefined ? [] : list(o, "tags", "fields", textItem),
    };
  });
}

/** Whether the mark changed the ledger (false when the record was sealed already). */
export async function markMemoryRecordSensitive(memoryId: string): Promise<boolean> {
  return checked("mark_memory_record_sensitive", { memoryId }, (value) => flag(record(value, "outcome"), "applied", "outcome"));
}

export async function unsealMemoryRecord(memoryId: string): Promise<void> {
  await checked("unseal_memory_record", { memoryId }, (value) => record(value, "outcome"));
}

// ---- activity ----

export interface ActivityRecord {
  readonly memoryId: string;
  readonly kind: string;
  readonly title: string;
  readonly revision: number;
  readonly tombstone: boolean;
  readonly assertionState: string;
  readonly eventId: string;
  readonly updatedAt: string;
  /** The fact's value, for a profile fact. */
  readonly factValue: string | null;
}

export interface ActivitySnapshot {
  readonly accountRef: string;
  readonly records: readonly ActivityRecord[];
  readonly history: readonly ActivityRecord[];
}

function parseActivityRecord(value: unknown, where: string): ActivityRecord {
  const o = record(value, where);
  const data = o.data !== null && typeof o.data === "object" && !Array.isArray(o.data) ? (o.data as Fields) : {};
  const isFact = data.type === "profile_fact";
  return {
    memoryId: text(o, "memoryId", where),
    kind: text(o, "kind", where),
    title: text(o, "title", where),
    revision: integer(o, "revision", where),
    tombstone: o.tombstone === undefined ? false : flag(o, "tombstone", where),
    assertionState: text(o, "assertionState", where),
    eventId: text(o, "eventId", where),
    updatedAt: text(o, "updatedAt", where),
    factValue: isFact ? (optionalText(data, "value", `${where}.data`) ?? (typeof o.markdown === "string" ? o.markdown : "")) : null,
  };
}

function parseActivity(value: unknown): ActivitySnapshot {
  const o = record(value, "activity");
  return {
    accountRef: text(o, "accountRef", "activity"),
    records: list(o, "records", "activity", parseActivityRecord),
    history: list(o, "history", "activity", parseActivityRecord),
  };
}

export type ActivityChange =
  | { readonly action: "edit"; readonly value: string }
  | { readonly action: "delete" }
  | { readonly action: "undo"; readonly eventId: string };

export async function readMemoryActivity(): Promise<ActivitySnapshot> {
  return checked("read_memory_activity", {}, parseActivity);
}

/** One correction of `target`, made against the snapshot's account and the record's revision. */
export async function mutateMemoryActivity(
  snapshot: ActivitySnapshot,
  target: ActivityRecord,
  change: ActivityChange,
): Promise<ActivitySnapshot> {
  const request = {
    accountRef: snapshot.accountRef,
    memoryId: target.memoryId,
    expectedRevision: target.revision,
    ...change,
  };
  return checked("mutate_memory_activity", { request }, parseActivity);
}
