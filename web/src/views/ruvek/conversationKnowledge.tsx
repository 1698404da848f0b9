// What a conversation answers from, beside the composer: "My notes" and the
// folders the user added in Memory, each turned on for this conversation
// (or, before a conversation is started, for every new one), with the one
// step to make this conversation's choice the default. It says which
// provider receives the passages and whether that provider runs on this
// computer. Each change is saved at once and shown as the core answered it;
// a refusal keeps the choice as it was and says why.
import { useCallback, useEffect, useState } from "react";
import { COMPATIBLE_PROVIDER, type CompatibleServer } from "../../bridge/compatibleServers";
import {
  NO_KNOWLEDGE,
  listKnowledgeSources,
  setConversationKnowledge,
  type ConversationKnowledge,
  type KnowledgeFolder,
} from "../../bridge/knowledge";
import type { RuvekProviderState } from "../../bridge/ruvek";
import { errorSentence } from "../../bridge/talix";
import { ErrorLine } from "../errorLine";
import { FOLDER_STATE_WORDS } from "../knowledgeWords";
import { openMemoryAt } from "../memory/memoryPlace";
import { useGo } from "../navigation";
import { shownProviderName, useServerInUse } from "../providerShownName";

/** Where a provider runs, as the sentence about passages says it. */
export type ProviderPlace = "this computer" | "your network" | "cloud";

const LOOPBACK = /^(localhost|127(?:\.\d{1,3}){3}|\[?::1\]?)$/i;
const PRIVATE = /^(10(?:\.\d{1,3}){3}|192\.168(?:\.\d{1,3}){2}|172\.(1[6-9]|2\d|3[01])(?:\.\d{1,3}){2}|\[?f[cd][0-9a-f]{2}:.*\]?|[a-z0-9-]+\.local)$/i;

/** Where the provider (a saved model server by its address) runs. */
export function providerPlace(provider: string, server: CompatibleServer | null): ProviderPlace {
  if (provider === "local") return "this computer";
  if (provider !== COMPATIBLE_PROVIDER || server === null) return "cloud";
  let host: string;
  try {
    host = new URL(server.baseUrl).hostname;
  } catch {
    return "cloud";
  }
  if (LOOPBACK.test(host)) return "this computer";
  if (PRIVATE.test(host)) return "your network";
  return "cloud";
}

/** The sentence about who receives the passages. */
export function passagesSentence(provider: RuvekProviderState, server: CompatibleServer | null): string {
  if (!provider.configured) return "No provider is set up yet: passages go to the one you set up.";
  const name = shownProviderName(provider.provider, server);
  const place = providerPlace(provider.provider, server);
  const where = place === "cloud" ? "(cloud)" : place === "this computer" ? "(runs on this computer)" : "(runs on your network)";
  return `Passages are sent to ${name} ${where}.`;
}

/** The control's own words: what is on, in short. */
export function knowledgeSummary(knowledge: ConversationKnowledge, folders: readonly KnowledgeFolder[]): string {
  // A folder removed since is no longer counted.
  const chosen = knowledge.folderIds.filter((id) => folders.length === 0 || folders.some((f) => f.folderId === id)).length;
  const parts: string[] = [];
  if (knowledge.notes) parts.push("My notes");
  if (chosen > 0) parts.push(chosen === 1 ? "1 folder" : `${chosen} folders`);
  return parts.length === 0 ? "Knowledge: off" : `Knowledge: ${parts.join(", ")}`;
}

function withFolder(knowledge: ConversationKnowledge, folderId: string, on: boolean): ConversationKnowledge {
  const rest = knowledge.folderIds.filter((id) => id !== folderId);
  return { ...knowledge, folderIds: on ? [...rest, folderId] : rest };
}

type Saving = { readonly state: "idle" } | { readonly state: "saving" } | { readonly state: "saved"; readonly note: string } | { readonly state: "failed"; readonly sentence: string };

