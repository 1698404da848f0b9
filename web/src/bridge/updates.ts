// The Linux self-update and the coding-agent usage report: the release
// check, download, install and restart commands, and the usage report the
// core sends every five minutes. Answers are checked for the fields the views
// read; the core's sentences pass through unchanged.
import { flag, integer, optionalText, record, text, type Fields } from "./shape";
import { invoke, listen, type Unlisten } from "./talix";

/** The sentence that asks the user to sign in before an update download. */
export const SIGN_IN_SENTENCE = "Sign in to your Corvantis account to download this update.";
/** The address of the Linux channel's manifest under the release host. */
export const MANIFEST_PATH = "/talix-os-downloads/linux/latest.json";
export const DEFAULT_RELEASE_ORIGIN = "https://www.corvantis.com";

export type PackageKind = "deb" | "appimage";

export interface Download {
  readonly downloadId: string;
  readonly kind: string;
  readonly version: string;
  readonly fileName: string;
  readonly size: number;
  readonly sha256: string;
}

export interface Progress {
  readonly phase: string;
  readonly received: number;
  readonly total: number;
  readonly download: Download | null;
  readonly message: string | null;
}

function parseDownload(value: unknown, where = "download"): Download {
  const o = record(value, where);
  return {
    downloadId: text(o, "downloadId", where),
    kind: text(o, "kind", where),
    version: text(o, "version", where),
    fileName: text(o, "fileName", where),
    size: integer(o, "size", where),
    sha256: text(o, "sha256", where),
  };
}

function parseProgress(value: unknown): Progress {
  const o = record(value, "progress");
  const download = o["download"];
  return {
    phase: text(o, "phase", "progress"),
    received: integer(o, "received", "progress"),
    total: integer(o, "total", "progress"),
    download: download === null || download === undefined ? null : parseDownload(download),
    message: optionalText(o, "message", "progress"),
  };
}

/**
 * The manifest address of the release channel the core is set to, from the
 * progress answer; the production address when the core names none.
 */
export async function readManifestUrl(): Promise<string> {
  const answer = await invoke("read_linux_update_progress", { kind: "deb" });
  const o = typeof answer === "object" && answer !== null ? (answer as Fields) : {};
  const url = o["manifestUrl"];
  return typeof url === "string" && url !== "" ? url : DEFAULT_RELEASE_ORIGIN + MANIFEST_PATH;
}

/** The published version in the manifest, or null when it names none. */
export async function checkUpdateManifest(url: string): Promise<{ version: string | null }> {
  const manifest = await invoke("check_update_manifest", { url });
  const o = typeof manifest === "object" && manifest !== null ? (manifest as Fields) : {};
  return { version: typeof o["version"] === "string" ? o["version"] : null };
}

export async function downloadLinuxUpdate(kind: PackageKind, expectedVersion: string): Promise<Download> {
  return parseDownload(await invoke("download_linux_update_package", { kind, expectedVersion }));
}

export async function readLinuxUpdateProgress(kind: PackageKind): Promise<Progress> {
  return parseProgress(await invoke("read_linux_update_progress", { kind }));
}

export async function installLinuxUpdate(downloadId: string): Promise<{ version: string; message: string }> {
  const o = record(await invoke("install_linux_update_package", { downloadId }), "installed");
  flag(o, "restartRequired", "installed");
  return { version: text(o, "version", "installed"), message: text(o, "message", "installed") };
}

export async function revealLinuxUpdate(downloadId: string): Promise<void> {
  await invoke("reveal_linux_update_package", { downloadId });
}

export async function restartAfterLinuxUpdate(): Promise<void> {
  await invoke("restart_after_linux_update");
}

export interface UsageWindow {
  readonly label: string;
  readonly usedPercent: number;
  readonly freshness: string;
}

export interface RuntimeUsage {
  readonly name: string;
  readonly windows: readonly UsageWindow[];
  readonly availability: string;
  readonly freshness: string;
  readonly reason: string | null;
}

export const RUNTIME_NAMES = ["Claude", "Codex", "Grok", "Cursor"] as const;

export function parseUsageReport(value: unknown): RuntimeUsage[] {
  const runtimes = record(record(value, "usage report")["runtimes"], "runtimes");
  return RUNTIME_NAMES.map((name) => {
    const o = record(runtimes[name], name);
    // Windows the core passes on as the collector wrote them: only the ones
    // with the fields shown are listed.
    const windows = Array.isArray(o["windows"]) ? (o["windows"] as unknown[]) : [];
    return {
      name,
      windows: windows.flatMap((w) => {
        if (typeof w !== "object" || w === null) return [];
        const f = w as Fields;
        if (typeof f["label"] !== "string" || typeof f["used_percent"] !== "number") return [];
        return [{ label: f["label"], usedPercent: f["used_percent"], freshness: String(f["freshness"] ?? "") }];
      }),
      availability: text(o, "availability", name),
      freshness: typeof o["freshness"] === "string" ? o["freshness"] : "unknown",
      reason: typeof o["reason"] === "string" ? o["reason"] : null,
    };
  });
}

export async function readRuntimeUsage(): Promise<RuntimeUsage[]> {
  return parseUsageReport(await invoke("runtime_usage"));
}

export function listenRuntimeUsage(handler: (usage: RuntimeUsage[]) => void): Unlisten {
  return listen("runtime-usage://updated", (payload) => {
    try {
      handler(parseUsageReport(payload));
    } catch {
      // A report the view cannot read leaves the shown one in place.
    }
  });
}

