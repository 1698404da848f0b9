// Typed helpers for what Ruvek answers from: the folders the user added as
// knowledge (indexed where they lie, kept in step, with progress and Stop),
// which of them and whether "My notes" a conversation uses (and the account's
// default for new conversations), the sources each answer was given and the
// passages a run was given. Each helper checks the shape of the answer it
// relies on and names the command when it is not what the core promises; a
// refusal comes through as the core worded it.
import { flag, integer, list, optionalInteger, optionalText, record, ShapeError, text, textItem, type Fields } from "./shape";
import { checked, malformedMemorySentence } from "./memory";
import { invoke, listen, type Unlisten } from "./talix";

export const FOLDER_STATES = ["indexing", "ready", "stopped", "missing", "unreadable"] as const;
export type FolderState = (typeof FOLDER_STATES)[number];

export interface FolderProgress {
  readonly done: number;
  readonly total: number;
}

export interface KnowledgeFolder {
  readonly folderId: string;
  readonly path: string;
  /** Glob patterns relative to the folder, left out of the index. */
  readonly exclude: readonly string[];
  readonly state: FolderState;
  /** Files indexed. */
  readonly files: number;
  readonly passages: number;
  /** Files left out with a reason (unreadable, refused by their reader, changing while read). */
  readonly skipped: number;
  /** While indexing: files done of those found; null otherwise. */
  readonly progress: FolderProgress | null;
  /** What is wrong with the folder, as a sentence (it vanished, it cannot be read). */
  readonly problem: string | null;
  readonly updatedAt: string;
}

export interface KnowledgeSources {
  /** Whether "My notes" is on for new conversations. */
  readonly notes: boolean;
  readonly folders: readonly KnowledgeFolder[];
}

/** What a conversation answers from (or, for the account, what a new conversation starts with). */
export interface ConversationKnowledge {
  readonly notes: boolean;
  readonly folderIds: readonly string[];
}

export const NO_KNOWLEDGE: ConversationKnowledge = { notes: false, folderIds: [] };

export type SourceKind = "note" | "file" | "attachment";

/** One source an answer was given: a note (opened in Memory), a file (opened with the desktop's opener) or an attached file. */
export interface AnswerSource {
  readonly kind: SourceKind;
  readonly sourceId: string;
  readonly title: string;
  /** A note's memory id, a file's absolute path. */
  readonly openTarget: string;
  /** The page of a PDF, 1-based; null for other files and notes. */
  readonly page: number | null;
  readonly characters: number;
}

/** One passage a run was given, as its record keeps it (where it came from, never its text). */
export interface GivenPassage extends AnswerSource {
  readonly offset: number;
}

/** The sentence for an answer that is not what the core promises. */
export const malformedKnowledgeSentence = malformedMemorySentence;

function oneOf<T extends string>(o: Fields, key: string, where: string, values: readonly T[]): T {
  const v = text(o, key, where);
  if (!(values as readonly string[]).includes(v)) throw new ShapeError(`${where}.${key}`);
  return v as T;
}

function readProgress(value: unknown, where: string): FolderProgress | null {
  if (value === null || value === undefined) return null;
  const o = record(value, where);
  return { done: integer(o, "done", where), total: integer(o, "total", where) };
}

