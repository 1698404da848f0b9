// The newest memory injection trace of the signed-in account: what the last
// context card put into a prompt and why. The trace holds ids, keys,
// reasons, counts and hashes, never fact values. Its lists follow different
// orders: the selected ids, keys and reasons line up with one another, and
// so do the rejected ids and reasons, but the selected source agents follow
// the facts' own order and are never paired with the ids.
import { flag, integer, listOf, optionalText, record, ShapeError, text, textItem, type Fields } from "./shape";
import { invoke } from "./talix";

export interface SelectedTraceFact {
  readonly id: string;
  readonly key: string;
  readonly reason: string;
}

export interface RejectedTraceCandidate {
  readonly id: string;
  readonly reason: string;
}

export interface InjectionTrace {
  readonly traceId: string;
  readonly agentName: string;
  readonly conversationId: string;
  readonly sourceMessageId: string | null;
  readonly currentRequestLabel: string;
  readonly selected: readonly SelectedTraceFact[];
  readonly selectedSourceAgents: readonly string[];
  readonly rejected: readonly RejectedTraceCandidate[];
  readonly selectedCount: number;
  readonly rejectedCount: number;
  readonly resetSuppressedCount: number;
  readonly contextBoundaryActive: boolean;
  readonly vectorSearchUsed: boolean;
  readonly vectorIndexStatus: string;
  readonly vectorFallbackReason: string;
  readonly staleEmbeddingCount: number;
  readonly cardHash: string;
  readonly cardCharCount: number;
}

export const TRACE_COMMAND = "read_memory_injection_trace";

export function malformedTraceSentence(): string {
  return `The core answered ${TRACE_COMMAND} with a value that is not what it promises.`;
}

function texts(o: Fields, key: string, where: string): string[] {
  return listOf(o[key], `${where}.${key}`, textItem);
}

/** Lists meant to line up must have one entry per id. */
function sameLength(where: string, ids: readonly string[], ...others: ReadonlyArray<readonly string[]>) {
  for (const other of others) if (other.length !== ids.length) throw new ShapeError(where);
}

/** The trace as the core answers it, or null when none was recorded. */
export function parseInjectionTrace(value: unknown, where = "trace"): InjectionTrace | null {
  if (value === null) return null;
  const o = record(value, where);
  const selectedIds = texts(o, "selectedFactIds", where);
  const selectedKeys = texts(o, "selectedFactKeys", where);
  const selectedReasons = texts(o, "selectedReasons", where);
  sameLength(`${where}.selectedFactIds`, selectedIds, selectedKeys, selectedReasons);
  const rejectedIds = texts(o, "rejectedCandidateIds", where);
  const rejectionReasons = texts(o, "rejectionReasons", where);
  sameLength(`${where}.rejectedCandidateIds`, rejectedIds, rejectionReasons);
  return {
    traceId: text(o, "traceId", where),
    agentName: text(o, "agentName", where),
    conversationId: text(o, "conversationId", where),
    sourceMessageId: optionalText(o, "sourceMessageId", where),
    currentRequestLabel: text(o, "currentRequestLabel", where),
    selected: selectedIds.map((id, i) => ({ id, key: selectedKeys[i] ?? "", reason: selectedReasons[i] ?? "" })),
    selectedSourceAgents: texts(o, "selectedSourceAgents", where),
    rejected: rejectedIds.map((id, i) => ({ id, reason: rejectionReasons[i] ?? "" })),
    selectedCount: integer(o, "selectedLocalFactsCount", where),
    rejectedCount: integer(o, "rejectedLocalCandidatesCount", where),
    resetSuppressedCount: integer(o, "resetSuppressedCandidatesCount", where),
    contextBoundaryActive: flag(o, "contextBoundaryActive", where),
    vectorSearchUsed: flag(o, "vectorSearchUsed", where),
    vectorIndexStatus: text(o, "vectorIndexStatus", where),
    vectorFallbackReason: text(o, "vectorFallbackReason", where),
    staleEmbeddingCount: integer(o, "staleEmbeddingCount", where),
    cardHash: text(o, "cardHash", where),
    cardCharCount: integer(o, "finalCardCharCount", where),
  };
}

export async function readMemoryInjectionTrace(): Promise<InjectionTrace | null> {
  const answer = await invoke(TRACE_COMMAND, {});
  try {
    return parseInjectionTrace(answer);
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedTraceSentence());
    throw error;
  }
}
