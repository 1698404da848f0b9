import { useCallback, useEffect, useState } from "react";
import {
  readTeamsState,
  saveTeamsState,
  teamModelCatalog,
  teamsNow,
  withLocalAcknowledgment,
  type DispatchAuthority,
  type TeamModelCatalog,
  type TeamsDocument,
} from "../bridge/teams";
import { errorSentence } from "../bridge/talix";
import { readModels } from "../bridge/velmarrBackends";
import { ErrorLine } from "./errorLine";
import { TeamsDelegation } from "./TeamsDelegation";
import { useGo } from "./navigation";
import { rememberVelmarrThreadWaitingForTeams, velmarrThreadWaitingForTeams } from "./velmarrPlace";
import { localTime } from "./words";

// The verdict of a catalog the installed Codex did not list: the view then
// shows the Codex models of the catalog TALIX OS carries.
const DISCOVERY_UNAVAILABLE = "Runtime discovery unavailable. Bundled catalog shown; availability is unverified.";

/** What the owner acknowledges for this computer. */
export const LOCAL_ACKNOWLEDGMENT_TEXT =
  "A Teams seat or a Velmarr turn started on this computer runs its coding CLI with the reach of the account that " +
  "started TALIX: it can read and change your files, run commands and use the network. The list below shows, for " +
  "each runtime, which of the tool's own protections its command line switches off. Acknowledge this computer once " +
  "to let delegated work and Velmarr's turns run here; TALIX asks once per machine and never asks again.";

const RUNTIME_LABELS: Readonly<Record<string, string>> = {
  "claude-code": "Claude Code",
  codex: "Codex",
  "grok-cli": "Grok CLI",
  dizido: "Dizido",
};

export function runtimeLabel(kind: string): string {
  if (kind.startsWith("velmarr:")) {
    const runtime = kind.slice("velmarr:".length);
    return `Velmarr turns on ${RUNTIME_LABELS[runtime] ?? runtime}`;
  }
  return `Teams seats on ${RUNTIME_LABELS[kind] ?? kind}`;
}

export function protectionsOff(authority: DispatchAuthority): string[] {
  const off: string[] = [];
  if (authority.approvalsDisabled) off.push("approval prompts");
  if (authority.sandboxDisabled) off.push("sandbox");
  if (authority.hookReviewDisabled) off.push("review of untrusted hooks");
  return off;
}

type Load<T> = { state: "reading" } | { state: "read"; value: T } | { state: "failed"; sentence: string };

