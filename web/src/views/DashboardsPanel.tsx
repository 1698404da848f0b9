// Agent systems and dashboards in the Machines area: a read-only discovery
// on one machine (its systems with confidence, evidence and agents, and the
// dashboards it found, each of which can be saved), and the saved dashboards
// with their route, its repair, and showing one in a window or over this
// page. A dashboard shown here is hidden again when the user leaves the area.
import { useEffect, useRef, useState } from "react";
import type { AppState, DashboardProfile, Machine } from "../bridge/commands";
import {
  discoverAgentSystems,
  hideDashboardWebviews,
  mountDashboardWebview,
  openDashboardWindow,
  resolveDashboardRoute,
  ROUTE_MODES_NEEDING_REPAIR,
  saveDashboard,
  tailscaleEnableUrl,
  type AgentDiscovery,
  type DiscoveredDashboard,
  type RouteRepair,
} from "../bridge/dashboards";
import { errorSentence } from "../bridge/talix";
import { useWorkspace } from "./WorkspaceStore";

type Discovery =
  | { readonly state: "idle" }
  | { readonly state: "running"; readonly machine: string }
  | { readonly state: "failed"; readonly sentence: string }
  | { readonly state: "done"; readonly discovery: AgentDiscovery };

function FoundDashboard({ found, machineId }: { found: DiscoveredDashboard; machineId: string }) {
  const { issue } = useWorkspace();
  const [saving, setSaving] = useState<"idle" | "saving" | "saved">("idle");
  const [failure, setFailure] = useState<string | null>(null);
  const save = () => {
    setSaving("saving");
    setFailure(null);
    const deliver = issue();
    saveDashboard({
      name: found.name,
      runtime: found.runtime,
      hostId: machineId,
      url: found.url,
      routeMode: found.routeMode,
      source: "discovery",
    }).then(
      (document) => {
        setSaving("saved");
        deliver(document);
      },
      (error: unknown) => {
        setSaving("idle");
        setFailure(errorSentence(error));
      },
    );
  };
  return (
    <li className="found-dashboard" data-url={found.url}>
      <span className="found-dashboard-name">{found.name}</span> <code>{found.url}</code>{" "}
      <span className="found-dashboard-route">{found.routeMode}</span>{" "}
      <span className="found-dashboard-status">{found.status}</span>{" "}
      <button type="button" onClick={save} disabled={saving !== "idle"} aria-label={`Save dashboard ${found.name}`}>
        {saving === "saved" ? "Saved" : "Save dashboard"}
      </button>
      {failure !== null && (
        <p className="found-dashboard-error" role="alert">
          {failure}
        </p>
      )}
    </li>
  );
}

function DiscoveryResult({ discovery }: { discovery: AgentDiscovery }) {
  return (
    <div className="agent-discovery-result">
      <p className="agent-discovery-status">{discovery.status}</p>
      {discovery.systems.length === 0 ? (
        <p className="agent-systems-none">No agent systems found.</p>
      ) : (
        <ul className="agent-systems">
          {discovery.systems.map((s) => (
            <li key={s.id} className="agent-system" data-system-id={s.id}>
              <h4>{s.name}</h4>
              <p>
                <span className="agent-system-runtime">{s.runtime}</span>{" "}
                <span className="agent-system-confidence">{`confidence ${s.confidence}`}</span>{" "}
                <span className="agent-system-status">{s.status}</span>
              </p>
              {s.agents.length > 0 && (
                <ul className="agent-system-agents" aria-label={`${s.name} agents`}>
                  {s.agents.map((a) => (
                    <li key={`${a.runtime}:${a.name}:${a.path ?? ""}`}>{a.path === null ? a.name : `${a.name} (${a.path})`}</li>
                  ))}
                </ul>
              )}
              <details className="agent-system-evidence">
                <summary>Evidence</summary>
                <ul>
                  {s.evidence.map((line, i) => (
                    <li key={i}>{line}</li>
                  ))}
                </ul>
              </details>
            </li>
          ))}
        </ul>
      )}
      {discovery.dashboards.length > 0 && (
        <ul className="found-dashboards" aria-label="Dashboards found">
          {discovery.dashboards.map((d) => (
            <FoundDashboard key={d.url} found={d} machineId={discovery.machineId} />
          ))}
        </ul>
      )}
      <details className="agent-discovery-proof">
        <summary>Proof</summary>
        <pre>{discovery.proof}</pre>
      </details>
    </div>
  );
}

