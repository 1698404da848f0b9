// Typed helpers for the Ruvek assistant's commands. Each reply is checked for
// the parts the Ruvek area reads; anything else the core sends passes by. A
// reply of the wrong shape becomes an error sentence naming the command.
import {
  flag,
  integer,
  list,
  listOf,
  optionalInteger,
  optionalText,
  record,
  ShapeError,
  text,
  textItem,
  type Fields,
} from "./shape";
import { invoke, listen, type Unlisten } from "./talix";
import {
  optionalList,
  readAnswerSource,
  readConversationKnowledge,
  readGivenPassage,
  type AnswerSource,
  type ConversationKnowledge,
  type GivenPassage,
} from "./knowledge";
import {
  readGeneration,
  readGenerationNotes,
  type RuvekGeneration,
  type RuvekGenerationInput,
  type RuvekGenerationNotes,
} from "./ruvekGeneration";

export interface RuvekIdentity {
  readonly id: string;
  readonly displayName: string;
  readonly avatarUri: string | null;
  readonly voice: string | null;
  readonly personality: string;
  readonly updatedAt: string;
}

/** The twelve run limits, in the order the core writes and reads them. */
export const RUVEK_LIMIT_KEYS = [
  "maxContextMessages",
  "iterationLimit",
  "toolBatchLimit",
  "toolConcurrency",
  "toolTimeoutSeconds",
  "providerTimeoutSeconds",
  "runTimeoutSeconds",
  "noProgressRepeatLimit",
  "invalidToolRetryLimit",
  "malformedArgsRetryLimit",
  "contextRecentIterations",
  "contextToolOutputChars",
] as const;
export type RuvekLimitKey = (typeof RUVEK_LIMIT_KEYS)[number];

export type RuvekLimits = { readonly [K in RuvekLimitKey]: number };

/** The account's settings; the sampling values are the defaults every conversation follows unless it sets its own. */
export interface RuvekRuntimeSettings extends RuvekLimits, RuvekGeneration {
  readonly model: string;
  readonly mutatingApprovalMode: string;
  readonly updatedAt: string;
}

export interface RuvekProviderState {
  readonly configured: boolean;
  readonly provider: string;
  readonly method: string;
  readonly status: string;
  readonly assistantAvailable: boolean;
  readonly model: string;
  /** Where the key that serves chat is kept: "vault", "setup", or null when no key serves it. */
  readonly keySource: string | null;
  /** The Key vault entry's name when the vault serves chat. */
  readonly keyLabel: string | null;
  /** The Key vault key that would serve chat and is missing from this computer. */
  readonly missingKey: string | null;
  /** Nothing serves chat, and this Key vault key would once verified. */
  readonly unverifiedKey: string | null;
  /** Nothing serves chat, and the provider refused this Key vault key on its check. */
  readonly refusedKey: string | null;
}

/** The sampling values are the conversation's own; a null one follows the account's. */
export interface RuvekConversationSummary extends RuvekGeneration {
  readonly conversationId: string;
  readonly title: string;
  readonly status: string;
  readonly lastMessageAt: string | null;
  readonly lastMessagePreview: string | null;
  readonly createdAt: string;
  readonly updatedAt: string;
  /** The conversation's own local model; null follows the account's choice. */
  readonly model: string | null;
}

export interface RuvekMessage {
  readonly messageId: string;
  readonly conversationId: string;
  readonly runId: string | null;
  readonly requestId: string | null;
  readonly role: string;
  readonly content: string;
  readonly status: string;
  /** What the store keeps beside the text (a tool message names the call it answers). */
  readonly metadata: unknown;
  readonly createdAt: string;
  /** For an answer, the notes and files it was given passages of (none when knowledge was off). */
  readonly sources: readonly AnswerSource[];
}

export interface RuvekRun {
  readonly runId: string;
  readonly conversationId: string;
  /** The user message the run answers; a retry answers the same one. */
  readonly requesterMessageId: string;
  readonly attempt: number;
  /** The provider the run was sent to; null when none could answer when it was made. */
  readonly provider: string | null;
  readonly model: string;
  readonly retryOfRunId: string | null;
  readonly status: string;
  readonly cancellationRequested: boolean;
  readonly errorCode: string | null;
  readonly errorMessage: string | null;
  readonly exitReason: string | null;
  readonly iterationCount: number;
  readonly toolCallCount: number;
  /** The tokens the provider said it wrote for the run, over all its calls (0 when it did not say). */
  readonly outputTokens: number;
  readonly createdAt: string;
  readonly startedAt: string | null;
  readonly finishedAt: string | null;
}

export interface RuvekToolCall {
  readonly toolCallId: string;
  readonly runId: string;
  /** The provider's id of the call; the tool message that answers it names the same id. */
  readonly providerCallId: string | null;
  readonly toolId: string;
  readonly iteration: number;
  /** The call's arguments as the provider sent them (any JSON value). */
  readonly arguments: unknown;
  readonly status: string;
  /** The tool's output (any JSON value), null until it ran. */
  readonly output: unknown;
  readonly errorMessage: string | null;
}

export interface RuvekConversation {
  readonly summary: RuvekConversationSummary;
  readonly messages: readonly RuvekMessage[];
  readonly runs: readonly RuvekRun[];
  readonly toolCalls: readonly RuvekToolCall[];
  /** How many of the conversation's messages come before these (0 when all were read). */
  readonly olderMessages: number;
  /** For each message shown that has versions, its place among them. */
  readonly versions: readonly RuvekMessageVersions[];
  /** What the conversation answers from; null from a core that does not say. */
  readonly knowledge: ConversationKnowledge | null;
  /** What each run was given of the user's notes and files, as its receipts record it. */
  readonly given: readonly RunGiven[];
}

/** Passages one run was given: before its request, or found by its knowledge.search calls. */
export interface RunGiven {
  readonly runId: string;
  readonly how: "before_request" | "searched";
  readonly passages: readonly GivenPassage[];
  /** Why the knowledge could not be searched for the request; null when it was. */
  readonly problem: string | null;
}

/** The receipt kind of the passages a run's request was given. */
export const KNOWLEDGE_RECEIPT_KIND = "knowledge_context";
export const KNOWLEDGE_SEARCH_TOOL = "knowledge.search";