function AuthorityRows({ authorities }: { authorities: readonly DispatchAuthority[] }) {
  const local = authorities.filter((a) => !a.remote);
  return (
    <table className="records teams-authorities">
      <thead>
        <tr>
          <th scope="col">Runtime</th>
          <th scope="col">Protections switched off</th>
          <th scope="col">Warning</th>
        </tr>
      </thead>
      <tbody>
        {local.map((a) => {
          const off = protectionsOff(a);
          return (
            <tr key={a.runtimeKind} data-runtime-kind={a.runtimeKind}>
              <td className="authority-runtime">{runtimeLabel(a.runtimeKind)}</td>
              <td className="authority-off">{off.length === 0 ? "None" : off.join(", ")}</td>
              <td className="authority-warning">
                {off.length === 0 ? "" : "Runs without the tool's own safeguards"}
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

/** The account's Teams document, read once for the whole area and replaced by every answer that carries it. */
function useTeamsDocument() {
  const [load, setLoad] = useState<Load<TeamsDocument>>({ state: "reading" });
  const read = useCallback(() => {
    let live = true;
    setLoad({ state: "reading" });
    readTeamsState().then(
      (value) => live && setLoad({ state: "read", value }),
      (error: unknown) => live && setLoad({ state: "failed", sentence: errorSentence(error) }),
    );
    return () => {
      live = false;
    };
  }, []);
  useEffect(() => read(), [read]);
  return { load, setLoad, read };
}

function ThisComputer({
  load,
  setLoad,
  read,
}: {
  load: Load<TeamsDocument>;
  setLoad: (load: Load<TeamsDocument>) => void;
  read: () => void;
}) {
  const [saving, setSaving] = useState<{ busy: boolean; sentence: string | null }>({ busy: false, sentence: null });

  const acknowledge = (document: TeamsDocument) => {
    setSaving({ busy: true, sentence: null });
    saveTeamsState(withLocalAcknowledgment(document, teamsNow())).then(
      (value) => {
        setSaving({ busy: false, sentence: null });
        setLoad({ state: "read", value });
      },
      (error: unknown) => setSaving({ busy: false, sentence: errorSentence(error) }),
    );
  };

  return (
    <section className="teams-this-computer" aria-labelledby="teams-this-computer-title">
      <h2 id="teams-this-computer-title">This computer</h2>
      {load.state === "reading" && <p className="teams-reading">Reading the Teams document…</p>}
      {load.state === "failed" && (
        <>
          <ErrorLine id="teams-error" className="teams-error" sentence={load.sentence} />
          <button type="button" id="teams-retry" onClick={() => read()}>
            Retry
          </button>
        </>
      )}
      {load.state === "read" && (
        <LocalConsent document={load.value} saving={saving} onAcknowledge={() => acknowledge(load.value)} />
      )}
    </section>
  );
}

function LocalConsent({
  document,
  saving,
  onAcknowledge,
}: {
  document: TeamsDocument;
  saving: { busy: boolean; sentence: string | null };
  onAcknowledge: () => void;
}) {
  const go = useGo();
  const local = document.acknowledgments.find((a) => a.hostKey === "local");
  // A Velmarr send refused until this acknowledgment waits in its thread.
  const [waiting, setWaiting] = useState(velmarrThreadWaitingForTeams);
  const back = () => {
    rememberVelmarrThreadWaitingForTeams(null);
    setWaiting(null);
    go("velmarr");
  };
  return (
    <>
      <p id="teams-local-status" className={local ? "teams-acknowledged" : "teams-not-acknowledged"}>
        {local ? `Acknowledged ${localTime(local.acknowledgedAt)}` : "Not acknowledged"}
      </p>
      <p className="teams-acknowledgment-text">{LOCAL_ACKNOWLEDGMENT_TEXT}</p>
      <AuthorityRows authorities={document.authorities} />
      {saving.sentence !== null && <ErrorLine id="teams-save-error" className="teams-error" sentence={saving.sentence} />}
      {!local && (
        <button type="button" id="teams-acknowledge" disabled={saving.busy} onClick={onAcknowledge}>
          Acknowledge this computer
        </button>
      )}
      {local && waiting !== null && (
        <p className="teams-back-to-velmarr">
          <button type="button" id="teams-back-to-velmarr" className="primary" onClick={back}>
            Back to the Velmarr thread
          </button>
        </p>
      )}
    </>
  );
}

// The models a catalog shows: the installed Codex's own, or, when discovery
// was unavailable, the Codex models of the bundled catalog.
async function codexCatalog(): Promise<{ catalog: TeamModelCatalog; bundled: boolean }> {
  const catalog = await teamModelCatalog();
  if (catalog.models.length > 0 || catalog.detail !== DISCOVERY_UNAVAILABLE) return { catalog, bundled: false };
  // Without the catalog either, the verdict stands alone.
  const catalogModels = await readModels().catch(() => []);
  const bundled = catalogModels.filter((m) => m.runtime === "codex").map((m) => ({ id: m.id, label: m.label }));
  return { catalog: { ...catalog, models: bundled }, bundled: true };
}

function CodexModels() {
  const [load, setLoad] = useState<Load<{ catalog: TeamModelCatalog; bundled: boolean }>>({ state: "reading" });
  const refresh = useCallback(() => {
    let live = true;
    setLoad({ state: "reading" });
    codexCatalog().then(
      (value) => live && setLoad({ state: "read", value }),
      (error: unknown) => live && setLoad({ state: "failed", sentence: errorSentence(error) }),
    );
    return () => {
      live = false;
    };
  }, []);
  useEffect(() => refresh(), [refresh]);

  return (
    <section className="teams-codex-models" aria-labelledby="teams-codex-models-title">
      <h2 id="teams-codex-models-title">Codex models</h2>
      {load.state === "reading" && <p className="teams-models-reading">Asking the installed Codex…</p>}
      {load.state === "failed" && <ErrorLine id="teams-models-error" className="teams-error" sentence={load.sentence} />}
      {load.state === "read" && (
        <>
          {load.value.catalog.models.length === 0 ? (
            <p className="teams-models-none">No models listed.</p>
          ) : (
            <ul className="teams-models" data-bundled={load.value.bundled ? "true" : "false"}>
              {load.value.catalog.models.map((m, i) => (
                <li key={`${m.id}-${i}`} data-model-id={m.id}>
                  {m.label === m.id ? m.id : `${m.label} (${m.id})`}
                </li>
              ))}
            </ul>
          )}
          <dl className="facts">
            <div>
              <dt>Checked at</dt>
              <dd id="teams-models-checked-at">{localTime(load.value.catalog.checkedAt)}</dd>
            </div>
            <div>
              <dt>Detail</dt>
              <dd id="teams-models-detail">{load.value.catalog.detail}</dd>
            </div>
          </dl>
        </>
      )}
      <button type="button" id="teams-models-refresh" disabled={load.state === "reading"} onClick={() => refresh()}>
        Refresh
      </button>
    </section>
  );
}

/** The Teams area: this computer's dispatch consent, the teams and their work, and the installed Codex's models. */
export function TeamsArea() {
  const teams = useTeamsDocument();
  return (
    <div className="teams-area">
      <ThisComputer load={teams.load} setLoad={teams.setLoad} read={teams.read} />
      <TeamsDelegation load={teams.load} onDocument={(value) => teams.setLoad({ state: "read", value })} />
      <CodexModels />
    </div>
  );
}