function AgentDiscoveryPanel({ machines }: { machines: readonly Machine[] }) {
  const { issue } = useWorkspace();
  const [machineId, setMachineId] = useState(machines[0]?.id ?? "");
  const [discovery, setDiscovery] = useState<Discovery>({ state: "idle" });
  const chosen = machines.find((m) => m.id === machineId) ?? machines[0];
  const discover = () => {
    if (chosen === undefined || discovery.state === "running") return;
    setDiscovery({ state: "running", machine: chosen.name });
    const deliver = issue();
    discoverAgentSystems(chosen.id).then(
      (answer) => {
        deliver(answer.state);
        setDiscovery({ state: "done", discovery: answer.discovery });
      },
      (error: unknown) => setDiscovery({ state: "failed", sentence: errorSentence(error) }),
    );
  };
  return (
    <section className="agent-discovery" aria-labelledby="agent-discovery-title">
      <h2 id="agent-discovery-title">Agent systems</h2>
      {machines.length === 0 ? (
        <p>Add a machine first.</p>
      ) : (
        <p>
          <label htmlFor="agent-discovery-machine">Machine</label>{" "}
          <select
            id="agent-discovery-machine"
            value={chosen?.id ?? ""}
            onChange={(event) => setMachineId(event.target.value)}
          >
            {machines.map((m) => (
              <option key={m.id} value={m.id}>
                {m.name}
              </option>
            ))}
          </select>{" "}
          <button type="button" id="agent-discovery-run" onClick={discover} disabled={discovery.state === "running"}>
            Discover agent systems
          </button>
        </p>
      )}
      {discovery.state === "running" && <p className="agent-discovery-progress">{`Discovering on ${discovery.machine}…`}</p>}
      {discovery.state === "failed" && (
        <p className="agent-discovery-error" role="alert">
          {discovery.sentence}
        </p>
      )}
      {discovery.state === "done" && <DiscoveryResult discovery={discovery.discovery} />}
    </section>
  );
}

type RepairChoice = "tailscale" | "tunnel";

function RouteRepairForm({ dashboard, machine }: { dashboard: DashboardProfile; machine: Machine | undefined }) {
  const { issue } = useWorkspace();
  const [choice, setChoice] = useState<RepairChoice | null>(null);
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const run = (repair: RouteRepair) => {
    setRunning(true);
    setFailure(null);
    const deliver = issue();
    resolveDashboardRoute(dashboard.id, repair).then(
      (document) => {
        setRunning(false);
        deliver(document);
      },
      (error: unknown) => {
        setRunning(false);
        setFailure(errorSentence(error));
      },
    );
  };
  const name = `route-${dashboard.id}`;
  return (
    <fieldset className="dashboard-repair" disabled={running}>
      <legend>Repair route</legend>
      <p className="dashboard-repair-note">
        This page answers only on its own machine. Tailscale Serve publishes it to every device of your tailnet, not
        only this computer; an SSH tunnel keeps it between its machine and this computer while TALIX runs.
      </p>
      <label>
        <input
          type="radio"
          name={name}
          value="tailscale"
          checked={choice === "tailscale"}
          onChange={() => setChoice("tailscale")}
        />
        Through Tailscale Serve (reachable from every device of your tailnet)
      </label>
      <label>
        <input type="radio" name={name} value="tunnel" checked={choice === "tunnel"} onChange={() => setChoice("tunnel")} />
        Through an SSH tunnel from this computer
      </label>
      <button
        type="button"
        className="dashboard-repair-run"
        disabled={choice === null}
        onClick={() => run({ forceSessionTunnel: choice === "tunnel" })}
      >
        Repair route
      </button>
      {dashboard.routeMode === "tailscale-operator-required" && machine?.sudoAccess === true && (
        <button
          type="button"
          className="dashboard-repair-grant"
          onClick={() => run({ grantTailscaleOperator: true })}
        >
          Grant it with the stored sudo password
        </button>
      )}
      {running && <p className="dashboard-repair-progress">Repairing route… up to 30 s</p>}
      {failure !== null && (
        <p className="dashboard-repair-error" role="alert">
          {failure}
        </p>
      )}
    </fieldset>
  );
}

