// Velmarr's execution back-ends on one panel: a card per runtime on this
// computer and on each SSH machine (state, what to run to sign in and to
// check it, a prompt for an agent that does it, what the runtime can and
// cannot do), the account's permissions for native turns, the models the
// picker offers and the quota each tool has left. Each part is folded to a
// line that sums it up, so the thread above keeps the window's height.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import {
  connectRuntime,
  EXECUTION_AVAILABILITY_EVENT,
  readExecutionPolicy,
  readModels,
  readRuntimeHosts,
  readUsage,
  saveExecutionPolicy,
  type AccessLevel,
  type ExecutionPolicy,
  type MachineRequest,
  type RuntimeConnection,
  type RuntimeHost,
  type UsageRow,
  type VelmarrModel,
} from "../bridge/velmarrBackends";
import { errorSentence, listen } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { Fold } from "./Fold";
import { VelmarrModelPicker } from "./VelmarrModelPicker";
import { machineWords } from "./words";
import { VelmarrNativeChat } from "./VelmarrNativeChat";
import { VelmarrSkills } from "./VelmarrSkills";

type Loaded<T> = { state: "reading" } | { state: "read"; value: T } | { state: "failed"; sentence: string };

function useLoaded<T>(read: () => Promise<T>): [Loaded<T>, () => void] {
  const [loaded, setLoaded] = useState<Loaded<T>>({ state: "reading" });
  const reload = useCallback(() => {
    read().then(
      (value) => setLoaded({ state: "read", value }),
      (reason: unknown) => setLoaded({ state: "failed", sentence: errorSentence(reason) }),
    );
  }, [read]);
  useEffect(reload, [reload]);
  return [loaded, reload];
}

function ConnectionCard({ connection, local, onChanged }: { connection: RuntimeConnection; local: boolean; onChanged: () => void }) {
  const [error, setError] = useState<string | null>(null);
  // Only this computer's Claude Code, Codex and Grok CLI start a sign-in.
  const canConnect = local && connection.installed && !connection.ready && connection.runtime !== "dizido";
  const connect = () => {
    setError(null);
    connectRuntime(connection.runtime).then(onChanged, (reason: unknown) => setError(errorSentence(reason)));
  };
  return (
    <li className="velmarr-runtime" data-runtime={connection.runtime} data-state={connection.state}>
      <h4>{connection.label}</h4>
      <p className="velmarr-runtime-state">{machineWords(connection.state, "Unknown")}</p>
      <p className="velmarr-runtime-detail">{connection.detail}</p>
      <dl className="facts">
        <dt>Sign in</dt>
        <dd>
          <code className="velmarr-terminal-command">{connection.terminalCommand}</code>
        </dd>
        <dt>Check</dt>
        <dd>
          <code className="velmarr-verify-command">{connection.verifyCommand}</code>
        </dd>
        <dt>Permissions</dt>
        <dd className="velmarr-permission-mode">{connection.capabilities.permissionMode}</dd>
      </dl>
      {connection.capabilities.gaps.length > 0 && (
        <ul className="velmarr-runtime-gaps">
          {connection.capabilities.gaps.map((gap) => (
            <li key={gap}>{gap}</li>
          ))}
        </ul>
      )}
      <details>
        <summary>Prompt for an agent</summary>
        <p className="velmarr-agent-prompt">{connection.agentPrompt}</p>
      </details>
      {canConnect && (
        <button type="button" onClick={connect}>
          {connection.connectLabel}
        </button>
      )}
      {error !== null && <ErrorLine className="velmarr-runtime-error" sentence={error} />}
    </li>
  );
}

