// Typed helpers for bringing outside knowledge into the signed-in account's
// memory: a chosen folder imported into the Default Wiki and the artifact
// store (the answer is the import report), and the memory files of Claude
// Code and Codex, discovered as metadata-only candidates and imported one
// reviewed section at a time. Each helper checks the shape of the answer it
// relies on and names the command when the answer is not what the core
// promises; a refusal comes through as the core worded it.
import type { AccountSection } from "./commands";
import { malformedMemorySentence } from "./memory";
import { flag, integer, list, record, ShapeError, text, textItem, type Fields } from "./shape";
import { invoke } from "./talix";

/** The reason the folder scan gives a file whose name marks it as a credential. */
export const CREDENTIAL_REASON = "credential file name";
/** The reason it gives a file left out for what it holds, whatever its name. */
export const CONTENT_CREDENTIAL_REASON = "holds a credential";
/** The core's refusal when the account the view believed in is no longer the signed-in one. */
export const KNOWLEDGE_IMPORT_ACCOUNT_CHANGED = "Account changed before knowledge import.";
/** The core's refusal when the reviewed candidate is no longer among the fresh ones. */
export const RUNTIME_CANDIDATES_CHANGED =
  "Runtime memory candidates changed after discovery. Review the fresh proposal before importing.";

async function checked<T>(command: string, args: Record<string, unknown>, parse: (value: unknown) => T): Promise<T> {
  const answer = await invoke(command, args);
  try {
    return parse(answer);
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedMemorySentence(command));
    throw error;
  }
}

// ---- knowledge folder import ----

export interface SkippedEntry {
  readonly relativePath: string;
  readonly reason: string;
}

export interface KnowledgeImportReport {
  readonly accountRef: string;
  readonly sourceRoot: string;
  /** Wiki items created, given a new version, already equal, and left alone. */
  readonly imported: number;
  readonly updated: number;
  readonly unchanged: number;
  readonly preserved: number;
  readonly conflicts: number;
  /** The first conflicts' relative paths (the core lists at most 50). */
  readonly conflictPaths: readonly string[];
  readonly assetsImported: number;
  readonly assetsPreserved: number;
  readonly assetBytes: number;
  /** What was left out, by relative path then reason (at most 5,000). */
  readonly skipped: readonly SkippedEntry[];
  /** Entries left out beyond those listed. */
  readonly skippedOverflow: number;
}

function parseSkipped(value: unknown, where: string): SkippedEntry {
  const o = record(value, where);
  return { relativePath: text(o, "relativePath", where), reason: text(o, "reason", where) };
}

export function parseKnowledgeImportReport(value: unknown): KnowledgeImportReport {
  const where = "report";
  const o = record(value, where);
  return {
    accountRef: text(o, "accountRef", where),
    sourceRoot: text(o, "sourceRoot", where),
    imported: integer(o, "imported", where),
    updated: integer(o, "updated", where),
    unchanged: integer(o, "unchanged", where),
    preserved: integer(o, "preserved", where),
    conflicts: integer(o, "conflicts", where),
    conflictPaths: list(o, "conflictPaths", where, textItem),
    assetsImported: integer(o, "assetsImported", where),
    assetsPreserved: integer(o, "assetsPreserved", where),
    assetBytes: integer(o, "assetBytes", where),
    skipped: list(o, "skipped", where, parseSkipped),
    skippedOverflow: integer(o, "skippedOverflow", where),
  };
}

/** Whether the import left the entry out as a credential: by its name or by what it holds. */
export function isCredentialFinding(entry: SkippedEntry): boolean {
  return entry.reason === CREDENTIAL_REASON || entry.reason === CONTENT_CREDENTIAL_REASON;
}

/**
 * The account reference the interface believes is signed in, as the core
 * names accounts ("account.<id>"); null when the document says nobody is.
 */
export function believedAccountRef(account: AccountSection): string | null {
  if (!account.signedIn || account.accountId === null) return null;
  return `account.${account.accountId}`;
}

/**
 * Imports the folder at `path` for `accountRef`, adding only. The core walks
 * the folder, then files it under the signed-in account's memory session;
 * it refuses when that account is not `accountRef`.
 */
export async function importKnowledgeFolder(accountRef: string, path: string): Promise<KnowledgeImportReport> {
  return checked("import_knowledge_folder", { accountRef, path }, parseKnowledgeImportReport);
}

// ---- notes an earlier version left out ----

/** A folder an earlier version imported notes from, with the notes it left out. */
export interface EarlierImportSkip {
  readonly sourceRoot: string;
  /** The notes an add import would file now; null when the folder was gone when they were counted. */
  readonly notes: number | null;
  /** Whether the folder is there now. */
  readonly present: boolean;
}

function parseEarlierSkip(value: unknown, where: string): EarlierImportSkip {
  const o = record(value, where);
  const notes = o.notes === null ? null : integer(o, "notes", where);
  return { sourceRoot: text(o, "sourceRoot", where), notes, present: flag(o, "present", where) };
}

/**
 * The signed-in account's folders that an earlier version left notes out of.
 * The core counts them once per account (a walk of each folder) and then
 * reads back what it counted.
 */
export async function readEarlierImportSkips(): Promise<{ accountRef: string; folders: readonly EarlierImportSkip[] }> {
  return checked("read_earlier_import_skips", {}, (value) => {
    const where = "skips";
    const o = record(value, where);
    return { accountRef: text(o, "accountRef", where), folders: list(o, "folders", where, parseEarlierSkip) };
  });
}

