// Where the memory area opens when another area sends the user there: a tab
// (the chat's "Add a folder" opens Import), or a note an answer was given
// (a wiki page or an imported note in the wiki's editor, any other memory
// record marked among the records). Kept apart from the memory area's own
// code, which loads only when the area is first opened.

/** A note to open: its memory id as the core names records, and its title. */
export interface RequestedNote {
  readonly memoryId: string;
  readonly title: string;
}

let requestedTab: string | null = null;
let requestedNote: RequestedNote | null = null;

/** The memory area opens at `tab` next time it is shown. */
export function openMemoryAt(tab: "facts" | "wiki" | "import" | "vault" | "advanced"): void {
  requestedTab = tab;
}

/** Whether the memory id names a wiki page or source (an imported note is one). */
export function isWikiRecord(memoryId: string): boolean {
  return memoryId.startsWith("wiki:");
}

/**
 * The memory area shows the note next time it is shown: a wiki page or
 * source in the wiki's editor, any other record in the Facts tab's records.
 */
export function openNoteInMemory(note: RequestedNote): void {
  requestedTab = isWikiRecord(note.memoryId) ? "wiki" : "facts";
  requestedNote = note;
}

/** The tab asked for, once. */
export function takeRequestedTab(): string | null {
  const tab = requestedTab;
  requestedTab = null;
  return tab;
}

/** The note asked for, once, when it is shown where `where` shows notes. */
export function takeRequestedNote(where: "wiki" | "records"): RequestedNote | null {
  const note = requestedNote;
  if (note === null || isWikiRecord(note.memoryId) !== (where === "wiki")) return null;
  requestedNote = null;
  return note;
}

/** Whether a wiki item is the record `memoryId` names ("wiki:<account>:<item>"). */
export function namesWikiItem(memoryId: string, accountRef: string, itemId: string): boolean {
  return memoryId === `wiki:${accountRef}:${itemId}`;
}
