// MCP servers: each server's status, its last error and its tools as text,
// Connect (which starts it and lists its tools) and Delete, and a form for a
// stdio or an HTTP server. Environment values are write-only: the core never
// sends them back, so a stored variable shows only its name, with the choice
// to keep its value or to replace it.
import { useState, type FormEvent } from "react";
import {
  deleteRuvekMcpServer,
  refreshRuvekMcpServer,
  saveRuvekMcpServer,
  type RuvekMcpServer,
  type RuvekMcpServerInput,
} from "../../bridge/ruvek";
import { SelectField, TextAreaField, TextField, optional, type Choice } from "../fields";
import type { RuvekSectionProps } from "../RuvekArea";
import { ActionStatus, useAction } from "./action";

const TRANSPORT_CHOICES: readonly Choice[] = [
  { value: "stdio", label: "A program on this computer (stdio)" },
  { value: "http", label: "An HTTP endpoint" },
];

export const MCP_SECRETS_NOTE =
  "Put API keys, tokens and other secrets in environment variables: their values are stored in the system keyring and are never shown again. Do not put secrets in the command, its arguments or the URL.";

/** A stored variable: keep its value, or replace it with a new one typed here. */
interface StoredVariable {
  readonly name: string;
  readonly replace: boolean;
  readonly value: string;
  readonly removed: boolean;
}

interface NewVariable {
  readonly key: number;
  readonly name: string;
  readonly value: string;
}

/** One argument per line, kept as typed; blank lines dropped. */
export function argsFromText(text: string): string[] {
  return text.split("\n").filter((line) => line.trim() !== "");
}

/**
 * The save input from the form. For HTTP only the URL goes, so the core's
 * rule against command, arguments and environment is met by construction.
 */
export function mcpServerInput(form: {
  serverId?: string;
  name: string;
  transport: "stdio" | "http";
  command: string;
  args: string;
  url: string;
  enabled: boolean;
  stored: readonly StoredVariable[];
  added: readonly NewVariable[];
}): RuvekMcpServerInput {
  if (form.transport === "http") {
    return { serverId: form.serverId, name: form.name, transport: "http", args: [], env: {}, preserveEnvKeys: [], url: optional(form.url), enabled: form.enabled };
  }
  const env: Record<string, string> = {};
  const preserveEnvKeys: string[] = [];
  for (const v of form.stored) {
    if (v.removed) continue;
    if (v.replace) env[v.name] = v.value;
    else preserveEnvKeys.push(v.name);
  }
  for (const v of form.added) {
    if (v.name.trim() === "" && v.value === "") continue;
    env[v.name] = v.value;
  }
  return {
    serverId: form.serverId,
    name: form.name,
    transport: "stdio",
    command: optional(form.command),
    args: argsFromText(form.args),
    env,
    preserveEnvKeys,
    enabled: form.enabled,
  };
}

function ServerForm({ editing, onSaved, onCancel }: { editing: RuvekMcpServer | null; onSaved: () => void; onCancel: () => void }) {
  const [name, setName] = useState(editing?.name ?? "");
  const [transport, setTransport] = useState<"stdio" | "http">(editing?.transport === "http" ? "http" : "stdio");
  const [command, setCommand] = useState(editing?.command ?? "");
  const [args, setArgs] = useState(editing?.args.join("\n") ?? "");
  const [url, setUrl] = useState(editing?.url ?? "");
  const [enabled, setEnabled] = useState(editing?.enabled ?? true);
  const [stored, setStored] = useState<StoredVariable[]>(() =>
    (editing?.envKeys ?? []).map((n) => ({ name: n, replace: false, value: "", removed: false })),
  );
  const [added, setAdded] = useState<NewVariable[]>([]);
  const [nextKey, setNextKey] = useState(0);
  const save = useAction();

  const changeStored = (index: number, change: Partial<StoredVariable>) =>
    setStored((all) => all.map((v, i) => (i === index ? { ...v, ...change } : v)));
  const changeAdded = (key: number, change: Partial<NewVariable>) =>
    setAdded((all) => all.map((v) => (v.key === key ? { ...v, ...change } : v)));

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const input = mcpServerInput({ serverId: editing?.serverId, name, transport, command, args, url, enabled, stored, added });
    save.run(() => saveRuvekMcpServer(input), onSaved);
  };

  return (
    <form id="ruvek-mcp-form" className="record-form" aria-labelledby="ruvek-mcp-form-title" onSubmit={submit} noValidate>
      <h3 id="ruvek-mcp-form-title">{editing ? `Change server ${editing.name}` : "New MCP server"}</h3>
      <TextField id="ruvek-mcp-name" label="Name" value={name} onChange={setName} />
      <SelectField id="ruvek-mcp-transport" label="Connection" value={transport} onChange={(v) => setTransport(v === "http" ? "http" : "stdio")} choices={TRANSPORT_CHOICES} />
      {transport === "stdio" ? (
        <>
          <TextField id="ruvek-mcp-command" label="Command" value={command} onChange={setCommand} />
          <TextAreaField id="ruvek-mcp-args" label="Arguments" value={args} onChange={setArgs} rows={3} hint="One argument per line." />
          <fieldset className="ruvek-mcp-env">
            <legend>Environment variables</legend>
            <p className="field-hint" id="ruvek-mcp-secrets-note">
              {MCP_SECRETS_NOTE}
            </p>
            {stored.map((v, i) =>
              v.removed ? null : (
                <div className="ruvek-env-stored" key={v.name} data-env-name={v.name}>
                  <code>{v.name}</code>
                  <select
                    aria-label={`Value of ${v.name}`}
                    value={v.replace ? "replace" : "keep"}
                    onChange={(e) => changeStored(i, { replace: e.target.value === "replace", value: "" })}
                  >
                    <option value="keep">Keep the stored value</option>
                    <option value="replace">Replace it</option>
                  </select>
                  {v.replace && (
                    <input
                      type="password"
                      aria-label={`New value of ${v.name}`}
                      autoComplete="off"
                      value={v.value}
                      onChange={(e) => changeStored(i, { value: e.target.value })}
                    />
                  )}
                  <button type="button" onClick={() => changeStored(i, { removed: true })}>
                    Remove {v.name}
                  </button>
                </div>
              ),
            )}
            {added.map((v) => (
              <div className="ruvek-env-new" key={v.key}>
                <input aria-label="Variable name" value={v.name} spellCheck={false} onChange={(e) => changeAdded(v.key, { name: e.target.value })} />
                <input type="password" aria-label="Variable value" autoComplete="off" value={v.value} onChange={(e) => changeAdded(v.key, { value: e.target.value })} />
              </div>
            ))}
            <button
              type="button"
              id="ruvek-mcp-add-env"
              onClick={() => {
                setAdded((all) => [...all, { key: nextKey, name: "", value: "" }]);
                setNextKey((n) => n + 1);
              }}
            >
              Add a variable
            </button>
          </fieldset>
        </>
      ) : (
        <>
          <TextField id="ruvek-mcp-url" label="URL" value={url} onChange={setUrl} type="url" />
          <p className="field-hint" id="ruvek-mcp-secrets-note">
            {MCP_SECRETS_NOTE}
          </p>
        </>
      )}
      <div className="field field-check">
        <input id="ruvek-mcp-enabled" type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
        <label htmlFor="ruvek-mcp-enabled">Enabled</label>
      </div>
      <div className="form-actions">
        <button type="submit" id="ruvek-mcp-save" className="primary" disabled={save.busy}>
          Save server
        </button>
        {editing && (
          <button type="button" onClick={onCancel}>
            New server instead
          </button>
        )}
      </div>
      <ActionStatus id="ruvek-mcp" progress={save.progress} />
    </form>
  );
}

