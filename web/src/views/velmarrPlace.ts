// Where the user was in the Velmarr area, kept while another area is shown
// (the frame shows one area at a time, so the area's own state goes when the
// user leaves it): the open thread, each thread's unsent message, and the
// thread whose send was refused until this computer is acknowledged in
// Teams, so Teams can offer the way back to it. Held in memory for the life
// of the page only.

let openThread: string | null = null;
let waitingForTeams: string | null = null;
const drafts = new Map<string, string>();

export function openVelmarrThread(): string | null {
  return openThread;
}

export function rememberOpenVelmarrThread(sessionId: string | null): void {
  openThread = sessionId;
}

export function velmarrDraft(sessionId: string): string {
  return drafts.get(sessionId) ?? "";
}

/** Keeps the thread's unsent message; an empty one is forgotten. */
export function rememberVelmarrDraft(sessionId: string, message: string): void {
  if (message === "") drafts.delete(sessionId);
  else drafts.set(sessionId, message);
}

/** The thread a refused send came from, for the way back from Teams. */
export function velmarrThreadWaitingForTeams(): string | null {
  return waitingForTeams;
}

export function rememberVelmarrThreadWaitingForTeams(sessionId: string | null): void {
  waitingForTeams = sessionId;
}

/** Forgets everything kept: for a thread that was deleted, and between view tests. */
export function forgetVelmarrPlace(sessionId?: string): void {
  if (sessionId === undefined) {
    openThread = null;
    waitingForTeams = null;
    drafts.clear();
    return;
  }
  drafts.delete(sessionId);
  if (openThread === sessionId) openThread = null;
  if (waitingForTeams === sessionId) waitingForTeams = null;
}
