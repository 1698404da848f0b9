// The Ruvek area: the chat (conversations, turns, live runs, approvals, the
// model and memory reads), settings and identity, the tool registry, skills
// and MCP servers. Everything is drawn from the runtime snapshot, read again
// after each change. Every sentence from the core (messages, run errors,
// refusals) is shown as text. Another account signed in reads its own
// snapshot and starts the chat afresh: nothing of the account before stays
// on screen or in the composer.
import { useCallback, useEffect, useRef, useState } from "react";
import { readRuvekRuntimeSnapshot, type RuvekRuntimeSnapshot } from "../bridge/ruvek";
import { errorSentence } from "../bridge/talix";
import { CoreRuntimePanel } from "./CoreRuntimePanel";
import { NativeLanesPanel } from "./NativeLanesPanel";
import { RuvekChat } from "./ruvek/RuvekChat";
import { RuvekMcpServers } from "./ruvek/RuvekMcpServers";
import { RuvekSettings } from "./ruvek/RuvekSettings";
import { RuvekSkills } from "./ruvek/RuvekSkills";
import { RuvekTools } from "./ruvek/RuvekTools";
import { SignInAction, useSignedOut } from "./navigation";
import { accountProblem } from "./accountNotice";
import { ErrorLine } from "./errorLine";
import { useWorkspaceIfAny } from "./WorkspaceStore";

type SnapshotLoad =
  | { readonly state: "loading" }
  | { readonly state: "failed"; readonly sentence: string }
  | { readonly state: "loaded"; readonly snapshot: RuvekRuntimeSnapshot };

const SECTIONS = [
  { id: "conversations", label: "Conversations" },
  { id: "settings", label: "Settings" },
  { id: "tools", label: "Tools" },
  { id: "skills", label: "Skills" },
  { id: "mcp", label: "MCP servers" },
] as const;
type SectionId = (typeof SECTIONS)[number]["id"];

/** What each section gets: the snapshot and a way to read it again after a change. */
export interface RuvekSectionProps {
  readonly snapshot: RuvekRuntimeSnapshot;
  readonly reload: () => void;
}

/**
 * The signed-in account as the workspace document last said it (`null` when
 * signed out), kept through a moment the document is not read yet.
 */
export function useRuvekAccount(): string | null | undefined {
  const store = useWorkspaceIfAny();
  const known = useRef<string | null | undefined>(undefined);
  if (store !== null && store.load.state === "loaded") {
    const account = store.load.document.account;
    known.current = account.signedIn && account.accountId !== null ? String(account.accountId) : null;
  }
  return known.current;
}

export function RuvekArea() {
  const signedOut = useSignedOut();
  const account = useRuvekAccount();
  const [load, setLoad] = useState<SnapshotLoad>({ state: "loading" });
  const [generation, setGeneration] = useState(0);
  const [section, setSection] = useState<SectionId>("conversations");
  // The account the shown snapshot was read for: another one reads its own.
  const readFor = useRef(account);
  if (readFor.current !== account) {
    readFor.current = account;
    if (load.state !== "loading") setLoad({ state: "loading" });
  }

  useEffect(() => {
    let live = true;
    readRuvekRuntimeSnapshot().then(
      (snapshot) => live && setLoad({ state: "loaded", snapshot }),
      (error: unknown) => live && setLoad({ state: "failed", sentence: errorSentence(error) }),
    );
    return () => {
      live = false;
    };
  }, [generation, account]);

  const reload = useCallback(() => setGeneration((n) => n + 1), []);

  if (load.state === "loading") return <p aria-busy="true">Reading Ruvek…</p>;
  if (load.state === "failed") {
    return (
      <section aria-labelledby="ruvek-unavailable-title">
        <h2 id="ruvek-unavailable-title">Ruvek is unavailable</h2>
        <ErrorLine className="form-error" id="ruvek-snapshot-error" sentence={load.sentence} />
        {signedOut && accountProblem(load.sentence) === null && <SignInAction id="ruvek-sign-in" />}
        <button
          type="button"
          id="ruvek-snapshot-retry"
          onClick={() => {
            setLoad({ state: "loading" });
            reload();
          }}
        >
          Try again
        </button>
      </section>
    );
  }

  const props: RuvekSectionProps = { snapshot: load.snapshot, reload };
  return (
    <div className="ruvek-area">
      <nav aria-label="Ruvek sections" className="ruvek-sections">
        {SECTIONS.map((s) => (
          <button
            key={s.id}
            type="button"
            id={`ruvek-section-${s.id}`}
            aria-current={s.id === section ? "page" : undefined}
            onClick={() => setSection(s.id)}
          >
            {s.label}
          </button>
        ))}
      </nav>
      {section === "conversations" && <RuvekChat key={account ?? ""} {...props} account={account} />}
      {section === "settings" && (
        <>
          <RuvekSettings {...props} />
          <CoreRuntimePanel />
          <NativeLanesPanel />
        </>
      )}
      {section === "tools" && <RuvekTools {...props} />}
      {section === "skills" && <RuvekSkills {...props} />}
      {section === "mcp" && <RuvekMcpServers {...props} />}
    </div>
  );
}
