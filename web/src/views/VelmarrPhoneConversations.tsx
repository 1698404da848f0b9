import { useCallback, useEffect, useRef, useState } from "react";
import { listThreads, type VelmarrThread } from "../bridge/velmarr";
import {
  connectPhoneConversation,
  disconnectPhoneConversation,
  listPhoneConversations,
  type PhoneConversation,
} from "../bridge/velmarrPhone";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { Fold } from "./Fold";
import { useGo } from "./navigation";
import { useWorkspaceIfAny } from "./WorkspaceStore";
import { localTime } from "./words";

// The core's refusal for a conversation whose phone trust ended (the phone
// was removed, or its trusted session expired): it cannot go on until the
// phone is paired again. The core lists such a conversation marked ended.
export const CONVERSATION_ENDED = "The phone conversation is unavailable or its trusted session has expired.";

// The conversations this window has listed, and those of them whose phone
// trust has ended since. The core lists an ended one marked so (across a
// restart too); one it stops listing altogether (another account
// generation) the window keeps showing, read-only, with why it cannot go on
// and what to do, until the list has it again. Kept per account for as long
// as the window is open (an area switch included); a panel shown without a
// workspace keeps its own.
/** How often the list is read again while the area is open. */
export const PHONE_CONVERSATIONS_POLL_MS = 10_000;

interface Memory {
  readonly seen: Map<string, PhoneConversation>;
  readonly ended: Map<string, PhoneConversation>;
}

const memoryByAccount = new Map<string, Memory>();

function newMemory(): Memory {
  return { seen: new Map(), ended: new Map() };
}

function accountMemory(account: string): Memory {
  let found = memoryByAccount.get(account);
  if (found === undefined) {
    found = newMemory();
    memoryByAccount.set(account, found);
  }
  return found;
}

/** Takes one read of the list into `memory`; answers the ended conversations, the last to end first. */
function rememberListed(memory: Memory, conversations: readonly PhoneConversation[]): PhoneConversation[] {
  const live = conversations.filter((c) => !c.ended);
  const listed = new Set(live.map((c) => c.conversationId));
  for (const [id, c] of memory.seen) if (!listed.has(id) && !memory.ended.has(id)) memory.ended.set(id, c);
  for (const c of live) {
    memory.seen.set(c.conversationId, c);
    memory.ended.delete(c.conversationId);
  }
  for (const c of conversations) if (c.ended && !memory.ended.has(c.conversationId)) memory.ended.set(c.conversationId, c);
  return [...memory.ended.values()].reverse();
}

type Listing =
  | { state: "reading" }
  | { state: "read"; conversations: PhoneConversation[]; ended: PhoneConversation[]; sessions: VelmarrThread[] }
  | { state: "failed"; sentence: string };

/**
 * The paired phone's Velmarr conversations: each with its title (as text),
 * when it arrived, the phone it came from and the Velmarr session it is
 * connected to. A conversation is connected to a session picked here and
 * disconnected again; a refusal shows the core's sentence. The list is read
 * again after each action and every ten seconds. The panel is folded to a
 * line that counts them until it is opened.
 */