/** The knowledge receipts of a conversation read, in their order; other receipts pass by. */
export function readRunsGiven(receipts: unknown, where: string): RunGiven[] {
  if (receipts === undefined || receipts === null) return [];
  return listOf(receipts, where, (value, at) => record(value, at)).flatMap((o, i) => {
    const at = `${where}[${i}]`;
    const proof = o.proof !== null && typeof o.proof === "object" && !Array.isArray(o.proof) ? (o.proof as Fields) : null;
    const how =
      o.kind === KNOWLEDGE_RECEIPT_KIND
        ? "before_request"
        : o.kind === "tool" && proof?.toolId === KNOWLEDGE_SEARCH_TOOL
          ? "searched"
          : null;
    if (how === null || proof === null || proof.passages === undefined) return [];
    const problem = how === "before_request" && typeof proof.problem === "string" ? proof.problem : null;
    return [{ runId: text(o, "runId", at), how, passages: list(proof, "passages", `${at}.proof`, readGivenPassage), problem }];
  });
}

/** Where a shown message has versions (an edited question, a regenerated answer). */
export interface RuvekMessageVersions {
  readonly messageId: string;
  /** 1-based place among the versions. */
  readonly index: number;
  readonly count: number;
  readonly previousMessageId: string | null;
  readonly nextMessageId: string | null;
}

export interface RuvekToolSpec {
  readonly toolId: string;
  readonly displayName: string;
  readonly description: string;
  readonly source: string;
  readonly capability: string;
  readonly risk: string;
  readonly requiresApproval: boolean;
  readonly enabled: boolean;
}

export const RUVEK_APPROVAL_MODES = ["allow", "ask", "deny"] as const;

export interface RuvekToolPermission {
  readonly toolId: string;
  readonly enabled: boolean;
  readonly approvalMode: string;
  readonly updatedAt: string;
}

export interface RuvekSkill {
  readonly skillId: string;
  readonly name: string;
  readonly triggerDescription: string;
  readonly markdown: string;
  readonly toolAllowlist: readonly string[];
  readonly registryToolId: string;
  readonly enabled: boolean;
  readonly createdAt: string;
  readonly updatedAt: string;
}

export interface RuvekMcpServer {
  readonly serverId: string;
  readonly name: string;
  readonly transport: string;
  readonly command: string | null;
  readonly args: readonly string[];
  /** Names of the variables whose values sit in the keyring; values never reach the interface. */
  readonly envKeys: readonly string[];
  readonly url: string | null;
  readonly enabled: boolean;
  readonly status: string;
  readonly lastError: string | null;
  readonly tools: readonly RuvekToolSpec[];
  readonly createdAt: string;
  readonly updatedAt: string;
}

/**
 * What a staged tool call would do, as the core previewed it when the run
 * stopped for the user's decision. The kind picks the card; a kind this
 * interface does not know is shown as a generic request.
 */
export type RuvekApprovalPreview =
  | {
      readonly kind: "file_diff";
      readonly tool: string;
      readonly risk: string;
      readonly path: string;
      readonly operation: string;
      readonly beforeBytes: number;
      readonly afterBytes: number;
      readonly beforeTruncated: boolean;
      readonly diff: string;
    }
  | {
      readonly kind: "network_consent";
      readonly tool: string;
      readonly risk: string;
      readonly method: string;
      readonly url: string;
      readonly host: string | null;
      readonly bodyBytes: number;
      readonly timeoutMs: number;
      readonly maxBytes: number;
      readonly credentialForwarding: boolean;
      readonly redirects: boolean;
      /** Set when the host is this computer or its network: said before the user consents. */
      readonly hostWarning: string | null;
    }
  | {
      readonly kind: "shell_command";
      readonly tool: string;
      readonly risk: string;
      readonly command: string;
      readonly cwd: string;
      readonly timeoutMs: number;
      readonly environment: string;
      readonly message: string;
    }
  | {
      readonly kind: "tool_request";
      readonly tool: string;
      readonly displayName: string | null;
      readonly risk: string | null;
      readonly capability: string | null;
      readonly message: string | null;
    };

export interface RuvekToolApproval {
  readonly approvalId: string;
  readonly runId: string;
  readonly toolCallId: string;
  readonly toolId: string;
  readonly status: string;
  readonly preview: RuvekApprovalPreview;
  readonly createdAt: string;
  readonly resolvedAt: string | null;
}

/** What a turn, a retry or an approval decision answers: the run as it stands. */
export interface RuvekRunOutcome {
  readonly conversationId: string;
  readonly userMessage: RuvekMessage;
  readonly run: RuvekRun;
  readonly assistantMessage: RuvekMessage | null;
  readonly toolCalls: readonly RuvekToolCall[];
}

export interface RuvekMemoryRecord {
  readonly memoryId: string;
  readonly kind: string;
  readonly title: string;
  readonly excerpt: string;
  readonly tags: readonly string[];
  readonly projectId: string | null;
  readonly revision: number;
  readonly updatedAt: string;
}

export interface RuvekMemoryReadResult {
  readonly query: string;
  readonly scope: string;
  readonly agentId: string;
  readonly records: readonly RuvekMemoryRecord[];
  readonly omittedMemoryIds: readonly string[];
  readonly receipt: { readonly receiptId: string; readonly action: string; readonly status: string; readonly createdAt: string };
  readonly generatedAt: string;
}

export interface RuvekRuntimeSnapshot {
  readonly identity: RuvekIdentity;
  readonly settings: RuvekRuntimeSettings;
  readonly provider: RuvekProviderState;
  readonly conversations: readonly RuvekConversationSummary[];
  readonly recentRuns: readonly RuvekRun[];
  readonly toolRegistry: readonly RuvekToolSpec[];
  readonly toolPermissions: readonly RuvekToolPermission[];
  readonly pendingApprovals: readonly RuvekToolApproval[];
  readonly mcpServers: readonly RuvekMcpServer[];
  readonly skills: readonly RuvekSkill[];
  readonly updatedAt: string;
  /** Set when this read replaced a model the provider's route does not offer. */
  readonly modelChange: RuvekModelChange | null;
  /** What the settings say beside each sampling field for the current provider. */
  readonly generationNotes: RuvekGenerationNotes;
  /** The longest answer length the core takes for the current model, when it said. */
  readonly maxOutputTokensCeiling: number | null;
  /** The conversation the chat last had open in this account, while the account still holds it. */
  readonly openConversationId: string | null;
  /** What a new conversation answers from (the account's default); null from a core that does not say. */
  readonly knowledge: ConversationKnowledge | null;
}

