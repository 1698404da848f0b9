// The machine commands: a read-only status check of one machine, and the
// discovery of what runs on this computer (cached in the core until a
// refresh).
import { parseAppState, type AppState } from "./commands";
import { flag, integer, list, optionalText, record, ShapeError, text, textItem } from "./shape";
import { invoke } from "./talix";

export interface LocalUnit {
  readonly name: string;
  readonly description: string;
  readonly activeState: string;
  readonly subState: string;
  readonly running: boolean;
}

export interface LocalEndpoint {
  readonly url: string;
  readonly host: string;
  readonly port: number;
  readonly listening: boolean;
  readonly source: string;
  readonly unit: string | null;
}

export interface LocalService {
  readonly key: string;
  readonly label: string;
  readonly runtime: string;
  readonly installed: boolean;
  readonly binaryPath: string | null;
  readonly version: string | null;
  readonly installDirectory: string | null;
  readonly profiles: readonly string[];
  readonly units: readonly LocalUnit[];
  readonly endpoints: readonly LocalEndpoint[];
  readonly status: string;
  readonly evidence: readonly string[];
}

export interface LocalDashboardCandidate {
  readonly id: string;
  readonly name: string;
  readonly runtime: string;
  readonly url: string;
  readonly routeMode: string;
  readonly status: string;
  readonly evidence: readonly string[];
  readonly serviceKey: string;
}

export interface LocalMachineDiscovery {
  readonly machineId: string;
  readonly hostname: string;
  readonly os: string;
  readonly services: readonly LocalService[];
  readonly dashboards: readonly LocalDashboardCandidate[];
  readonly status: string;
  readonly checkedAt: string;
  readonly proof: string;
}

function parseUnit(value: unknown, where: string): LocalUnit {
  const o = record(value, where);
  return {
    name: text(o, "name", where),
    description: text(o, "description", where),
    activeState: text(o, "activeState", where),
    subState: text(o, "subState", where),
    running: flag(o, "running", where),
  };
}

function parseEndpoint(value: unknown, where: string): LocalEndpoint {
  const o = record(value, where);
  return {
    url: text(o, "url", where),
    host: text(o, "host", where),
    port: integer(o, "port", where),
    listening: flag(o, "listening", where),
    source: text(o, "source", where),
    unit: optionalText(o, "unit", where),
  };
}

function parseService(value: unknown, where: string): LocalService {
  const o = record(value, where);
  return {
    key: text(o, "key", where),
    label: text(o, "label", where),
    runtime: text(o, "runtime", where),
    installed: flag(o, "installed", where),
    binaryPath: optionalText(o, "binaryPath", where),
    version: optionalText(o, "version", where),
    installDirectory: optionalText(o, "installDirectory", where),
    profiles: list(o, "profiles", where, textItem),
    units: list(o, "units", where, parseUnit),
    endpoints: list(o, "endpoints", where, parseEndpoint),
    status: text(o, "status", where),
    evidence: list(o, "evidence", where, textItem),
  };
}

function parseDashboard(value: unknown, where: string): LocalDashboardCandidate {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    name: text(o, "name", where),
    runtime: text(o, "runtime", where),
    url: text(o, "url", where),
    routeMode: text(o, "routeMode", where),
    status: text(o, "status", where),
    evidence: list(o, "evidence", where, textItem),
    serviceKey: text(o, "serviceKey", where),
  };
}

export function parseLocalMachineDiscovery(value: unknown): LocalMachineDiscovery {
  try {
    const where = "LocalMachineDiscovery";
    const o = record(value, "the answer");
    return {
      machineId: text(o, "machineId", where),
      hostname: text(o, "hostname", where),
      os: text(o, "os", where),
      services: list(o, "services", where, parseService),
      dashboards: list(o, "dashboards", where, parseDashboard),
      status: text(o, "status", where),
      checkedAt: text(o, "checkedAt", where),
      proof: text(o, "proof", where),
    };
  } catch (error) {
    if (error instanceof ShapeError)
      throw new Error(`discover_local_machine answered in an unexpected form (${error.where}).`);
    throw error;
  }
}

/** Runs the read-only probe on the machine and answers the refreshed document. */
export async function runStatusCheck(machineId: string): Promise<AppState> {
  return parseAppState(await invoke("run_status_check", { machineId }), "run_status_check");
}

/** The latest discovery of this computer; `refresh` probes again. */
export async function discoverLocalMachine(refresh: boolean): Promise<LocalMachineDiscovery> {
  return parseLocalMachineDiscovery(await invoke("discover_local_machine", { refresh }));
}

/** Runs the agent's configured message command with `message`, here or over SSH. */
export async function sendAgentMessage(agentId: string, message: string, allowSudo: boolean): Promise<AppState> {
  return parseAppState(await invoke("send_agent_message", { agentId, message, allowSudo }), "send_agent_message");
}

/** Records a simulated preview of a seat's allowed tool; nothing runs. */
export async function runAgentToolPreview(seatId: string, capabilityId: string): Promise<AppState> {
  return parseAppState(await invoke("run_agent_tool_preview", { seatId, capabilityId }), "run_agent_tool_preview");
}

/** The output of a message run, from its receipt's proof (stdout may span lines). */
export function messageRunOutput(proof: string): { stdout: string; stderr: string } {
  const out = proof.indexOf("stdout=");
  const err = proof.lastIndexOf("\nstderr=");
  if (out < 0 || err < out) return { stdout: "", stderr: "" };
  return { stdout: proof.slice(out + "stdout=".length, err), stderr: proof.slice(err + "\nstderr=".length) };
}

/** The start of both consent sentences of a message run. */
export const MESSAGE_CONSENT_START = "Sending this message runs this agent's configured command on ";