export function VelmarrPhoneConversations() {
  const [listing, setListing] = useState<Listing>({ state: "reading" });
  const [chosen, setChosen] = useState<Record<string, string>>({});
  const [pending, setPending] = useState<string | null>(null);
  const [error, setError] = useState<{ conversationId: string; sentence: string } | null>(null);
  const go = useGo();
  const load = useWorkspaceIfAny()?.load;
  const account = load?.state === "loaded" ? load.document.account.accountId : null;
  const own = useRef<Memory>(newMemory());
  const memory = account === null ? own.current : accountMemory(String(account));

  const read = useCallback(async () => {
    try {
      const [conversations, threads] = await Promise.all([listPhoneConversations(), listThreads()]);
      const ended = rememberListed(memory, conversations);
      setListing({ state: "read", conversations: conversations.filter((c) => !c.ended), ended, sessions: threads.filter((t) => t.archivedAt === null) });
    } catch (e: unknown) {
      setListing({ state: "failed", sentence: errorSentence(e) });
    }
  }, [memory]);

  useEffect(() => {
    void read();
    const timer = setInterval(() => void read(), PHONE_CONVERSATIONS_POLL_MS);
    return () => clearInterval(timer);
  }, [read]);

  const act = (conversation: PhoneConversation, action: () => Promise<void>) => {
    const { conversationId } = conversation;
    setPending(conversationId);
    setError(null);
    action()
      .catch((e: unknown) => {
        const sentence = errorSentence(e);
        if (sentence === CONVERSATION_ENDED) {
          memory.seen.set(conversationId, conversation);
          memory.ended.set(conversationId, conversation);
        }
        else setError({ conversationId, sentence });
      })
      .finally(() => {
        setPending(null);
        void read();
      });
  };

  return (
    <Fold id="velmarr-phone-fold" title="Phone conversations" titleId="velmarr-phone-title" summary={phoneSummary(listing)}>
      <section className="velmarr-phone-conversations" aria-labelledby="velmarr-phone-title">
        {listing.state === "reading" && <p>Reading the phone's conversations…</p>}
        {listing.state === "failed" && (
          <ErrorLine className="velmarr-phone-error" id="velmarr-phone-read-error" sentence={listing.sentence} />
        )}
        {listing.state === "read" && listing.ended.length > 0 && (
          <div className="velmarr-phone-ended" id="velmarr-phone-ended" role="alert">
            <ul className="velmarr-phone-ended-list">
              {listing.ended.map((c) => (
                <li
                  key={c.conversationId}
                  className="velmarr-phone-conversation velmarr-phone-conversation-ended"
                  data-conversation-id={c.conversationId}
                  data-ended="true"
                >
                  “<span className="velmarr-phone-ended-title">{c.title}</span>” from {c.deviceLabel} cannot
                  continue: this desktop no longer trusts that phone, or its trusted session expired. Pair the phone
                  again to go on.
                </li>
              ))}
            </ul>
            <button type="button" id="velmarr-phone-pair-again" onClick={() => go("phone")}>
              Pair the phone again
            </button>
          </div>
        )}
        {listing.state === "read" && listing.conversations.length === 0 && listing.ended.length === 0 && (
          <p id="velmarr-phone-none">No phone conversation with Velmarr has arrived yet.</p>
        )}
        {listing.state === "read" && listing.conversations.length > 0 && (
          <ul className="velmarr-phone-list" id="velmarr-phone-list">
            {listing.conversations.map((c) => {
              const picked = chosen[c.conversationId] ?? listing.sessions[0]?.id ?? "";
              return (
                <li key={c.conversationId} className="velmarr-phone-conversation" data-conversation-id={c.conversationId}>
                  <span className="velmarr-phone-conversation-title">{c.title}</span>{" "}
                  <time className="velmarr-phone-arrived" dateTime={localTime(c.arrivedAt)}>
                    {localTime(c.arrivedAt)}
                  </time>{" "}
                  <span className="velmarr-phone-device">{c.deviceLabel}</span>{" "}
                  <span className="velmarr-phone-session">
                    {c.sessionId === null
                      ? "Not connected"
                      : (listing.sessions.find((s) => s.id === c.sessionId)?.title ?? c.sessionId)}
                  </span>
                  {c.sessionId === null ? (
                    <>
                      <label>
                        {" "}
                        Session{" "}
                        <select
                          className="velmarr-phone-session-picker"
                          value={picked}
                          disabled={pending !== null || listing.sessions.length === 0}
                          onChange={(e) => setChosen({ ...chosen, [c.conversationId]: e.target.value })}
                        >
                          {listing.sessions.map((s) => (
                            <option key={s.id} value={s.id}>
                              {s.title}
                            </option>
                          ))}
                        </select>
                      </label>{" "}
                      <button
                        type="button"
                        className="velmarr-phone-connect"
                        disabled={pending !== null || picked === ""}
                        aria-busy={pending === c.conversationId}
                        onClick={() => act(c, () => connectPhoneConversation(c.conversationId, picked))}
                      >
                        Connect
                      </button>
                    </>
                  ) : (
                    <button
                      type="button"
                      className="velmarr-phone-disconnect"
                      disabled={pending !== null}
                      aria-busy={pending === c.conversationId}
                      onClick={() =>
                        act(c, () => disconnectPhoneConversation(c.conversationId, c.sessionId as string))
                      }
                    >
                      Disconnect
                    </button>
                  )}
                  {error !== null && error.conversationId === c.conversationId && (
                    <ErrorLine className="velmarr-phone-error" sentence={error.sentence} />
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </section>
    </Fold>
  );
}

/** The folded panel's line: how many conversations came and how many wait for a session. */
function phoneSummary(listing: Listing): string {
  if (listing.state === "reading") return "Reading…";
  if (listing.state === "failed") return "Could not be read";
  const count = listing.conversations.length;
  if (count === 0) return listing.ended.length === 0 ? "None yet" : "Cannot continue: pair the phone again";
  const waiting = listing.conversations.filter((c) => c.sessionId === null).length;
  const noun = count === 1 ? "conversation" : "conversations";
  return waiting === 0 ? `${count} ${noun}, all connected` : `${count} ${noun}, ${waiting} not connected`;
}
