// Typed helpers for the memory area's onboarding answers, brain files and
// node backup. Like the ledger helpers beside them, each checks the shape of
// the answer it relies on and names the command when the answer is not what
// the core promises; a refusal reaches the caller as the core's sentence.
import { checked, parseUserDocument, type UserDocument } from "./memory";
import { flag, integer, list, optionalInteger, optionalText, record, ShapeError, text, textItem, type Fields } from "./shape";

// ---- onboarding answers ----

/** One interview question: the fact key its answer is saved under and the file it retires facts of. */
export interface OnboardingSection {
  readonly key: string;
  readonly label: string;
  readonly fileLabel: string;
}

/**
 * The interview's sections, grouped by the vault file they stand for. An
 * answer saved under one of these keys retires the facts promoted from that
 * file's "## " sections.
 */
export const ONBOARDING_SECTIONS: readonly OnboardingSection[] = [
  { key: "onboarding_identity", label: "Identity", fileLabel: "About me" },
  { key: "onboarding_preferences", label: "Preferences", fileLabel: "About me" },
  { key: "onboarding_business", label: "Business", fileLabel: "About business" },
  { key: "onboarding_tools", label: "Tools", fileLabel: "About business" },
];

/** The longest answer the core keeps; longer answers are saved cut and listed. */
export const ONBOARDING_ANSWER_MAX_CHARS = 1200;

export interface OnboardingProfileFactInput {
  readonly key: string;
  readonly value: string;
  readonly source: string;
}

export interface SaveOnboardingProfileFactsResult {
  readonly document: UserDocument;
  readonly truncatedKeys: readonly string[];
}

export async function saveOnboardingProfileFacts(
  facts: readonly OnboardingProfileFactInput[],
): Promise<SaveOnboardingProfileFactsResult> {
  const sent = facts.map(({ key, value, source }) => ({ key, value, source }));
  return checked("save_onboarding_profile_facts", { facts: sent }, (value) => {
    const o = record(value, "saved");
    return { document: parseUserDocument(o.document, "saved.document"), truncatedKeys: list(o, "truncatedKeys", "saved", textItem) };
  });
}

// ---- brain files ----

export const BRAIN_FILE_ACCOUNT_CHANGED = "Account changed before the brain file was written; refresh and retry.";

export interface BrainFileMaterialization {
  readonly path: string;
  readonly bytes: number;
  readonly revision: number;
  readonly accountSegment: string;
  readonly section: string;
  readonly clusterKey: string;
  readonly withheld: boolean;
  readonly originalPath: string | null;
  readonly originalVerified: boolean;
}

export interface BrainFileStatus {
  readonly exists: boolean;
  readonly sha256: string | null;
  readonly modifiedAt: string | null;
  readonly bytes: number;
}

function unsigned(o: Fields, key: string, where: string): number {
  const v = integer(o, key, where);
  if (v < 0) throw new ShapeError(`${where}.${key}`);
  return v;
}

function parseMaterialization(value: unknown): BrainFileMaterialization {
  const where = "brainFile";
  const o = record(value, where);
  return {
    path: text(o, "path", where),
    bytes: unsigned(o, "bytes", where),
    revision: integer(o, "revision", where),
    accountSegment: text(o, "accountSegment", where),
    section: text(o, "section", where),
    clusterKey: text(o, "clusterKey", where),
    withheld: flag(o, "withheld", where),
    originalPath: optionalText(o, "originalPath", where),
    originalVerified: flag(o, "originalVerified", where),
  };
}

function parseStatus(value: unknown): BrainFileStatus {
  const where = "status";
  const o = record(value, where);
  return {
    exists: flag(o, "exists", where),
    sha256: optionalText(o, "sha256", where),
    modifiedAt: optionalText(o, "modifiedAt", where),
    bytes: unsigned(o, "bytes", where),
  };
}

/** Writes the record's brain file, for the account the view last read (`accountRef`). */
export async function materializeBrainFile(accountRef: string, memoryId: string): Promise<BrainFileMaterialization> {
  return checked("materialize_brain_file", { accountRef, memoryId }, parseMaterialization);
}