export function readKnowledgeFolder(value: unknown, where: string): KnowledgeFolder {
  const o = record(value, where);
  return {
    folderId: text(o, "folderId", where),
    path: text(o, "path", where),
    exclude: list(o, "exclude", where, textItem),
    state: oneOf(o, "state", where, FOLDER_STATES),
    files: integer(o, "files", where),
    passages: integer(o, "passages", where),
    skipped: integer(o, "skipped", where),
    progress: readProgress(o.progress, `${where}.progress`),
    problem: optionalText(o, "problem", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

function readFolderReply(value: unknown): KnowledgeFolder {
  const o = record(value, "reply");
  return readKnowledgeFolder(o.folder, "reply.folder");
}

export function readConversationKnowledge(value: unknown, where: string): ConversationKnowledge {
  const o = record(value, where);
  return { notes: flag(o, "notes", where), folderIds: list(o, "folderIds", where, textItem) };
}

const SOURCE_KINDS: readonly SourceKind[] = ["note", "file", "attachment"];

/** Where a passage lies, as every answer naming one says it. */
function readPlace(o: Fields, where: string): Omit<AnswerSource, "characters"> {
  return {
    kind: oneOf(o, "kind", where, SOURCE_KINDS),
    sourceId: text(o, "sourceId", where),
    title: text(o, "title", where),
    openTarget: text(o, "openTarget", where),
    page: optionalInteger(o, "page", where),
  };
}

export function readAnswerSource(value: unknown, where: string): AnswerSource {
  const o = record(value, where);
  return { ...readPlace(o, where), characters: integer(o, "characters", where) };
}

export function readGivenPassage(value: unknown, where: string): GivenPassage {
  const o = record(value, where);
  return { ...readAnswerSource(value, where), offset: integer(o, "offset", where) };
}

/** A list the core may leave out (an answer given nothing, a record from before knowledge): absent reads as empty. */
export function optionalList<T>(o: Fields, key: string, where: string, item: (value: unknown, where: string) => T): T[] {
  return o[key] === undefined || o[key] === null ? [] : list(o, key, where, item);
}

/** A passage search_knowledge found, best first. */
export interface FoundPassage extends Omit<AnswerSource, "characters"> {
  readonly heading: string;
  readonly text: string;
}

export interface KnowledgeSearch {
  readonly passages: readonly FoundPassage[];
  /** A sentence for each source that could not be searched: what, and the one thing to do. */
  readonly leftOut: readonly string[];
}

function readFoundPassage(value: unknown, where: string): FoundPassage {
  const o = record(value, where);
  return { ...readPlace(o, where), heading: text(o, "heading", where), text: text(o, "text", where) };
}

/** The account's knowledge (My notes when on, every folder) searched for `query`. */
export async function searchKnowledge(query: string): Promise<KnowledgeSearch> {
  return checked("search_knowledge", { input: { query } }, (value) => {
    const o = record(value, "reply");
    return { passages: list(o, "passages", "reply", readFoundPassage), leftOut: optionalList(o, "leftOut", "reply", textItem) };
  });
}

/** Every folder the account added and whether "My notes" is on for new conversations. */
export async function listKnowledgeSources(): Promise<KnowledgeSources> {
  return checked("list_knowledge_sources", {}, (value) => {
    const o = record(value, "reply");
    return { notes: flag(o, "notes", "reply"), folders: list(o, "folders", "reply", readKnowledgeFolder) };
  });
}

/** Adds the folder and starts indexing it; a refusal is the core's sentence (not a folder, the home folder, inside another). */
export async function addKnowledgeFolder(path: string, exclude: readonly string[]): Promise<KnowledgeFolder> {
  const input: Record<string, unknown> = { path };
  if (exclude.length > 0) input.exclude = exclude;
  return checked("add_knowledge_folder", { input }, readFolderReply);
}

/** Removes the folder and its passages; its files stay where they are. */
export async function removeKnowledgeFolder(folderId: string): Promise<void> {
  await checked("remove_knowledge_folder", { input: { folderId } }, (value) => {
    const o = record(value, "reply");
    if (text(o, "folderId", "reply") !== folderId || o.removed !== true) throw new ShapeError("reply.removed");
    return null;
  });
}

export async function stopKnowledgeIndexing(folderId: string): Promise<KnowledgeFolder> {
  return checked("stop_knowledge_indexing", { input: { folderId } }, readFolderReply);
}

export async function resumeKnowledgeIndexing(folderId: string): Promise<KnowledgeFolder> {
  return checked("resume_knowledge_indexing", { input: { folderId } }, readFolderReply);
}

/** Opens a file of an added folder with the desktop's opener. */
export async function openKnowledgeFile(path: string): Promise<void> {
  await invoke("open_knowledge_file", { input: { path } });
}

/**
 * What the conversation answers from; without `conversationId`, what every
 * new conversation starts with (the account's default).
 */
export async function setConversationKnowledge(
  conversationId: string | null,
  knowledge: ConversationKnowledge,
): Promise<ConversationKnowledge & { readonly conversationId: string | null }> {
  const input: Record<string, unknown> = {};
  if (conversationId !== null) input.conversationId = conversationId;
  input.notes = knowledge.notes;
  input.folderIds = knowledge.folderIds;
  return checked("set_ruvek_conversation_knowledge", { input }, (value) => ({
    conversationId: optionalText(record(value, "reply"), "conversationId", "reply"),
    ...readConversationKnowledge(value, "reply"),
  }));
}

/** The chooser of the desktop for a folder; null when it was closed. */
export async function chooseFolder(title: string): Promise<string | null> {
  const chosen = await invoke("shell:dialog.open", { title, directory: true });
  if (chosen === null || chosen === undefined) return null;
  if (typeof chosen !== "string") throw new Error(malformedKnowledgeSentence("shell:dialog.open"));
  return chosen;
}

export const KNOWLEDGE_INDEXING_EVENT = "knowledge_indexing_progress";

export interface KnowledgeIndexingProgress {
  readonly folderId: string;
  readonly state: FolderState;
  readonly done: number;
  readonly total: number;
  readonly files: number;
  readonly passages: number;
}

/** An indexing event as the core sends it, or null for anything else. */
export function readIndexingProgress(payload: unknown): KnowledgeIndexingProgress | null {
  try {
    const o = record(payload, "event");
    return {
      folderId: text(o, "folderId", "event"),
      state: oneOf(o, "state", "event", FOLDER_STATES),
      done: integer(o, "done", "event"),
      total: integer(o, "total", "event"),
      files: integer(o, "files", "event"),
      passages: integer(o, "passages", "event"),
    };
  } catch (error) {
    if (error instanceof ShapeError) return null;
    throw error;
  }
}

export function listenKnowledgeIndexing(handler: (progress: KnowledgeIndexingProgress) => void): Unlisten {
  return listen(KNOWLEDGE_INDEXING_EVENT, (payload) => {
    const progress = readIndexingProgress(payload);
    if (progress !== null) handler(progress);
  });
}

/** The folder as one of its indexing events leaves it. */
export function folderAfter(folder: KnowledgeFolder, event: KnowledgeIndexingProgress): KnowledgeFolder {
  if (event.folderId !== folder.folderId) return folder;
  return {
    ...folder,
    state: event.state,
    files: event.files,
    passages: event.passages,
    progress: event.state === "indexing" ? { done: event.done, total: event.total } : null,
  };
}
