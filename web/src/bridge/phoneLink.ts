// The phone link's listener: the continuity listener's record (how a phone
// can reach this desktop), read as the "pairingServer" of the sync
// readiness, and the Tailscale Serve setup, whose result carries the record
// it made. Each answer is checked for the fields the view reads.
import { flag, integer, list, optionalText, record, ShapeError, text, type Fields } from "./shape";
import { invoke } from "./talix";

export interface AdvertisedTransport {
  readonly kind: string;
  readonly priority: number;
  readonly baseUrl: string;
  readonly tlsRequired: boolean;
}

export interface PairingServer {
  readonly port: number;
  readonly bindHost: string;
  readonly serverUrl: string;
  readonly localhostUrl: string;
  readonly emulatorUrl: string;
  readonly lanUrls: readonly string[];
  readonly allUrls: readonly string[];
  readonly transports: readonly AdvertisedTransport[];
  readonly phoneReady: boolean;
  readonly repair: string | null;
}

export interface TransportSetupResult {
  readonly outcome: string;
  readonly changed: boolean;
  readonly ready: boolean;
  readonly message: string;
  readonly diagnostics: readonly string[];
  readonly server: PairingServer;
}

export function malformedPhoneLinkSentence(command: string): string {
  return `The core answered ${command} with a value that is not what TALIX OS expects.`;
}

function texts(o: Fields, key: string, where: string): string[] {
  return list(o, key, where, (v, at) => {
    if (typeof v !== "string") throw new ShapeError(`${at} is not text`);
    return v;
  });
}

export function parsePairingServer(value: unknown, where = "server"): PairingServer {
  const o = record(value, where);
  return {
    port: integer(o, "port", where),
    bindHost: text(o, "bindHost", where),
    serverUrl: text(o, "serverUrl", where),
    localhostUrl: text(o, "localhostUrl", where),
    emulatorUrl: text(o, "emulatorUrl", where),
    lanUrls: texts(o, "lanUrls", where),
    allUrls: texts(o, "allUrls", where),
    transports: list(o, "transports", where, (t, at) => {
      const r = record(t, at);
      return {
        kind: text(r, "kind", at),
        priority: integer(r, "priority", at),
        baseUrl: text(r, "baseUrl", at),
        tlsRequired: flag(r, "tlsRequired", at),
      };
    }),
    phoneReady: flag(o, "phoneReady", where),
    repair: optionalText(o, "repair", where),
  };
}

export function parseTransportSetupResult(value: unknown): TransportSetupResult {
  const o = record(value, "result");
  return {
    outcome: text(o, "outcome", "result"),
    changed: flag(o, "changed", "result"),
    ready: flag(o, "ready", "result"),
    message: text(o, "message", "result"),
    diagnostics: texts(o, "diagnostics", "result"),
    server: parsePairingServer(o.server, "result.server"),
  };
}

async function checked<T>(command: string, answer: Promise<unknown>, parse: (value: unknown) => T): Promise<T> {
  const value = await answer;
  try {
    return parse(value);
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedPhoneLinkSentence(command));
    throw error;
  }
}

export function readPairingServer(): Promise<PairingServer> {
  return checked("read_ondova_sync_readiness", invoke("read_ondova_sync_readiness"), (v) =>
    parsePairingServer(record(v, "readiness").pairingServer, "readiness.pairingServer"),
  );
}

export function configureTailscaleServe(): Promise<TransportSetupResult> {
  return checked(
    "configure_ondova_tailscale_serve",
    invoke("configure_ondova_tailscale_serve"),
    parseTransportSetupResult,
  );
}

/** The listener's address as a host and port, IPv6 in brackets. */
export function listenerAddress(server: PairingServer): string {
  const host = server.bindHost.includes(":") ? `[${server.bindHost}]` : server.bindHost;
  return `${host}:${server.port}`;
}
