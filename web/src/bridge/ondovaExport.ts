// The phone link's agent context export: the export itself and the status of
// the "Ondova Sync" folder. Each answer is checked for the fields the view
// reads.
import { flag, integer, record, text, type Fields } from "./shape";
import { invoke } from "./talix";

export interface OndovaExportReceipt {
  readonly id: string;
  readonly exportRoot: string;
  readonly fileCount: number;
  readonly agentCount: number;
  readonly memoryEventCount: number;
  readonly createdAt: string;
}

export interface OndovaExportStatus {
  readonly exportRoot: string;
  readonly exists: boolean;
  readonly fileCount: number;
  readonly latestReceipt: OndovaExportReceipt | null;
  readonly redactionPolicy: string;
  readonly updatedAt: string;
}

function receipt(value: Fields, where: string): OndovaExportReceipt {
  return {
    id: text(value, "id", where),
    exportRoot: text(value, "exportRoot", where),
    fileCount: integer(value, "fileCount", where),
    agentCount: integer(value, "agentCount", where),
    memoryEventCount: integer(value, "memoryEventCount", where),
    createdAt: text(value, "createdAt", where),
  };
}

export function parseOndovaExportStatus(value: unknown, command: string): OndovaExportStatus {
  const where = command;
  const o = record(value, where);
  const latest = o["latestReceipt"];
  return {
    exportRoot: text(o, "exportRoot", where),
    exists: flag(o, "exists", where),
    fileCount: integer(o, "fileCount", where),
    latestReceipt: latest === null ? null : receipt(record(latest, `${where}.latestReceipt`), `${where}.latestReceipt`),
    redactionPolicy: text(o, "redactionPolicy", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

export async function readOndovaExportStatus(): Promise<OndovaExportStatus> {
  return parseOndovaExportStatus(await invoke("read_ondova_export_status"), "read_ondova_export_status");
}

export async function exportOndovaAgentContextFolders(): Promise<OndovaExportStatus> {
  return parseOndovaExportStatus(
    await invoke("export_ondova_agent_context_folders"),
    "export_ondova_agent_context_folders",
  );
}