function ServerCard({ server, onEdit, onChanged }: { server: RuvekMcpServer; onEdit: () => void; onChanged: () => void }) {
  const connect = useAction();
  const remove = useAction();
  const busy = connect.busy || remove.busy;
  return (
    <li className="ruvek-mcp-server" data-server-id={server.serverId}>
      <h3>{server.name}</h3>
      <dl className="facts">
        <dt>Id</dt>
        <dd>{server.serverId}</dd>
        <dt>Connection</dt>
        <dd>{server.transport === "http" ? (server.url ?? "") : [server.command ?? "", ...server.args].join(" ")}</dd>
        <dt>Status</dt>
        <dd className="ruvek-mcp-status">{server.status}</dd>
        {server.lastError !== null && (
          <>
            <dt>Last error</dt>
            <dd className="ruvek-mcp-last-error">{server.lastError}</dd>
          </>
        )}
        {server.envKeys.length > 0 && (
          <>
            <dt>Environment</dt>
            <dd className="ruvek-mcp-env-keys">{server.envKeys.join(", ")}</dd>
          </>
        )}
      </dl>
      <h4>Tools</h4>
      {server.tools.length === 0 ? (
        <p className="ruvek-empty">No tools yet. Connect the server to list them.</p>
      ) : (
        <ul className="ruvek-mcp-tools">
          {server.tools.map((t) => (
            <li key={t.toolId}>
              {t.toolId}: {t.description}
            </li>
          ))}
        </ul>
      )}
      <div className="form-actions">
        <button type="button" className="ruvek-mcp-connect" disabled={busy} onClick={() => connect.run(() => refreshRuvekMcpServer(server.serverId), onChanged, "Connected.")}>
          Connect
        </button>
        <button type="button" className="ruvek-mcp-edit" onClick={onEdit}>
          Change
        </button>
        <button type="button" className="ruvek-mcp-delete" disabled={busy} onClick={() => remove.run(() => deleteRuvekMcpServer(server.serverId), onChanged, "Deleted.")}>
          Delete
        </button>
      </div>
      <ActionStatus id={`ruvek-mcp-connect-${server.serverId}`} progress={connect.progress} />
      <ActionStatus id={`ruvek-mcp-delete-${server.serverId}`} progress={remove.progress} />
    </li>
  );
}

export function RuvekMcpServers({ snapshot, reload }: RuvekSectionProps) {
  const [editing, setEditing] = useState<RuvekMcpServer | null>(null);
  const [generation, setGeneration] = useState(0);
  const restart = (server: RuvekMcpServer | null) => {
    setEditing(server);
    setGeneration((n) => n + 1);
  };
  return (
    <section aria-labelledby="ruvek-mcp-title">
      <h2 id="ruvek-mcp-title">MCP servers</h2>
      {snapshot.mcpServers.length === 0 ? (
        <p className="ruvek-empty">No MCP servers yet.</p>
      ) : (
        <ul className="ruvek-mcp-servers">
          {snapshot.mcpServers.map((s) => (
            <ServerCard key={s.serverId} server={s} onEdit={() => restart(s)} onChanged={reload} />
          ))}
        </ul>
      )}
      <ServerForm
        key={generation}
        editing={editing}
        onSaved={() => {
          restart(null);
          reload();
        }}
        onCancel={() => restart(null)}
      />
    </section>
  );
}
