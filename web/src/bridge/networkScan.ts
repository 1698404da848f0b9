// The local network scan of the Machines area: the scan command, its cancel
// and the progress event. Answers are checked for the fields the view reads.
import { integer, list, listOf, optionalText, record, text, textItem, flag, type Fields } from "./shape";
import { invoke } from "./talix";

export const SCAN_PROGRESS_EVENT = "local-network-scan-progress";

export interface LocalNetworkCandidate {
  readonly address: string;
  readonly hostname: string | null;
  readonly hostnameSource: string | null;
  readonly openPorts: readonly number[];
  readonly evidence: readonly string[];
}

export interface LocalNetworkScanResult {
  readonly scanId: string;
  readonly localAddress: string;
  readonly subnet: string;
  readonly status: string;
  readonly scannedHosts: number;
  readonly totalHosts: number;
  readonly candidates: readonly LocalNetworkCandidate[];
  readonly proof: string;
  readonly timestamp: string;
}

export interface LocalNetworkScanProgress {
  readonly scanId: string;
  readonly status: string;
  readonly scannedHosts: number;
  readonly totalHosts: number;
  readonly candidateCount: number;
}

function port(value: unknown, where: string): number {
  if (typeof value !== "number" || !Number.isInteger(value)) throw new TypeError(`${where} is not a port`);
  return value;
}

function parseCandidate(value: unknown, where: string): LocalNetworkCandidate {
  const o: Fields = record(value, where);
  return {
    address: text(o, "address", where),
    hostname: optionalText(o, "hostname", where),
    hostnameSource: optionalText(o, "hostnameSource", where),
    openPorts: list(o, "openPorts", where, port),
    evidence: list(o, "evidence", where, textItem),
  };
}

export function parseScanResult(value: unknown, where = "scan result"): LocalNetworkScanResult {
  const o = record(value, where);
  return {
    scanId: text(o, "scanId", where),
    localAddress: text(o, "localAddress", where),
    subnet: text(o, "subnet", where),
    status: text(o, "status", where),
    scannedHosts: integer(o, "scannedHosts", where),
    totalHosts: integer(o, "totalHosts", where),
    candidates: listOf(o["candidates"], `${where}.candidates`, parseCandidate),
    proof: text(o, "proof", where),
    timestamp: text(o, "timestamp", where),
  };
}

export function parseScanProgress(value: unknown, where = "scan progress"): LocalNetworkScanProgress {
  const o = record(value, where);
  return {
    scanId: text(o, "scanId", where),
    status: text(o, "status", where),
    scannedHosts: integer(o, "scannedHosts", where),
    totalHosts: integer(o, "totalHosts", where),
    candidateCount: integer(o, "candidateCount", where),
  };
}

/** The reason an unavailable network gave: the proof's "error=" line. */
export function unavailableReason(result: LocalNetworkScanResult): string | null {
  const line = result.proof.split("\n").find((l) => l.startsWith("error="));
  return line === undefined ? null : line.slice("error=".length);
}

export async function scanLocalNetwork(scanId: string): Promise<LocalNetworkScanResult> {
  return parseScanResult(await invoke("scan_local_network", { scanId }));
}

export async function cancelLocalNetworkScan(scanId: string): Promise<boolean> {
  return flag(record(await invoke("cancel_local_network_scan", { scanId }), "cancel reply"), "cancelled", "cancel reply");
}
