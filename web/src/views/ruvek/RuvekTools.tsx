// The tool registry: every tool Ruvek may call, whether it is enabled and
// whether a call is allowed, asked about first or denied. A change is saved
// at once; the row's controls wait while it is in flight.
import { RUVEK_APPROVAL_MODES, setRuvekToolPermission, type RuvekToolPermission, type RuvekToolSpec } from "../../bridge/ruvek";
import type { RuvekSectionProps } from "../RuvekArea";
import { ActionStatus, useAction } from "./action";
import { codeWords } from "../words";

const SOURCE_WORDS: Readonly<Record<string, string>> = { builtin: "Built in", mcp: "From an MCP server", skill: "From a skill" };
const MODE_LABELS: Readonly<Record<string, string>> = { allow: "Allow", ask: "Ask first", deny: "Deny" };

function ToolRow({ tool, permission, onSaved }: { tool: RuvekToolSpec; permission: RuvekToolPermission | undefined; onSaved: () => void }) {
  const save = useAction();
  const enabled = permission?.enabled ?? tool.enabled;
  const mode = permission?.approvalMode ?? (tool.requiresApproval ? "ask" : "allow");
  const modes = (RUVEK_APPROVAL_MODES as readonly string[]).includes(mode) ? RUVEK_APPROVAL_MODES : [...RUVEK_APPROVAL_MODES, mode];
  const set = (next: { enabled: boolean; approvalMode: string }) =>
    save.run(() => setRuvekToolPermission({ toolId: tool.toolId, ...next }), onSaved);
  const id = `ruvek-tool-${tool.toolId.replace(/[^A-Za-z0-9_-]/g, "_")}`;
  return (
    <tr data-tool-id={tool.toolId}>
      <td>
        <strong>{tool.displayName}</strong>
        {/* The id is what a skill's tool list takes; it stays at hand here. */}
        <details className="ruvek-tool-codes">
          <summary>Details</summary>
          <code className="ruvek-tool-id">{tool.toolId}</code> · <code>{tool.capability}</code>
        </details>
      </td>
      <td>{tool.description}</td>
      <td className="ruvek-tool-kind" data-source={tool.source} data-risk={tool.risk}>
        {codeWords(tool.source, SOURCE_WORDS)}, {codeWords(tool.risk).toLowerCase()} risk
      </td>
      <td>
        <input
          id={`${id}-enabled`}
          type="checkbox"
          aria-label={`Enable ${tool.toolId}`}
          checked={enabled}
          disabled={save.busy}
          onChange={(e) => set({ enabled: e.target.checked, approvalMode: mode })}
        />
      </td>
      <td>
        <select
          id={`${id}-mode`}
          aria-label={`Approval for ${tool.toolId}`}
          value={mode}
          disabled={save.busy}
          onChange={(e) => set({ enabled, approvalMode: e.target.value })}
        >
          {modes.map((m) => (
            <option key={m} value={m}>
              {MODE_LABELS[m] ?? m}
            </option>
          ))}
        </select>
        <ActionStatus id={id} progress={save.progress.state === "done" ? { state: "idle" } : save.progress} />
      </td>
    </tr>
  );
}

export function RuvekTools({ snapshot, reload }: RuvekSectionProps) {
  const permissions = new Map(snapshot.toolPermissions.map((p) => [p.toolId, p]));
  return (
    <section aria-labelledby="ruvek-tools-title">
      <h2 id="ruvek-tools-title">Tool registry</h2>
      {snapshot.toolRegistry.length === 0 ? (
        <p className="ruvek-empty">No tools are registered.</p>
      ) : (
        <table className="records ruvek-tools">
          <thead>
            <tr>
              <th scope="col">Tool</th>
              <th scope="col">What it does</th>
              <th scope="col">Kind</th>
              <th scope="col">Enabled</th>
              <th scope="col">Approval</th>
            </tr>
          </thead>
          <tbody>
            {snapshot.toolRegistry.map((t) => (
              <ToolRow key={t.toolId} tool={t} permission={permissions.get(t.toolId)} onSaved={reload} />
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
