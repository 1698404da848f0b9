// Agent systems and dashboards: the read-only discovery on a machine, saving
// a dashboard it found, repairing the route of one its machine serves only on
// its own loopback, and showing a dashboard in a window or over this page.
import { parseAppState, type AppState } from "./commands";
import { flag, integer, list, optionalText, record, ShapeError, text, textItem } from "./shape";
import { invoke } from "./talix";

export interface DiscoveredAgent {
  readonly name: string;
  readonly runtime: string;
  readonly path: string | null;
}

export interface DiscoveredAgentSystem {
  readonly id: string;
  readonly runtime: string;
  readonly name: string;
  readonly rootPath: string | null;
  readonly status: string;
  readonly confidence: number;
  readonly evidence: readonly string[];
  readonly agents: readonly DiscoveredAgent[];
}

export interface DiscoveredDashboard {
  readonly name: string;
  readonly runtime: string;
  readonly url: string;
  readonly routeMode: string;
  readonly status: string;
  readonly evidence: readonly string[];
}

export interface AgentDiscovery {
  readonly machineId: string;
  readonly machineName: string;
  readonly status: string;
  readonly systems: readonly DiscoveredAgentSystem[];
  readonly dashboards: readonly DiscoveredDashboard[];
  readonly proof: string;
}

export interface AgentDiscoveryAnswer {
  readonly state: AppState;
  readonly discovery: AgentDiscovery;
}

function parseAgent(value: unknown, where: string): DiscoveredAgent {
  const o = record(value, where);
  return { name: text(o, "name", where), runtime: text(o, "runtime", where), path: optionalText(o, "path", where) };
}

function parseSystem(value: unknown, where: string): DiscoveredAgentSystem {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    runtime: text(o, "runtime", where),
    name: text(o, "name", where),
    rootPath: optionalText(o, "rootPath", where),
    status: text(o, "status", where),
    confidence: integer(o, "confidence", where),
    evidence: list(o, "evidence", where, textItem),
    agents: list(o, "agents", where, parseAgent),
  };
}

function parseFound(value: unknown, where: string): DiscoveredDashboard {
  const o = record(value, where);
  return {
    name: text(o, "name", where),
    runtime: text(o, "runtime", where),
    url: text(o, "url", where),
    routeMode: text(o, "routeMode", where),
    status: text(o, "status", where),
    evidence: list(o, "evidence", where, textItem),
  };
}

export function parseAgentDiscoveryAnswer(value: unknown, command: string): AgentDiscoveryAnswer {
  const o = record(value, "the answer");
  const state = parseAppState(o.state, command);
  try {
    const where = "AgentDiscovery";
    const d = record(o.discovery, where);
    return {
      state,
      discovery: {
        machineId: text(d, "machineId", where),
        machineName: text(d, "machineName", where),
        status: text(d, "status", where),
        systems: list(d, "systems", where, parseSystem),
        dashboards: list(d, "dashboards", where, parseFound),
        proof: text(d, "proof", where),
      },
    };
  } catch (error) {
    if (error instanceof ShapeError) {
      throw new Error(`The core answered ${command} with a discovery that is not readable: ${error.where}.`);
    }
    throw error;
  }
}

export async function discoverAgentSystems(machineId: string): Promise<AgentDiscoveryAnswer> {
  return parseAgentDiscoveryAnswer(await invoke("discover_agent_systems", { machineId }), "discover_agent_systems");
}

export interface DashboardInput {
  readonly name: string;
  readonly runtime: string;
  readonly hostId: string;
  readonly url: string;
  readonly routeMode: string;
  readonly source: string;
}

export async function saveDashboard(input: DashboardInput): Promise<AppState> {
  return parseAppState(await invoke("save_dashboard", { input: { ...input } }), "save_dashboard");
}

export interface RouteRepair {
  readonly forceSessionTunnel?: boolean;
  readonly grantTailscaleOperator?: boolean;
}

export async function resolveDashboardRoute(dashboardId: string, repair: RouteRepair): Promise<AppState> {
  return parseAppState(
    await invoke("resolve_dashboard_route", { dashboardId, ...repair }),
    "resolve_dashboard_route",
  );
}

/** Route modes whose dashboard cannot be reached from here until repaired. */
export const ROUTE_MODES_NEEDING_REPAIR: readonly string[] = [
  "tunneled",
  "needs-tunnel",
  "session-tunnel",
  "tailscale-setup-required",
  "tailscale-operator-required",
];

/** The enable link a Serve setup state keeps in the dashboard's source, if any. */
export function tailscaleEnableUrl(source: string): string | null {
  for (const line of source.split("\n")) {
    const trimmed = line.trim();
    if (trimmed.startsWith("tailscale_enable_url=")) {
      const value = trimmed.slice("tailscale_enable_url=".length).trim();
      return value.startsWith("https://") ? value : null;
    }
  }
  return null;
}

export interface ShownDashboard {
  readonly action: string;
  readonly label: string;
  readonly routeMode: string | null;
  readonly title: string;
  readonly url: string;
}

function parseShown(value: unknown, command: string): ShownDashboard {
  try {
    const where = "the answer";
    const o = record(value, where);
    if (!flag(o, "ok", where)) throw new ShapeError(`${where}.ok`);
    return {
      action: text(o, "action", where),
      label: text(o, "label", where),
      routeMode: optionalText(o, "routeMode", where),
      title: text(o, "title", where),
      url: text(o, "url", where),
    };
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(`The core answered ${command} with an unreadable value: ${error.where}.`);
    throw error;
  }
}

export async function openDashboardWindow(dashboard: { id: string; url: string; name: string }): Promise<ShownDashboard> {
  const answer = await invoke("open_dashboard_window", {
    url: dashboard.url,
    dashboardId: dashboard.id,
    title: dashboard.name,
  });
  return parseShown(answer, "open_dashboard_window");
}

export interface SurfaceBounds {
  readonly x: number;
  readonly y: number;
  readonly width: number;
  readonly height: number;
}

export async function mountDashboardWebview(
  dashboard: { id: string; url: string; name: string },
  bounds: SurfaceBounds,
): Promise<ShownDashboard> {
  const answer = await invoke("mount_dashboard_webview", {
    url: dashboard.url,
    dashboardId: dashboard.id,
    title: dashboard.name,
    bounds: { x: bounds.x, y: bounds.y, width: bounds.width, height: bounds.height },
  });
  return parseShown(answer, "mount_dashboard_webview");
}

export async function hideDashboardWebviews(): Promise<void> {
  await invoke("hide_dashboard_webview", {});
}