type Shown = { readonly id: string; readonly action: string } | null;

function SavedDashboards({ document }: { document: AppState }) {
  const surface = useRef<HTMLDivElement | null>(null);
  const [shown, setShown] = useState<Shown>(null);
  const [failure, setFailure] = useState<string | null>(null);
  // A dashboard shown over this page is hidden when the area goes away.
  useEffect(
    () => () => {
      void hideDashboardWebviews().catch(() => undefined);
    },
    [],
  );
  const show = (dashboard: DashboardProfile) => {
    setFailure(null);
    const box = surface.current?.getBoundingClientRect();
    const bounds = { x: box?.left ?? 0, y: box?.top ?? 0, width: box?.width ?? 800, height: box?.height ?? 480 };
    mountDashboardWebview(dashboard, bounds).then(
      (answer) => setShown({ id: dashboard.id, action: answer.action }),
      (error: unknown) => setFailure(errorSentence(error)),
    );
  };
  const openWindow = (dashboard: DashboardProfile) => {
    setFailure(null);
    openDashboardWindow(dashboard).then(
      (answer) => setShown({ id: dashboard.id, action: answer.action }),
      (error: unknown) => setFailure(errorSentence(error)),
    );
  };
  const proofOf = (dashboard: DashboardProfile) =>
    document.receipts.find(
      (r) => (r.action === "Resolve Dashboard Route" || r.action === "Open Dashboard Window") && r.target === dashboard.name,
    );
  return (
    <section className="dashboards" aria-labelledby="dashboards-title">
      <h2 id="dashboards-title">Dashboards</h2>
      {document.dashboards.length === 0 ? (
        <p className="dashboards-none">No saved dashboards yet.</p>
      ) : (
        <ul className="dashboard-list">
          {document.dashboards.map((d) => {
            const machine = document.machines.find((m) => m.id === d.hostId);
            const link = d.routeMode.startsWith("tailscale-") ? tailscaleEnableUrl(d.source) : null;
            const proof = proofOf(d);
            return (
              <li key={d.id} className="dashboard" data-dashboard-id={d.id}>
                <h4>{d.name}</h4>
                <p>
                  <code className="dashboard-url">{d.url}</code>{" "}
                  <span className="dashboard-route">{d.routeMode}</span>{" "}
                  <span className="dashboard-status">{d.status}</span>
                  {machine !== undefined && <span className="dashboard-machine">{` on ${machine.name}`}</span>}
                </p>
                {link !== null && (
                  <p className="dashboard-enable">
                    Enable Serve on your tailnet first:{" "}
                    <a href={link} target="_blank" rel="noreferrer">
                      {link}
                    </a>
                  </p>
                )}
                {proof !== undefined && (
                  <details className="dashboard-proof">
                    <summary>{proof.result}</summary>
                    <pre className="dashboard-proof-text">{proof.proof}</pre>
                  </details>
                )}
                {ROUTE_MODES_NEEDING_REPAIR.includes(d.routeMode) && <RouteRepairForm dashboard={d} machine={machine} />}
                <p className="dashboard-actions">
                  <button type="button" className="dashboard-open-window" onClick={() => openWindow(d)}>
                    Open in window
                  </button>{" "}
                  <button type="button" className="dashboard-show-here" onClick={() => show(d)}>
                    Show here
                  </button>
                  {shown?.id === d.id && <span className="dashboard-shown">{` ${shown.action}`}</span>}
                </p>
              </li>
            );
          })}
        </ul>
      )}
      {failure !== null && (
        <p className="dashboards-error" role="alert">
          {failure}
        </p>
      )}
      <div ref={surface} className="dashboard-surface" style={{ minHeight: "480px" }} aria-hidden="true" />
    </section>
  );
}

export function DashboardsPanel({ document }: { document: AppState }) {
  return (
    <>
      <AgentDiscoveryPanel machines={document.machines} />
      <SavedDashboards document={document} />
    </>
  );
}