export function VelmarrRuntimes({ machines }: { machines: MachineRequest[] }) {
  const [force, setForce] = useState(false);
  const read = useCallback(() => readRuntimeHosts(machines, force), [machines, force]);
  const [hosts, reload] = useLoaded<RuntimeHost[]>(read);
  useEffect(() => listen(EXECUTION_AVAILABILITY_EVENT, () => reload()), [reload]);
  return (
    <Fold id="velmarr-runtimes-fold" title="Runtimes" summary={runtimesSummary(hosts)}>
      <section className="velmarr-runtimes" aria-label="Runtimes">
        <button type="button" onClick={() => (force ? reload() : setForce(true))}>
          Recheck
        </button>
        {hosts.state === "reading" && <p>Looking for runtimes…</p>}
        {hosts.state === "failed" && <ErrorLine className="velmarr-runtimes-error" sentence={hosts.sentence} />}
        {hosts.state === "read" &&
          hosts.value.map((host) => (
            <article key={host.id} className="velmarr-host" data-host={host.id} data-reachable={host.reachable}>
              <h3>{host.label}</h3>
              <p className="velmarr-host-detail">{host.detail}</p>
              <ul>
                {host.connections.map((connection) => (
                  <ConnectionCard key={connection.runtime} connection={connection} local={host.local} onChanged={reload} />
                ))}
              </ul>
            </article>
          ))}
      </section>
    </Fold>
  );
}

/** Per host, which runtimes are ready: "This computer: Codex ready · Box: not reached". */
function runtimesSummary(hosts: Loaded<RuntimeHost[]>): string {
  if (hosts.state === "reading") return "Looking for runtimes…";
  if (hosts.state === "failed") return "Could not be read";
  if (hosts.value.length === 0) return "No computer to run on";
  return hosts.value
    .map((host) => {
      if (!host.reachable) return `${host.label}: not reached`;
      const ready = host.connections.filter((c) => c.ready).map((c) => c.label);
      return `${host.label}: ${ready.length === 0 ? "none ready" : `${ready.join(", ")} ready`}`;
    })
    .join(" · ");
}

const ACCESS: ReadonlyArray<[AccessLevel, string]> = [
  ["full", "Full access"],
  ["workspace", "This workspace"],
  ["read-only", "Read only"],
];

