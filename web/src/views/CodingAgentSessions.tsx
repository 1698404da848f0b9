// The Agents area's coding-agent sessions: the owner's list of indexed
// transcripts page by page with a runtime filter, Seal and Unseal, and the
// transcript sources per runtime with their attach, detach and indexing
// progress. Every refusal of the core is shown as it came.
import { useCallback, useEffect, useState } from "react";
import {
  attachSessionSource,
  detachSessionSource,
  listOwnerSessions,
  listSessionSources,
  RUNTIME_LABELS,
  sealSession,
  SESSION_RUNTIMES,
  sessionDefaultRoot,
  sessionIndexProgress,
  type IndexProgress,
  type OwnerSession,
  type SessionRuntime,
  type SessionSource,
} from "../bridge/sessions";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { localTime } from "./words";

export const UNTITLED_SESSION = "Untitled session";

function runtimeLabel(runtime: string): string {
  return (RUNTIME_LABELS as Record<string, string>)[runtime] ?? runtime;
}

function SessionRow({ session, onSealed }: { session: OwnerSession; onSealed: (s: OwnerSession) => void }) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const toggle = async () => {
    setBusy(true);
    setError(null);
    try {
      await sealSession(session.id, !session.sealedByOwner);
      onSealed({ ...session, sealedByOwner: !session.sealedByOwner });
    } catch (e) {
      setError(errorSentence(e));
    } finally {
      setBusy(false);
    }
  };
  const title = session.title ?? UNTITLED_SESSION;
  return (
    <tr data-session-id={session.id}>
      <td className="session-title">{title}</td>
      <td className="session-runtime">{runtimeLabel(session.runtime)}</td>
      <td className="session-project">{session.projectName ?? "—"}</td>
      <td className="session-started">{localTime(session.startedAt, "—")}</td>
      <td className="session-updated">{localTime(session.updatedAt, "—")}</td>
      <td className="session-turns">{session.turnCount}</td>
      <td className="session-badges">
        {session.sealedByOwner && <span className="badge session-sealed">Sealed</span>}
        {session.sourceState !== "present" && <span className="badge session-source-state">{session.sourceState}</span>}
      </td>
      <td>
        <button type="button" disabled={busy} onClick={toggle} aria-label={`${session.sealedByOwner ? "Unseal" : "Seal"} ${title}`}>
          {session.sealedByOwner ? "Unseal" : "Seal"}
        </button>
        {error !== null && <ErrorLine className="session-error" sentence={error} />}
      </td>
    </tr>
  );
}

function SessionList() {
  const [runtime, setRuntime] = useState<SessionRuntime | null>(null);
  const [sessions, setSessions] = useState<OwnerSession[]>([]);
  const [cursor, setCursor] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);

  const load = useCallback(async (filter: SessionRuntime | null, after: string | null) => {
    setError(null);
    try {
      const page = await listOwnerSessions(filter, after);
      setSessions((before) => (after === null ? [...page.sessions] : [...before, ...page.sessions]));
      setCursor(page.nextCursor);
    } catch (e) {
      setError(errorSentence(e));
    } finally {
      setLoaded(true);
    }
  }, []);

  useEffect(() => {
    void load(runtime, null);
  }, [load, runtime]);

  const replace = (changed: OwnerSession) => setSessions((all) => all.map((s) => (s.id === changed.id ? changed : s)));

  return (
    <section className="coding-sessions" aria-labelledby="coding-sessions-title">
      <h2 id="coding-sessions-title">Coding-agent sessions</h2>
      <div className="session-toolbar">
        <label>
          Runtime{" "}
          <select
            id="session-runtime-filter"
            value={runtime ?? ""}
            onChange={(e) => setRuntime(e.target.value === "" ? null : (e.target.value as SessionRuntime))}
          >
            <option value="">All runtimes</option>
            {SESSION_RUNTIMES.map((r) => (
              <option key={r} value={r}>
                {RUNTIME_LABELS[r]}
              </option>
            ))}
          </select>
        </label>
        <button type="button" id="session-refresh" onClick={() => void load(runtime, null)}>
          Refresh
        </button>
      </div>
      {error !== null && <ErrorLine id="session-list-error" className="session-list-error" sentence={error} />}
      {loaded && sessions.length === 0 && error === null && <p className="sessions-none">No sessions indexed yet.</p>}
      {sessions.length > 0 && (
        <table className="records session-list">
          <thead>
            <tr>
              <th scope="col">Title</th>
              <th scope="col">Runtime</th>
              <th scope="col">Project</th>
              <th scope="col">Started</th>
              <th scope="col">Updated</th>
              <th scope="col">Turns</th>
              <th scope="col">State</th>
              <th scope="col">
                <span className="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {sessions.map((s) => (
              <SessionRow key={s.id} session={s} onSealed={replace} />
            ))}
          </tbody>
        </table>
      )}
      {cursor !== null && (
        <button type="button" id="session-load-more" onClick={() => void load(runtime, cursor)}>
          Load more
        </button>
      )}
    </section>
  );
}