/**
 * The add import of `path` for the folder once imported from `sourceRoot`
 * (the same folder, or where the user picked it now): only notes not filed
 * before are added. The answer is the import report.
 */
export async function importEarlierSkippedNotes(
  accountRef: string,
  sourceRoot: string,
  path: string,
): Promise<KnowledgeImportReport> {
  return checked("import_earlier_skipped_notes", { accountRef, sourceRoot, path }, parseKnowledgeImportReport);
}

/** The folder the user picks in the desktop's chooser; null when the chooser was closed. */
export async function chooseKnowledgeFolder(): Promise<string | null> {
  const chosen = await invoke("shell:dialog.open", { title: "Choose a knowledge folder", directory: true });
  if (chosen === null || chosen === undefined) return null;
  if (typeof chosen !== "string") throw new Error(malformedMemorySentence("shell:dialog.open"));
  return chosen;
}

// ---- runtime memory (Claude Code and Codex) ----

export type RuntimeMemoryKind = "claude_code" | "codex";
export const RUNTIME_NAMES: Readonly<Record<RuntimeMemoryKind, string>> = { claude_code: "Claude Code", codex: "Codex" };

export type SizeBucket = "under_1_kib" | "1_to_4_kib" | "4_to_16_kib";
export const SIZE_BUCKET_LABELS: Readonly<Record<SizeBucket, string>> = {
  under_1_kib: "under 1 KiB",
  "1_to_4_kib": "1 to 4 KiB",
  "4_to_16_kib": "4 to 16 KiB",
};

export interface RuntimeMemoryCandidate {
  readonly candidateId: string;
  readonly runtime: RuntimeMemoryKind;
  readonly sourceLabel: string;
  readonly title: string;
  /** A fixed notice: the section's text never leaves the core. */
  readonly preview: string;
  readonly sizeBucket: SizeBucket;
}

export interface RuntimeMemorySkippedSource {
  readonly sourceLabel: string;
  readonly reason: string;
}

export interface RuntimeMemoryScan {
  readonly candidates: readonly RuntimeMemoryCandidate[];
  readonly scannedSourceCount: number;
  readonly skippedSources: readonly RuntimeMemorySkippedSource[];
  readonly privacyNotice: string;
}

export interface RuntimeMemoryImportReport {
  readonly memoryId: string;
  /** False when an identical import was already in the ledger. */
  readonly imported: boolean;
  readonly sourceAuthority: string;
  readonly atomicScope: string;
}

function oneOf<T extends string>(o: Fields, key: string, where: string, values: readonly T[]): T {
  const v = text(o, key, where);
  if (!(values as readonly string[]).includes(v)) throw new ShapeError(`${where}.${key}`);
  return v as T;
}

function parseCandidate(value: unknown, where: string): RuntimeMemoryCandidate {
  const o = record(value, where);
  return {
    candidateId: text(o, "candidateId", where),
    runtime: oneOf(o, "runtime", where, ["claude_code", "codex"] as const),
    sourceLabel: text(o, "sourceLabel", where),
    title: text(o, "title", where),
    preview: text(o, "preview", where),
    sizeBucket: oneOf(o, "sizeBucket", where, ["under_1_kib", "1_to_4_kib", "4_to_16_kib"] as const),
  };
}

function parseSkippedSource(value: unknown, where: string): RuntimeMemorySkippedSource {
  const o = record(value, where);
  return { sourceLabel: text(o, "sourceLabel", where), reason: text(o, "reason", where) };
}

export function parseRuntimeMemoryScan(value: unknown): RuntimeMemoryScan {
  const where = "discovery";
  const o = record(value, where);
  return {
    candidates: list(o, "candidates", where, parseCandidate),
    scannedSourceCount: integer(o, "scannedSourceCount", where),
    skippedSources: list(o, "skippedSources", where, parseSkippedSource),
    privacyNotice: text(o, "privacyNotice", where),
  };
}

/** Reads the allowlisted memory files afresh; only metadata comes back. */
export async function discoverRuntimeMemory(): Promise<RuntimeMemoryScan> {
  return checked("discover_runtime_memory", {}, parseRuntimeMemoryScan);
}

/** Imports the one reviewed candidate; the core rediscovers and matches it by id. */
export async function importRuntimeMemoryCandidate(candidateId: string): Promise<RuntimeMemoryImportReport> {
  return checked("import_runtime_memory_candidates", { request: { candidateIds: [candidateId] } }, (value) => {
    const where = "report";
    const o = record(value, where);
    return {
      memoryId: text(o, "memoryId", where),
      imported: flag(o, "imported", where),
      sourceAuthority: text(o, "sourceAuthority", where),
      atomicScope: text(o, "atomicScope", where),
    };
  });
}

export interface ImportedRecord {
  readonly memoryId: string;
  readonly title: string;
  readonly markdown: string;
}

/** The ledger record an import wrote, read back; null when the ledger has no such live record. */
export async function readImportedRecord(memoryId: string): Promise<ImportedRecord | null> {
  return checked("read_memory_records", {}, (value) => {
    if (!Array.isArray(value)) throw new ShapeError("records");
    // Only the wanted record is read closely: the others may be of any kind.
    const index = value.findIndex((item) => record(item, "records[]").memoryId === memoryId);
    if (index < 0) return null;
    const where = `records[${index}]`;
    const o = record(value[index], where);
    return { memoryId, title: text(o, "title", where), markdown: text(o, "markdown", where) };
  });
}