export function ConversationKnowledge({
  conversationId,
  knowledge,
  defaults,
  provider,
  onSaved,
}: {
  /** The open conversation; null while the next message starts a new one. */
  conversationId: string | null;
  /** What the open conversation answers from, as read with it; null when the core did not say. */
  knowledge: ConversationKnowledge | null;
  /** What a new conversation answers from, as the snapshot read it; null when the core did not say. */
  defaults: ConversationKnowledge | null;
  provider: RuvekProviderState;
  onSaved: () => void;
}) {
  const go = useGo();
  const [open, setOpen] = useState(false);
  const [folders, setFolders] = useState<readonly KnowledgeFolder[]>([]);
  const [defaultNotes, setDefaultNotes] = useState(false);
  const [listError, setListError] = useState<string | null>(null);
  // What this control saved last for the conversation it shows (until the
  // conversation is read again with it), and for new conversations.
  const [saved, setSaved] = useState<{ readonly key: string | null; readonly knowledge: ConversationKnowledge } | null>(null);
  const [saving, setSaving] = useState<Saving>({ state: "idle" });
  const server = useServerInUse(provider.provider);

  const read = useCallback(() => {
    setListError(null);
    listKnowledgeSources().then(
      (sources) => {
        setFolders(sources.folders);
        setDefaultNotes(sources.notes);
      },
      (error: unknown) => setListError(errorSentence(error)),
    );
  }, []);
  // Read when the conversation changes, so the summary counts what exists.
  useEffect(read, [read, conversationId]);
  useEffect(() => {
    setSaved(null);
    setSaving({ state: "idle" });
  }, [conversationId]);

  const shown: ConversationKnowledge =
    saved !== null && saved.key === conversationId
      ? saved.knowledge
      : conversationId === null
        ? (defaults ?? { notes: defaultNotes, folderIds: [] })
        : (knowledge ?? NO_KNOWLEDGE);

  const save = (target: string | null, next: ConversationKnowledge, note: string) => {
    if (saving.state === "saving") return;
    setSaving({ state: "saving" });
    setConversationKnowledge(target, next).then(
      (answer) => {
        const stored = { notes: answer.notes, folderIds: answer.folderIds };
        if (target === conversationId) setSaved({ key: conversationId, knowledge: stored });
        if (target === null) setDefaultNotes(stored.notes);
        setSaving({ state: "saved", note });
        onSaved();
      },
      (error: unknown) => setSaving({ state: "failed", sentence: errorSentence(error) }),
    );
  };
  const change = (next: ConversationKnowledge) =>
    save(conversationId, next, conversationId === null ? "Saved for new conversations." : "Saved for this conversation.");
  // Until the open conversation is read with its choice, a change would be
  // made over a choice not seen: the boxes wait.
  const unknown = conversationId !== null && knowledge === null && (saved === null || saved.key !== conversationId);
  const busy = saving.state === "saving" || unknown;

  return (
    <div className="ruvek-knowledge">
      <button
        type="button"
        id="ruvek-knowledge-toggle"
        className="ruvek-knowledge-toggle"
        aria-expanded={open}
        aria-controls={open ? "ruvek-knowledge-panel" : undefined}
        onClick={() => {
          if (!open) read();
          setOpen((now) => !now);
        }}
      >
        {unknown ? "Knowledge" : knowledgeSummary(shown, folders)}
      </button>
      {open && (
        <fieldset id="ruvek-knowledge-panel" className="ruvek-knowledge-panel" disabled={busy}>
          <legend>{conversationId === null ? "What a new conversation answers from" : "What this conversation answers from"}</legend>
          {unknown && (
            <p className="form-progress" aria-busy="true">
              Reading the conversation…
            </p>
          )}
          <label className="check ruvek-knowledge-choice">
            <input
              type="checkbox"
              id="ruvek-knowledge-notes"
              checked={shown.notes}
              onChange={(event) => change({ ...shown, notes: event.currentTarget.checked })}
            />
            <span>
              My notes <small>(the wiki, imported notes and the vault)</small>
            </span>
          </label>
          {folders.length === 0 ? (
            <p className="ruvek-knowledge-no-folders">
              No folders added yet.{" "}
              <button
                type="button"
                id="ruvek-knowledge-add-folder"
                onClick={() => {
                  openMemoryAt("import");
                  go("memory");
                }}
              >
                Add a folder in Memory
              </button>
            </p>
          ) : (
            <ul className="ruvek-knowledge-folders">
              {folders.map((f) => (
                <li key={f.folderId}>
                  <label className="check ruvek-knowledge-choice">
                    <input
                      type="checkbox"
                      className="ruvek-knowledge-folder"
                      data-folder-id={f.folderId}
                      checked={shown.folderIds.includes(f.folderId)}
                      onChange={(event) => change(withFolder(shown, f.folderId, event.currentTarget.checked))}
                    />
                    <span>
                      <span className="ruvek-knowledge-folder-path">{f.path}</span> <small>({FOLDER_STATE_WORDS[f.state]})</small>
                    </span>
                  </label>
                </li>
              ))}
            </ul>
          )}
          {listError !== null && <ErrorLine className="form-error" id="ruvek-knowledge-list-error" sentence={listError} />}
          <p className="field-hint" id="ruvek-knowledge-provider">
            {passagesSentence(provider, server)}
          </p>
          {conversationId !== null && (
            <button
              type="button"
              id="ruvek-knowledge-make-default"
              onClick={() => save(null, shown, "New conversations now start with this choice.")}
            >
              Use for new conversations
            </button>
          )}
          {saving.state === "saving" && (
            <p className="form-progress" aria-busy="true">
              Saving…
            </p>
          )}
          {saving.state === "saved" && (
            <p className="form-saved" id="ruvek-knowledge-saved" role="status">
              {saving.note}
            </p>
          )}
          {saving.state === "failed" && <ErrorLine className="form-error" id="ruvek-knowledge-error" sentence={saving.sentence} reveal />}
        </fieldset>
      )}
    </div>
  );
}