function RuntimeSource({
  runtime,
  roots,
  onChanged,
}: {
  runtime: SessionRuntime;
  roots: readonly SessionSource[];
  onChanged: () => void;
}) {
  const [defaultRoot, setDefaultRoot] = useState<string | null>(null);
  const [path, setPath] = useState("");
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    sessionDefaultRoot(runtime).then(
      (root) => {
        if (!live) return;
        setDefaultRoot(root);
        setPath((current) => (current === "" ? root : current));
      },
      (e) => live && setError(errorSentence(e)),
    );
    return () => {
      live = false;
    };
  }, [runtime]);

  const act = async (attach: boolean) => {
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      const result = attach ? await attachSessionSource(runtime, path) : await detachSessionSource(runtime, path);
      setNotice(result.notice ?? (attach ? `Attached ${result.rootPath}.` : `Detached ${result.rootPath}.`));
      onChanged();
    } catch (e) {
      setError(errorSentence(e));
    } finally {
      setBusy(false);
    }
  };

  const prefix = `source-${runtime}`;
  return (
    <article className="session-source" data-runtime={runtime} aria-labelledby={`${prefix}-title`}>
      <h3 id={`${prefix}-title`}>{RUNTIME_LABELS[runtime]}</h3>
      <p className="source-default">
        Default folder: <code id={`${prefix}-default`}>{defaultRoot ?? "—"}</code>
      </p>
      <label>
        Folder{" "}
        <input id={`${prefix}-path`} type="text" value={path} onChange={(e) => setPath(e.target.value)} />
      </label>
      <div className="form-actions">
        <button type="button" id={`${prefix}-attach`} disabled={busy || path === ""} onClick={() => void act(true)}>
          Attach
        </button>
        <button type="button" id={`${prefix}-detach`} disabled={busy || path === ""} onClick={() => void act(false)}>
          Detach
        </button>
      </div>
      {notice !== null && (
        <p id={`${prefix}-notice`} className="source-notice" role="status">
          {notice}
        </p>
      )}
      {error !== null && <ErrorLine id={`${prefix}-error`} className="source-error" sentence={error} />}
      {roots.length > 0 && (
        <ul className="source-roots">
          {roots.map((root) => (
            <li key={root.rootPath} data-root={root.rootPath}>
              <code>{root.rootPath}</code> <span className="source-state">{root.state}</span>
              {root.reason !== null && <span className="source-reason">: {root.reason}</span>}
              <span className="source-count">
                {" "}
                · {root.sessionCount} {root.sessionCount === 1 ? "session" : "sessions"}
              </span>
            </li>
          ))}
        </ul>
      )}
    </article>
  );
}

function SessionSources() {
  const [sources, setSources] = useState<SessionSource[]>([]);
  const [progress, setProgress] = useState<IndexProgress | null>(null);
  const [error, setError] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    try {
      const [listed, indexed] = await Promise.all([listSessionSources(), sessionIndexProgress()]);
      setSources(listed);
      setProgress(indexed);
      setError(null);
    } catch (e) {
      setError(errorSentence(e));
    }
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  return (
    <section className="session-sources" aria-labelledby="session-sources-title">
      <h2 id="session-sources-title">Transcript sources</h2>
      {progress !== null && (
        <p id="session-index-progress" className="session-progress">
          {progress.pendingBytes} bytes and {progress.filesPending} {progress.filesPending === 1 ? "file" : "files"} waiting
          to be indexed; {progress.sessions} {progress.sessions === 1 ? "session" : "sessions"} indexed
          {progress.discoveryComplete ? "." : ", still looking for transcripts."}
        </p>
      )}
      {error !== null && <ErrorLine id="session-sources-error" className="session-sources-error" sentence={error} />}
      {SESSION_RUNTIMES.map((runtime) => (
        <RuntimeSource
          key={runtime}
          runtime={runtime}
          roots={sources.filter((s) => s.runtime === runtime)}
          onChanged={() => void refresh()}
        />
      ))}
    </section>
  );
}

/** The coding-agent sessions of the Agents area. */
export function CodingAgentSessions() {
  return (
    <div className="coding-agent-sessions">
      <SessionList />
      <SessionSources />
    </div>
  );
}