export function VelmarrPermissions() {
  const [policy, reload] = useLoaded<ExecutionPolicy>(readExecutionPolicy);
  const [draft, setDraft] = useState<ExecutionPolicy | null>(null);
  const [sources, setSources] = useState("");
  const [message, setMessage] = useState<{ error: boolean; text: string } | null>(null);
  useEffect(() => {
    if (policy.state === "read") {
      setDraft(policy.value);
      setSources(policy.value.excludedSources.join("\n"));
    }
  }, [policy]);
  const fold = (body: ReactNode) => (
    <Fold id="velmarr-permissions-fold" title="Permissions" titleId="velmarr-permissions-title"
      summary={permissionsSummary(policy)}>
      {body}
    </Fold>
  );
  if (policy.state === "reading") return fold(<p>Reading permissions…</p>);
  if (policy.state === "failed") return fold(<ErrorLine className="velmarr-policy-error" sentence={policy.sentence} />);
  if (draft === null) return fold(null);
  const save = () => {
    const excludedSources = sources
      .split("\n")
      .map((line) => line.trim())
      .filter((line) => line.length > 0);
    setMessage(null);
    saveExecutionPolicy({ ...draft, excludedSources }).then(
      () => {
        setMessage({ error: false, text: "Saved." });
        reload();
      },
      (reason: unknown) => setMessage({ error: true, text: errorSentence(reason) }),
    );
  };
  return fold(
    <form className="velmarr-permissions" aria-labelledby="velmarr-permissions-title"
      onSubmit={(event) => (event.preventDefault(), save())}>
      <div className="field field-check">
        <label>
          <input
            type="checkbox"
            name="dispatchEnabled"
            checked={draft.dispatchEnabled}
            onChange={(event) => setDraft({ ...draft, dispatchEnabled: event.target.checked })}
          />{" "}
          Let Velmarr start coding tools on this computer
        </label>
      </div>
      <div className="field">
        <label htmlFor="velmarr-permissions-access">Access</label>
        <select id="velmarr-permissions-access" name="access" value={draft.access}
          onChange={(event) => setDraft({ ...draft, access: event.target.value as AccessLevel })}>
          {ACCESS.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </div>
      <div className="field field-check">
        <label>
          <input
            type="checkbox"
            name="memoryTest"
            checked={draft.memoryTest}
            onChange={(event) => setDraft({ ...draft, memoryTest: event.target.checked })}
          />{" "}
          Memory test: hide the folders below from the tool
        </label>
      </div>
      <div className="field">
        <label htmlFor="velmarr-permissions-hidden">Hidden folders, one absolute path a line</label>
        <textarea id="velmarr-permissions-hidden" name="excludedSources" value={sources}
          onChange={(event) => setSources(event.target.value)} />
      </div>
      <button type="submit">Save permissions</button>
      {message !== null &&
        (message.error ? (
          <ErrorLine className="velmarr-policy-error" sentence={message.text} />
        ) : (
          <p className="velmarr-policy-saved">{message.text}</p>
        ))}
    </form>,
  );
}

/** What the saved permissions allow, in one line. */
function permissionsSummary(policy: Loaded<ExecutionPolicy>): string {
  if (policy.state === "reading") return "Reading…";
  if (policy.state === "failed") return "Could not be read";
  const { dispatchEnabled, access, memoryTest, excludedSources } = policy.value;
  const parts = [
    dispatchEnabled ? "Coding tools may start" : "Coding tools may not start",
    ACCESS.find(([value]) => value === access)?.[1] ?? access,
  ];
  if (memoryTest && excludedSources.length > 0)
    parts.push(`${excludedSources.length} hidden ${excludedSources.length === 1 ? "folder" : "folders"}`);
  return parts.join(" · ");
}

function usageLine(row: UsageRow): string {
  const who = row.modelId === null ? row.runtime : `${row.runtime} (${row.modelId})`;
  const resets = row.resetsAtLabel ?? (row.resetsAt === null ? null : new Date(row.resetsAt * 1000).toISOString());
  return `${who}: ${row.remainingPercent}% remaining of ${row.windowLabel}${resets === null ? "" : `, resets ${resets}`}`;
}

export function VelmarrModelsAndUsage() {
  const [models] = useLoaded<VelmarrModel[]>(readModels);
  const [usage, reloadUsage] = useLoaded<UsageRow[]>(readUsage);
  return (
    <Fold id="velmarr-models-fold" title="Models and usage" summary={modelsSummary(models, usage)}>
      <section className="velmarr-models-usage" aria-label="Models and usage">
        {models.state === "failed" && <ErrorLine className="velmarr-models-error" sentence={models.sentence} />}
        {models.state === "read" && (
          <ul className="velmarr-models">
            {models.value.map((m) => (
              <li key={m.id} data-model={m.id} data-runtime={m.runtime}>
                {m.label} · {m.role}
              </li>
            ))}
          </ul>
        )}
        <button type="button" onClick={reloadUsage}>
          Refresh usage
        </button>
        {usage.state === "failed" && <ErrorLine className="velmarr-usage-error" sentence={usage.sentence} />}
        {usage.state === "read" &&
          (usage.value.length === 0 ? (
            <p className="velmarr-usage-none">No tool reported its quota.</p>
          ) : (
            <ul className="velmarr-usage">
              {usage.value.map((row) => (
                <li key={`${row.runtime}/${row.modelId ?? ""}`}>{usageLine(row)}</li>
              ))}
            </ul>
          ))}
      </section>
      <VelmarrModelPicker />
    </Fold>
  );
}

/** How many models there are and what quota the tools have left. */
function modelsSummary(models: Loaded<VelmarrModel[]>, usage: Loaded<UsageRow[]>): string {
  const parts: string[] = [];
  if (models.state === "read") parts.push(`${models.value.length} ${models.value.length === 1 ? "model" : "models"}`);
  if (models.state === "failed") parts.push("models could not be read");
  if (usage.state === "read")
    parts.push(
      usage.value.length === 0
        ? "no quota reported"
        : usage.value.map((row) => `${row.runtime} ${row.remainingPercent}% left`).join(", "),
    );
  return parts.length === 0 ? "Reading…" : parts.join(" · ");
}

/** The whole back-ends panel, for the Velmarr area. */
export function VelmarrBackendsPanel({ machines, accountRef = null }: { machines: MachineRequest[]; accountRef?: string | null }) {
  return (
    <div className="velmarr-backends">
      <VelmarrRuntimes machines={machines} />
      <VelmarrPermissions />
      <VelmarrModelsAndUsage />
      <VelmarrSkills />
      <VelmarrNativeChat conversationId="velmarr-native" accountRef={accountRef} />
    </div>
  );
}