export interface RuvekModelChange {
  readonly from: string;
  readonly to: string;
  /** Whether `to` is the model the provider check's test prompt ran on. */
  readonly provenByCheck: boolean;
}

export interface RuvekProviderModel {
  readonly modelId: string;
  readonly label: string;
  readonly supportedAuthModes: readonly string[];
  readonly isDefault: boolean;
  readonly selectable: boolean;
  readonly executionReady: boolean;
  readonly source: string;
}

export function malformedRuvekReplySentence(command: string, where: string): string {
  return `The core answered ${command} with a value of the wrong shape: ${where} is missing or has the wrong type.`;
}

function parsed<T>(command: string, value: unknown, read: (value: unknown, where: string) => T): T {
  try {
    return read(value, "reply");
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedRuvekReplySentence(command, error.where));
    throw error;
  }
}

function readIdentity(value: unknown, where: string): RuvekIdentity {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    displayName: text(o, "displayName", where),
    avatarUri: optionalText(o, "avatarUri", where),
    voice: optionalText(o, "voice", where),
    personality: text(o, "personality", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

function readSettings(value: unknown, where: string): RuvekRuntimeSettings {
  const o = record(value, where);
  const limits = Object.fromEntries(RUVEK_LIMIT_KEYS.map((k) => [k, integer(o, k, where)])) as unknown as RuvekLimits;
  return {
    model: text(o, "model", where),
    ...limits,
    mutatingApprovalMode: text(o, "mutatingApprovalMode", where),
    updatedAt: text(o, "updatedAt", where),
    ...readGeneration(o, where),
  };
}

function readProvider(value: unknown, where: string): RuvekProviderState {
  const o = record(value, where);
  return {
    configured: flag(o, "configured", where),
    provider: text(o, "provider", where),
    method: text(o, "method", where),
    status: text(o, "status", where),
    assistantAvailable: flag(o, "assistantAvailable", where),
    model: text(o, "model", where),
    keySource: optionalText(o, "keySource", where),
    keyLabel: optionalText(o, "keyLabel", where),
    missingKey: optionalText(o, "missingKey", where),
    unverifiedKey: optionalText(o, "unverifiedKey", where),
    refusedKey: optionalText(o, "refusedKey", where),
  };
}

function readSummary(value: unknown, where: string): RuvekConversationSummary {
  const o = record(value, where);
  return {
    conversationId: text(o, "conversationId", where),
    title: text(o, "title", where),
    status: text(o, "status", where),
    lastMessageAt: optionalText(o, "lastMessageAt", where),
    lastMessagePreview: optionalText(o, "lastMessagePreview", where),
    createdAt: text(o, "createdAt", where),
    updatedAt: text(o, "updatedAt", where),
    ...readGeneration(o, where),
    model: optionalText(o, "model", where),
  };
}

function readMessage(value: unknown, where: string): RuvekMessage {
  const o = record(value, where);
  return {
    messageId: text(o, "messageId", where),
    conversationId: text(o, "conversationId", where),
    runId: optionalText(o, "runId", where),
    requestId: optionalText(o, "requestId", where),
    role: text(o, "role", where),
    content: text(o, "content", where),
    status: text(o, "status", where),
    metadata: o.metadata ?? null,
    createdAt: text(o, "createdAt", where),
    sources: optionalList(o, "sources", where, readAnswerSource),
  };
}

function readRun(value: unknown, where: string): RuvekRun {
  const o = record(value, where);
  return {
    runId: text(o, "runId", where),
    conversationId: text(o, "conversationId", where),
    requesterMessageId: text(o, "requesterMessageId", where),
    attempt: integer(o, "attempt", where),
    provider: optionalText(o, "provider", where),
    model: text(o, "model", where),
    retryOfRunId: optionalText(o, "retryOfRunId", where),
    status: text(o, "status", where),
    cancellationRequested: flag(o, "cancellationRequested", where),
    errorCode: optionalText(o, "errorCode", where),
    errorMessage: optionalText(o, "errorMessage", where),
    exitReason: optionalText(o, "exitReason", where),
    iterationCount: integer(o, "iterationCount", where),
    toolCallCount: integer(o, "toolCallCount", where),
    outputTokens: optionalInteger(o, "outputTokens", where) ?? 0,
    createdAt: text(o, "createdAt", where),
    startedAt: optionalText(o, "startedAt", where),
    finishedAt: optionalText(o, "finishedAt", where),
  };
}

function readToolCall(value: unknown, where: string): RuvekToolCall {
  const o = record(value, where);
  return {
    toolCallId: text(o, "toolCallId", where),
    runId: text(o, "runId", where),
    providerCallId: optionalText(o, "providerCallId", where),
    toolId: text(o, "toolId", where),
    iteration: integer(o, "iteration", where),
    arguments: o.arguments ?? null,
    status: text(o, "status", where),
    output: o.output ?? null,
    errorMessage: optionalText(o, "errorMessage", where),
  };
}

function readConversation(value: unknown, where: string): RuvekConversation {
  const o = record(value, where);
  return {
    summary: readSummary(o.summary, `${where}.summary`),
    messages: list(o, "messages", where, readMessage),
    runs: list(o, "runs", where, readRun),
    toolCalls: list(o, "toolCalls", where, readToolCall),
    olderMessages: optionalInteger(o, "olderMessages", where) ?? 0,
    versions: o.versions === undefined ? [] : list(o, "versions", where, readVersions),
    knowledge: o.knowledge === undefined || o.knowledge === null ? null : readConversationKnowledge(o.knowledge, `${where}.knowledge`),
    given: readRunsGiven(o.receipts, `${where}.receipts`),
  };
}

function readVersions(value: unknown, where: string): RuvekMessageVersions {
  const o = record(value, where);
  return {
    messageId: text(o, "messageId", where),
    index: integer(o, "index", where),
    count: integer(o, "count", where),
    previousMessageId: optionalText(o, "previousMessageId", where),
    nextMessageId: optionalText(o, "nextMessageId", where),
  };
}

function readToolSpec(value: unknown, where: string): RuvekToolSpec {
  const o = record(value, where);
  return {
    toolId: text(o, "toolId", where),
    displayName: text(o, "displayName", where),
    description: text(o, "description", where),
    source: text(o, "source", where),
    capability: text(o, "capability", where),
    risk: text(o, "risk", where),
    requiresApproval: flag(o, "requiresApproval", where),
    enabled: flag(o, "enabled", where),
  };
}

function readPermission(value: unknown, where: string): RuvekToolPermission {
  const o = record(value, where);
  return {
    toolId: text(o, "toolId", where),
    enabled: flag(o, "enabled", where),
    approvalMode: text(o, "approvalMode", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

function readSkill(value: unknown, where: string): RuvekSkill {
  const o = record(value, where);
  return {
    skillId: text(o, "skillId", where),
    name: text(o, "name", where),
    triggerDescription: text(o, "triggerDescription", where),
    markdown: text(o, "markdown", where),
    toolAllowlist: list(o, "toolAllowlist", where, textItem),
    registryToolId: text(o, "registryToolId", where),
    enabled: flag(o, "enabled", where),
    createdAt: text(o, "createdAt", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

function readMcpServer(value: unknown, where: string): RuvekMcpServer {
  const o = record(value, where);
  return {
    serverId: text(o, "serverId", where),
    name: text(o, "name", where),
    transport: text(o, "transport", where),
    command: optionalText(o, "command", where),
    args: list(o, "args", where, textItem),
    envKeys: list(o, "envKeys", where, textItem),
    url: optionalText(o, "url", where),
    enabled: flag(o, "enabled", where),
    status: text(o, "status", where),
    lastError: optionalText(o, "lastError", where),
    tools: list(o, "tools", where, readToolSpec),
    createdAt: text(o, "createdAt", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

function readPreview(value: unknown, where: string): RuvekApprovalPreview {
  const o = record(value, where);
  const kind = o.kind;
  if (kind === "file_diff") {
    return {
      kind,
      tool: text(o, "tool", where),
      risk: text(o, "risk", where),
      path: text(o, "path", where),
      operation: text(o, "operation", where),
      beforeBytes: integer(o, "beforeBytes", where),
      afterBytes: integer(o, "afterBytes", where),
      beforeTruncated: flag(o, "beforeTruncated", where),
      diff: text(o, "diff", where),
    };
  }
  if (kind === "network_consent") {
    return {
      kind,
      tool: text(o, "tool", where),
      risk: text(o, "risk", where),
      method: text(o, "method", where),
      url: text(o, "url", where),
      host: optionalText(o, "host", where),
      bodyBytes: integer(o, "bodyBytes", where),
      timeoutMs: integer(o, "timeoutMs", where),
      maxBytes: integer(o, "maxBytes", where),
      credentialForwarding: flag(o, "credentialForwarding", where),
      redirects: flag(o, "redirects", where),
      hostWarning: optionalText(o, "hostWarning", where),
    };
  }
  if (kind === "shell_command") {
    return {
      kind,
      tool: text(o, "tool", where),
      risk: text(o, "risk", where),
      command: text(o, "command", where),
      cwd: text(o, "cwd", where),
      timeoutMs: integer(o, "timeoutMs", where),
      environment: text(o, "environment", where),
      message: text(o, "message", where),
    };
  }
  // "tool_request" and any kind a newer core may add: what every preview names.
  return {
    kind: "tool_request",
    tool: text(o, "tool", where),
    displayName: optionalText(o, "displayName", where),
    risk: optionalText(o, "risk", where),
    capability: optionalText(o, "capability", where),
    message: optionalText(o, "message", where),
  };
}

function readApproval(value: unknown, where: string): RuvekToolApproval {
  const o = record(value, where);
  return {
    approvalId: text(o, "approvalId", where),
    runId: text(o, "runId", where),
    toolCallId: text(o, "toolCallId", where),
    toolId: text(o, "toolId", where),
    status: text(o, "status", where),
    preview: readPreview(o.preview, `${where}.preview`),
    createdAt: text(o, "createdAt", where),
    resolvedAt: optionalText(o, "resolvedAt", where),
  };
}

function readOutcome(value: unknown, where: string): RuvekRunOutcome {
  const o = record(value, where);
  return {
    conversationId: text(o, "conversationId", where),
    userMessage: readMessage(o.userMessage, `${where}.userMessage`),
    run: readRun(o.run, `${where}.run`),
    assistantMessage: o.assistantMessage === null ? null : readMessage(o.assistantMessage, `${where}.assistantMessage`),
    toolCalls: list(o, "toolCalls", where, readToolCall),
  };
}

function readMemoryRecord(value: unknown, where: string): RuvekMemoryRecord {
  const o = record(value, where);
  return {
    memoryId: text(o, "memoryId", where),
    kind: text(o, "kind", where),
    title: text(o, "title", where),
    excerpt: text(o, "excerpt", where),
    tags: list(o, "tags", where, textItem),
    projectId: optionalText(o, "projectId", where),
    revision: integer(o, "revision", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

function readMemoryResult(value: unknown, where: string): RuvekMemoryReadResult {
  const o = record(value, where);
  const receipt: Fields = record(o.receipt, `${where}.receipt`);
  return {
    query: text(o, "query", where),
    scope: text(o, "scope", where),
    agentId: text(o, "agentId", where),
    records: list(o, "records", where, readMemoryRecord),
    omittedMemoryIds: list(o, "omittedMemoryIds", where, textItem),
    receipt: {
      receiptId: text(receipt, "receiptId", `${where}.receipt`),
      action: text(receipt, "action", `${where}.receipt`),
      status: text(receipt, "status", `${where}.receipt`),
      createdAt: text(receipt, "createdAt", `${where}.receipt`),
    },
    generatedAt: text(o, "generatedAt", where),
  };
}

function readSnapshot(value: unknown, where: string): RuvekRuntimeSnapshot {
  const o = record(value, where);
  return {
    identity: readIdentity(o.identity, `${where}.identity`),
    settings: readSettings(o.settings, `${where}.settings`),
    provider: readProvider(o.provider, `${where}.provider`),
    conversations: list(o, "conversations", where, readSummary),
    recentRuns: list(o, "recentRuns", where, readRun),
    toolRegistry: list(o, "toolRegistry", where, readToolSpec),
    toolPermissions: list(o, "toolPermissions", where, readPermission),
    pendingApprovals: list(o, "pendingApprovals", where, readApproval),
    mcpServers: list(o, "mcpServers", where, readMcpServer),
    skills: list(o, "skills", where, readSkill),
    updatedAt: text(o, "updatedAt", where),
    modelChange: o.modelChange === undefined || o.modelChange === null ? null : readModelChange(o.modelChange, `${where}.modelChange`),
    generationNotes: readGenerationNotes(o.generationNotes, `${where}.generationNotes`),
    maxOutputTokensCeiling: optionalInteger(o, "maxOutputTokensCeiling", where),
    openConversationId: optionalText(o, "openConversationId", where),
    knowledge: o.knowledge === undefined || o.knowledge === null ? null : readConversationKnowledge(o.knowledge, `${where}.knowledge`),
  };
}

function readModelChange(value: unknown, where: string): RuvekModelChange {
  const o = record(value, where);
  return { from: text(o, "from", where), to: text(o, "to", where), provenByCheck: o.provenByCheck === true };
}

/** What the model picker says when the core put the route's model in place of another route's. */
export function modelChangeSentence(change: RuvekModelChange, provider: string): string {
  const which = change.provenByCheck
    ? "the model the provider check answered with"
    : "from this provider's usual models (the provider check did not try it)";
  return `"${change.from}" is not offered by ${provider || "this provider"}, so Ruvek now answers with "${change.to}", ${which}. Choose another model here.`;
}

function readModel(value: unknown, where: string): RuvekProviderModel {
  const o = record(value, where);
  return {
    modelId: text(o, "modelId", where),
    label: text(o, "label", where),
    supportedAuthModes: list(o, "supportedAuthModes", where, textItem),
    isDefault: flag(o, "isDefault", where),
    selectable: flag(o, "selectable", where),
    executionReady: flag(o, "executionReady", where),
    source: text(o, "source", where),
  };
}

// Commands that answer nothing reply null.
function readNothing(value: unknown, where: string): null {
  if (value !== null && value !== undefined) throw new ShapeError(where);
  return null;
}

async function call<T>(name: string, args: Record<string, unknown>, read: (value: unknown, where: string) => T) {
  return parsed(name, await invoke(name, args), read);
}

export function parseRuvekRuntimeSnapshot(value: unknown, command = "read_ruvek_runtime_snapshot") {
  return parsed(command, value, readSnapshot);
}

export function parseRuvekConversation(value: unknown, command = "read_ruvek_conversation") {
  return parsed(command, value, readConversation);
}

// A route model change the core reported to a reader that does not show it
// (the core says it once), kept for the chat's next reading.
let unshownModelChange: RuvekModelChange | null = null;

export async function readRuvekRuntimeSnapshot(): Promise<RuvekRuntimeSnapshot> {
  const snapshot = await call("read_ruvek_runtime_snapshot", {}, readSnapshot);
  const kept = unshownModelChange;
  unshownModelChange = null;
  return snapshot.modelChange === null && kept !== null ? { ...snapshot, modelChange: kept } : snapshot;
}

/**
 * The assistant's provider state alone, for a view beside the chat: the
 * snapshot is read, and a model change it reports is kept for the chat.
 */
export async function readRuvekProviderState(): Promise<RuvekProviderState> {
  const snapshot = await call("read_ruvek_runtime_snapshot", {}, readSnapshot);
  if (snapshot.modelChange !== null) unshownModelChange = snapshot.modelChange;
  return snapshot.provider;
}

/**
 * The conversation's newest `turns` turns (a turn starts at a user message), or all of it; with
 * `before` (a message id) the `turns` turns just before that message.
 */
export async function readRuvekConversation(conversationId: string, turns?: number, before?: string): Promise<RuvekConversation> {
  const args = turns === undefined ? { conversationId } : before === undefined ? { conversationId, turns } : { conversationId, turns, before };
  return call("read_ruvek_conversation", args, readConversation);
}

/** Without a title the core names the conversation itself. */
export async function createRuvekConversation(title?: string): Promise<RuvekConversationSummary> {
  return call("create_ruvek_conversation", { input: title === undefined ? {} : { title } }, readSummary);
}

/** The conversation under its new title (trimmed, 1–180 characters, checked by the core). */
export async function renameRuvekConversation(conversationId: string, title: string): Promise<RuvekConversationSummary> {
  return call("rename_ruvek_conversation", { input: { conversationId, title } }, readSummary);
}

/** Keeps the conversation open in the chat for the account signed in, for its next visit or start. */
export async function rememberRuvekOpenConversation(conversationId: string): Promise<void> {
  await call("remember_ruvek_open_conversation", { conversationId }, () => undefined);
}

/** What the composer held unsent for a conversation (null: the conversation the next message starts). */
export interface RuvekDraft {
  readonly conversationId: string | null;
  readonly content: string;
  readonly updatedAt: string | null;
}

function readDraft(value: unknown, where: string): RuvekDraft {
  const o = record(value, where);
  return { conversationId: optionalText(o, "conversationId", where), content: text(o, "content", where), updatedAt: optionalText(o, "updatedAt", where) };
}

export async function readRuvekDraft(conversationId: string | null): Promise<RuvekDraft> {
  return call("read_ruvek_draft", conversationId === null ? {} : { conversationId }, readDraft);
}

/** Keeps the draft, sealed; blank content drops it. */
export async function saveRuvekDraft(conversationId: string | null, content: string): Promise<RuvekDraft> {
  return call("save_ruvek_draft", { input: conversationId === null ? { content } : { conversationId, content } }, readDraft);
}

/** What a delete took with the conversation. */
export interface RuvekConversationRemoval {
  readonly conversationId: string;
  readonly messages: number;
  readonly runs: number;
  readonly toolCalls: number;
  readonly approvals: number;
  readonly receipts: number;
}

function readRemoval(value: unknown, where: string): RuvekConversationRemoval {
  const o = record(value, where);
  return {
    conversationId: text(o, "conversationId", where),
    messages: integer(o, "messages", where),
    runs: integer(o, "runs", where),
    toolCalls: integer(o, "toolCalls", where),
    approvals: integer(o, "approvals", where),
    receipts: integer(o, "receipts", where),
  };
}

/** Stops the conversation's running reply, then removes the conversation with everything it holds. */
export async function deleteRuvekConversation(conversationId: string): Promise<RuvekConversationRemoval> {
  return call("delete_ruvek_conversation", { input: { conversationId } }, readRemoval);
}

/** A piece of a search result's passage: shown as text, the matching words marked. */
export interface RuvekSearchPiece {
  readonly text: string;
  readonly marked: boolean;
}

/** A conversation a search found: the message that matched (none when only its title did) and its passage. */
export interface RuvekSearchResult {
  readonly conversationId: string;
  readonly messageId: string | null;
  readonly title: string;
  readonly excerpt: readonly RuvekSearchPiece[];
}

/** A search's answer: what it found, and whether older conversations are still being indexed (so not all are searched yet). */
export interface RuvekSearchAnswer {
  readonly results: readonly RuvekSearchResult[];
  readonly stillIndexing: boolean;
}

function readSearchAnswer(value: unknown, where: string): RuvekSearchAnswer {
  const o = record(value, where);
  const results = list(o, "results", where, (item, at) => {
    const o = record(item, at);
    return {
      conversationId: text(o, "conversationId", at),
      messageId: optionalText(o, "messageId", at),
      title: text(o, "title", at),
      excerpt: list(o, "excerpt", at, (piece, p) => {
        const q = record(piece, p);
        return { text: text(q, "text", p), marked: flag(q, "marked", p) };
      }),
    };
  });
  return { results, stillIndexing: flag(o, "stillIndexing", where) };
}

/** The conversations whose title or messages hold every word of the query, each word as a word or its start. */
export async function searchRuvekConversations(query: string, limit?: number): Promise<RuvekSearchAnswer> {
  return call("search_ruvek_conversations", { input: limit === undefined ? { query } : { query, limit } }, readSearchAnswer);
}

export async function cancelRuvekRun(runId: string): Promise<RuvekRun> {
  return call("cancel_ruvek_run", { runId }, readRun);
}

export interface RuvekIdentityInput {
  readonly displayName: string;
  readonly avatarUri?: string;
  readonly voice?: string;
  readonly personality: string;
}

export async function updateRuvekIdentity(input: RuvekIdentityInput): Promise<RuvekIdentity> {
  return call("update_ruvek_identity", { input: withoutAbsent(input) }, readIdentity);
}

export interface RuvekRuntimeSettingsInput extends RuvekLimits, RuvekGenerationInput {
  readonly model: string;
  readonly mutatingApprovalMode: string;
  readonly allowCustomModel: boolean;
}

export async function updateRuvekRuntimeSettings(input: RuvekRuntimeSettingsInput): Promise<RuvekRuntimeSettings> {
  // The keys in the core's own order, so the record reads the same in either form.
  const ordered: Record<string, unknown> = { model: input.model };
  for (const key of RUVEK_LIMIT_KEYS) ordered[key] = input[key];
  ordered.mutatingApprovalMode = input.mutatingApprovalMode;
  ordered.temperature = input.temperature;
  ordered.topP = input.topP;
  ordered.maxOutputTokens = input.maxOutputTokens;
  ordered.allowCustomModel = input.allowCustomModel;
  return call("update_ruvek_runtime_settings", { input: ordered }, readSettings);
}

/** The conversation's own sampling values (null ones follow the account's); the core checks them. */
export async function updateRuvekConversationGeneration(
  conversationId: string,
  values: RuvekGenerationInput,
): Promise<RuvekConversationSummary> {
  const input = { conversationId, temperature: values.temperature, topP: values.topP, maxOutputTokens: values.maxOutputTokens };
  return call("update_ruvek_runtime_settings", { input }, readSummary);
}

/** The conversation's own local model (null follows the account's choice); the core checks it can run. */
export async function updateRuvekConversationModel(conversationId: string, model: string | null): Promise<RuvekConversationSummary> {
  return call("update_ruvek_runtime_settings", { input: { conversationId, model } }, readSummary);
}

export async function listRuvekModels(): Promise<RuvekProviderModel[]> {
  return call("list_ruvek_models", {}, (value, where) => listOf(value, where, readModel));
}

export interface RuvekToolPermissionInput {
  readonly toolId: string;
  readonly enabled: boolean;
  readonly approvalMode: string;
}

export async function setRuvekToolPermission(input: RuvekToolPermissionInput): Promise<RuvekToolPermission> {
  return call(
    "set_ruvek_tool_permission",
    { input: { toolId: input.toolId, enabled: input.enabled, approvalMode: input.approvalMode } },
    readPermission,
  );
}

export interface RuvekSkillInput {
  /** Absent for a new skill. */
  readonly skillId?: string;
  readonly name: string;
  readonly triggerDescription: string;
  readonly markdown: string;
  readonly toolAllowlist: readonly string[];
  readonly enabled: boolean;
}

export async function saveRuvekSkill(input: RuvekSkillInput): Promise<RuvekSkill> {
  return call("save_ruvek_skill", { input: withoutAbsent(input) }, readSkill);
}

export async function deleteRuvekSkill(skillId: string): Promise<null> {
  return call("delete_ruvek_skill", { skillId }, readNothing);
}

/** The export text: JSON the core wrote, handed on untouched. */
export async function exportRuvekSkills(): Promise<string> {
  return call("export_ruvek_skills", {}, textItem);
}

/** The skills the import created, in the order of the text. */
export async function importRuvekSkills(payload: string): Promise<RuvekSkill[]> {
  return call("import_ruvek_skills", { payload }, (value, where) => listOf(value, where, readSkill));
}

export interface RuvekMcpServerInput {
  /** Absent for a new server. */
  readonly serverId?: string;
  readonly name: string;
  readonly transport: "stdio" | "http";
  readonly command?: string;
  readonly args: readonly string[];
  /** New values by variable name; they go to the keyring. */
  readonly env: Readonly<Record<string, string>>;
  /** Names whose stored values stay as they are. */
  readonly preserveEnvKeys: readonly string[];
  readonly url?: string;
  readonly enabled: boolean;
}

export async function saveRuvekMcpServer(input: RuvekMcpServerInput): Promise<RuvekMcpServer> {
  return call("save_ruvek_mcp_server", { input: withoutAbsent(input) }, readMcpServer);
}

export async function refreshRuvekMcpServer(serverId: string): Promise<RuvekMcpServer> {
  return call("refresh_ruvek_mcp_server", { serverId }, readMcpServer);
}

export async function deleteRuvekMcpServer(serverId: string): Promise<null> {
  return call("delete_ruvek_mcp_server", { serverId }, readNothing);
}

/** The event every run sends its progress on, to every window. */
export const RUVEK_RUN_EVENT = "ruvek://run";

/** One step of a run as it happens; the store keeps the durable record. */
export type RuvekRunEvent =
  | { readonly type: "run_started"; readonly runId: string }
  | { readonly type: "iteration_started"; readonly runId: string; readonly n: number }
  | { readonly type: "token"; readonly runId: string; readonly delta: string }
  | { readonly type: "assistant_draft"; readonly runId: string; readonly text: string }
  | { readonly type: "tool_call"; readonly runId: string; readonly name: string; readonly argsPreview: string }
  | { readonly type: "tool_result"; readonly runId: string; readonly receiptPreview: string }
  | { readonly type: "approval_pending"; readonly runId: string; readonly approvalId: string }
  | { readonly type: "status"; readonly runId: string; readonly phase: string }
  | { readonly type: "run_finished"; readonly runId: string; readonly outcome: string }
  | { readonly type: "run_error"; readonly runId: string; readonly message: string };

/** A run event as the core sends it, or null for anything else (nothing is guessed). */
export function readRuvekRunEvent(payload: unknown): RuvekRunEvent | null {
  try {
    const o = record(payload, "event");
    const runId = text(o, "runId", "event");
    switch (o.type) {
      case "run_started":
        return { type: "run_started", runId };
      case "iteration_started":
        return { type: "iteration_started", runId, n: integer(o, "n", "event") };
      case "token":
        return { type: "token", runId, delta: text(o, "delta", "event") };
      case "assistant_draft":
        return { type: "assistant_draft", runId, text: text(o, "text", "event") };
      case "tool_call":
        return { type: "tool_call", runId, name: text(o, "name", "event"), argsPreview: text(o, "argsPreview", "event") };
      case "tool_result":
        return { type: "tool_result", runId, receiptPreview: text(o, "receiptPreview", "event") };
      case "approval_pending":
        return { type: "approval_pending", runId, approvalId: text(o, "approvalId", "event") };
      case "status":
        return { type: "status", runId, phase: text(o, "phase", "event") };
      case "run_finished":
        return { type: "run_finished", runId, outcome: text(o, "outcome", "event") };
      case "run_error":
        return { type: "run_error", runId, message: text(o, "message", "event") };
      default:
        return null;
    }
  } catch (error) {
    if (error instanceof ShapeError) return null;
    throw error;
  }
}

export function listenRuvekRuns(handler: (event: RuvekRunEvent) => void): Unlisten {
  return listen(RUVEK_RUN_EVENT, (payload) => {
    const event = readRuvekRunEvent(payload);
    if (event !== null) handler(event);
  });
}

export interface RuvekTurnInput {
  /** Absent: the turn starts a conversation of its own. */
  readonly conversationId?: string;
  readonly content: string;
  /** The same id for a resend of the same turn, so the core answers with the first run. */
  readonly requestId: string;
  /** The title of the conversation the turn starts (without `conversationId`). */
  readonly title?: string;
  /** Files attached to the turn; the core sends what their chips read. */
  readonly attachments?: readonly (
    | { readonly path: string }
    | { readonly name: string; readonly data: string }
    | { readonly name: string; readonly pasted: string }
  )[];
}

export async function executeRuvekTurn(input: RuvekTurnInput): Promise<RuvekRunOutcome> {
  const ordered: Record<string, unknown> = {};
  if (input.conversationId !== undefined) ordered.conversationId = input.conversationId;
  ordered.content = input.content;
  ordered.requestId = input.requestId;
  if (input.conversationId === undefined && input.title !== undefined) ordered.title = input.title;
  if (input.attachments !== undefined && input.attachments.length > 0) ordered.attachments = input.attachments;
  return call("execute_ruvek_turn", { input: ordered }, readOutcome);
}

export async function retryRuvekRun(runId: string): Promise<RuvekRunOutcome> {
  return call("retry_ruvek_run", { runId }, readOutcome);
}

/**
 * `content` as a new version of the sent message `messageId`: the answers
 * after it stay as the earlier version and a run starts from the new one.
 * The same `requestId` for a resend of the same edit answers with its run.
 */
export async function editRuvekMessage(input: {
  readonly conversationId: string;
  readonly messageId: string;
  readonly content: string;
  readonly requestId: string;
}): Promise<RuvekRunOutcome> {
  const { conversationId, messageId, content, requestId } = input;
  return call("edit_ruvek_message", { input: { conversationId, messageId, content, requestId } }, readOutcome);
}

/** A new answer to the question the answer `messageId` answers, with `model` or the account's. */
export async function regenerateRuvekAnswer(input: {
  readonly conversationId: string;
  readonly messageId: string;
  readonly requestId: string;
  readonly model?: string;
}): Promise<RuvekRunOutcome> {
  const { conversationId, messageId, requestId, model } = input;
  const ordered: Record<string, unknown> = { conversationId, messageId, requestId };
  if (model !== undefined) ordered.model = model;
  return call("regenerate_ruvek_answer", { input: ordered }, readOutcome);
}

/** A new run that goes on with the stopped or cut answer `messageId`; its text follows that answer. */
export async function continueRuvekAnswer(input: {
  readonly conversationId: string;
  readonly messageId: string;
  readonly requestId: string;
}): Promise<RuvekRunOutcome> {
  const { conversationId, messageId, requestId } = input;
  return call("continue_ruvek_answer", { input: { conversationId, messageId, requestId } }, readOutcome);
}

/** Shows the version `messageId` of a message; the next turn continues from it. */
export async function showRuvekMessageVersion(conversationId: string, messageId: string): Promise<null> {
  return call("show_ruvek_message_version", { input: { conversationId, messageId } }, readNothing);
}

export async function resolveRuvekToolApproval(approvalId: string, approve: boolean): Promise<RuvekRunOutcome> {
  return call("resolve_ruvek_tool_approval", { input: { approvalId, approve } }, readOutcome);
}

/** Without `maxResults` the core picks its default bound. */
export async function readRuvekMemory(query: string, maxResults?: number): Promise<RuvekMemoryReadResult> {
  const input: Record<string, unknown> = { query };
  if (maxResults !== undefined) input.maxResults = maxResults;
  return call("read_ruvek_memory", { input }, readMemoryResult);
}

function withoutAbsent<T extends object>(input: T): Record<string, unknown> {
  return Object.fromEntries(Object.entries(input).filter(([, v]) => v !== undefined));
}

/** The event every window is sent once a conversation was created, renamed or deleted. */
export const RUVEK_CONVERSATIONS_EVENT = "ruvek://conversations";

export interface RuvekConversationChange {
  readonly conversationId: string;
  /** "versions": the line the conversation shows changed (an edit, a regenerate, another version shown). */
  readonly change: "created" | "renamed" | "deleted" | "versions";
}

/** A conversation change as the core sends it, or null for anything else. */
export function readRuvekConversationChange(payload: unknown): RuvekConversationChange | null {
  try {
    const o = record(payload, "event");
    const conversationId = text(o, "conversationId", "event");
    const change = o.change;
    if (change !== "created" && change !== "renamed" && change !== "deleted" && change !== "versions") return null;
    return { conversationId, change };
  } catch (error) {
    if (error instanceof ShapeError) return null;
    throw error;
  }
}

export function listenRuvekConversations(handler: (change: RuvekConversationChange) => void): Unlisten {
  return listen(RUVEK_CONVERSATIONS_EVENT, (payload) => {
    const change = readRuvekConversationChange(payload);
    if (change !== null) handler(change);
  });
}

/** Where an export went and what it wrote. */
export interface RuvekConversationExport {
  readonly conversationId: string;
  readonly path: string;
  readonly format: "markdown" | "json";
  readonly messages: number;
  readonly bytes: number;
  /** Whether what looks like a credential was replaced in the file. */
  readonly credentialsLeftOut: boolean;
  /** How many credentials were replaced by "[redacted]". */
  readonly credentialsReplaced: number;
}

function readExport(value: unknown, where: string): RuvekConversationExport {
  const o = record(value, where);
  const format = o.format;
  if (format !== "markdown" && format !== "json") throw new ShapeError(where);
  return {
    conversationId: text(o, "conversationId", where),
    path: text(o, "path", where),
    format,
    messages: integer(o, "messages", where),
    bytes: integer(o, "bytes", where),
    credentialsLeftOut: flag(o, "credentialsLeftOut", where),
    credentialsReplaced: integer(o, "credentialsReplaced", where),
  };
}

/**
 * Writes the conversation to `path` (chosen in the save dialog) as Markdown or JSON, with what looks like a
 * credential replaced by "[redacted]" unless `leaveOutCredentials` is false.
 */
export async function exportRuvekConversation(
  conversationId: string,
  format: "markdown" | "json",
  path: string,
  leaveOutCredentials: boolean,
): Promise<RuvekConversationExport> {
  return call("export_ruvek_conversation", { input: { conversationId, format, path, leaveOutCredentials } }, readExport);
}

/**
 * Reads a conversation's JSON export as a new conversation; its summary. With `importId` the core tells its
 * progress on RUVEK_IMPORT_PROGRESS_EVENT and cancelRuvekConversationImport stops it.
 */
export async function importRuvekConversation(path: string, importId?: string): Promise<RuvekConversationSummary> {
  return call("import_ruvek_conversation", { input: importId === undefined ? { path } : { path, importId } }, readSummary);
}

/** What the core answers an import that Stop ended: nothing of it was kept. */
export const RUVEK_IMPORT_STOPPED = "Import stopped. Nothing was kept.";

/** Stops the import named `importId` at its next step (also before it started). */
export async function cancelRuvekConversationImport(importId: string): Promise<void> {
  await call("cancel_ruvek_conversation_import", { importId }, () => undefined);
}

/** The event an import sends as it writes its messages. */
export const RUVEK_IMPORT_PROGRESS_EVENT = "ruvek://import-progress";

export interface RuvekImportProgress {
  readonly importId: string;
  readonly written: number;
  readonly total: number;
}

export function listenRuvekImportProgress(handler: (progress: RuvekImportProgress) => void): Unlisten {
  return listenProgress(RUVEK_IMPORT_PROGRESS_EVENT, "importId", (name, written, total) =>
    handler({ importId: name, written, total }),
  );
}

// A file's progress event, {<key>, "written", "total"}; a payload of another shape is passed over.
function listenProgress(event: string, key: string, handler: (name: string, written: number, total: number) => void): Unlisten {
  return listen(event, (payload) => {
    try {
      const o = record(payload, "event");
      handler(text(o, key, "event"), integer(o, "written", "event"), integer(o, "total", "event"));
    } catch (error) {
      if (!(error instanceof ShapeError)) throw error;
    }
  });
}

/** The event an export sends as it writes its file. */
export const RUVEK_EXPORT_PROGRESS_EVENT = "ruvek://export-progress";

export interface RuvekExportProgress {
  readonly conversationId: string;
  readonly written: number;
  readonly total: number;
}

export function listenRuvekExportProgress(handler: (progress: RuvekExportProgress) => void): Unlisten {
  return listenProgress(RUVEK_EXPORT_PROGRESS_EVENT, "conversationId", (name, written, total) =>
    handler({ conversationId: name, written, total }),
  );
}

/** The file name a save dialog proposes for a conversation: its title without characters file names refuse. */
export function exportFileName(title: string, format: "markdown" | "json"): string {
  const base = title.replace(/[\u0000-\u001f\u007f/\\:*?"<>|]+/g, " ").replace(/\s+/g, " ").trim().slice(0, 120);
  return `${base === "" || base === "." || base === ".." ? "Conversation" : base}.${format === "json" ? "json" : "md"}`;
}