export async function readBrainFileStatus(path: string): Promise<BrainFileStatus> {
  return checked("read_brain_file_status", { path }, parseStatus);
}

// ---- node backup ----

export interface PortableBackupCounts {
  readonly factCount: number;
  readonly nodeCount: number;
  readonly edgeCount: number;
  readonly sensitiveSkippedCount: number;
}

export interface PortableBackupExportResult {
  readonly path: string;
  readonly fileName: string;
  readonly counts: PortableBackupCounts;
  readonly exportedAt: number;
  /** The written file's size, when the core reports it. */
  readonly sizeBytes: number | null;
}

export interface PortableBackupImportSummary {
  readonly nodesAdded: number;
  readonly nodesUpdated: number;
  readonly nodesSkipped: number;
  readonly edgesAdded: number;
  readonly edgesUpdated: number;
  readonly edgesSkipped: number;
  readonly sensitiveSkippedCount: number;
  /** Nodes and edges left out (and counted as skipped) for a date in the future. */
  readonly futureDatedSkippedCount: number;
}

function parseExport(value: unknown): PortableBackupExportResult {
  const where = "backup";
  const o = record(value, where);
  const c = record(o.counts, `${where}.counts`);
  const cw = `${where}.counts`;
  const size = optionalInteger(o, "sizeBytes", where);
  if (size !== null && size < 0) throw new ShapeError(`${where}.sizeBytes`);
  return {
    path: text(o, "path", where),
    fileName: text(o, "fileName", where),
    counts: {
      factCount: unsigned(c, "factCount", cw),
      nodeCount: unsigned(c, "nodeCount", cw),
      edgeCount: unsigned(c, "edgeCount", cw),
      sensitiveSkippedCount: unsigned(c, "sensitiveSkippedCount", cw),
    },
    exportedAt: integer(o, "exportedAt", where),
    sizeBytes: size,
  };
}

function parseImport(value: unknown): PortableBackupImportSummary {
  const where = "summary";
  const o = record(value, where);
  return {
    nodesAdded: unsigned(o, "nodesAdded", where),
    nodesUpdated: unsigned(o, "nodesUpdated", where),
    nodesSkipped: unsigned(o, "nodesSkipped", where),
    edgesAdded: unsigned(o, "edgesAdded", where),
    edgesUpdated: unsigned(o, "edgesUpdated", where),
    edgesSkipped: unsigned(o, "edgesSkipped", where),
    sensitiveSkippedCount: unsigned(o, "sensitiveSkippedCount", where),
    futureDatedSkippedCount: o.futureDatedSkippedCount === undefined ? 0 : unsigned(o, "futureDatedSkippedCount", where),
  };
}

/** The program's version, which the backup records as the version that wrote it. */
export async function readAppVersion(): Promise<string> {
  return checked("shell:app.version", {}, (value) => {
    if (typeof value !== "string") throw new ShapeError("version");
    return value;
  });
}

/** Writes the account's memory backup into the folder `path`, stamped with the program's version. */
export async function exportMemoryNodeBackup(path: string): Promise<PortableBackupExportResult> {
  const appVersion = await readAppVersion();
  return checked("export_memory_node_backup", { path, appVersion }, parseExport);
}

/** Merges the backup file at `path` into the account's memory. */
export async function importMemoryNodeBackup(path: string): Promise<PortableBackupImportSummary> {
  return checked("import_memory_node_backup", { path }, parseImport);
}

/**
 * Asks the user for a folder (or a file) with the shell's own open dialog.
 * Resolves with the chosen path, or null when the dialog was cancelled.
 */
export async function choosePath(title: string, folder: boolean): Promise<string | null> {
  return checked("shell:dialog.open", folder ? { title, directory: true } : { title }, (value) => {
    if (value === null) return null;
    if (typeof value !== "string") throw new ShapeError("path");
    return value;
  });
}
