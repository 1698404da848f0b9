// Where the memory area opens when another area sends the user there: a tab
// (the chat's "Add a folder" opens Import), or a note an answer was given
// (opened in the wiki editor). Kept apart from the memory area's own code,
// which loads only when the area is first opened.

/** A note to open in the wiki: its memory id as the core names wiki records, and its title. */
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

/** The memory area opens the note in the wiki next time it is shown. */
export function openNoteInMemory(note: RequestedNote): void {
  requestedTab = "wiki";
  requestedNote = note;
}

/** The tab asked for, once. */
export function takeRequestedTab(): string | null {
  const tab = requestedTab;
  requestedTab = null;
  return tab;
}

/** The note asked for, once. */
export function takeRequestedNote(): RequestedNote | null {
  const note = requestedNote;
  requestedNote = null;
  return note;
}

/** Whether a wiki item is the record `memoryId` names ("wiki:<account>:<item>"). */
export function namesWikiItem(memoryId: string, accountRef: string, itemId: string): boolean {
  return memoryId === `wiki:${accountRef}:${itemId}`;
}
