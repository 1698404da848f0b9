// How knowledge reads: the folders' states (Memory's folder rows, the
// chat's choice of folders) and a source by its title and page (under an
// answer, and in what a request was given).
import type { AnswerSource, FolderState } from "../bridge/knowledge";

export const FOLDER_STATE_WORDS: Readonly<Record<FolderState, string>> = {
  indexing: "Indexing",
  ready: "Ready",
  stopped: "Stopped",
  missing: "Not found",
  unreadable: "Cannot be read",
};

/** A source's words: its title, and the page of a PDF. */
export function sourceLabel(source: Pick<AnswerSource, "title" | "page">): string {
  return source.page === null ? source.title : `${source.title}, page ${source.page}`;
}
