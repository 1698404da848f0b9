// Knowledge replies as the core writes them, for the bridge and view tests.
import type { KnowledgeFolder } from "../bridge/knowledge";

export function folderRow(over: Partial<KnowledgeFolder> = {}): KnowledgeFolder {
  return {
    folderId: "folder-1",
    path: "/home/ada/Projects",
    exclude: [],
    state: "ready",
    files: 12,
    passages: 340,
    skipped: 0,
    progress: null,
    problem: null,
    updatedAt: "2026-03-01T10:00:00Z",
    ...over,
  };
}
