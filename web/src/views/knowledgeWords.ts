// How the knowledge folders' states read, in Memory's folder rows and in the
// chat's choice of folders.
import type { FolderState } from "../bridge/knowledge";

export const FOLDER_STATE_WORDS: Readonly<Record<FolderState, string>> = {
  indexing: "Indexing",
  ready: "Ready",
  stopped: "Stopped",
  missing: "Not found",
  unreadable: "Cannot be read",
};
