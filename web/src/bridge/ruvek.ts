// Typed helpers for the Ruvek assistant's commands. Each reply is checked for
// the parts the Ruvek area reads; anything else the core sends passes by. A
// reply of the wrong shape becomes an error sentence naming the command.
import {
  flag,
  integer,
  list,
  listOf,
  optionalText,
  record,
  ShapeError,
  text,
  textItem,
} from "./shape";
import { invoke } from "./talix";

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

export interface RuvekRuntimeSettings extends RuvekLimits {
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
}

export interface RuvekConversationSummary {
  readonly conversationId: string;
  readonly title: string;
  readonly status: string;
  readonly lastMessageAt: string | null;
  readonly lastMessagePreview: string | null;
  readonly createdAt: string;
  readonly updatedAt: string;
}

export interface RuvekMessage {
  readonly messageId: string;
  readonly conversationId: string;
  readonly runId: string | null;
  readonly requestId: string | null;
  readonly role: string;
  readonly content: string;
  readonly status: string;
  readonly createdAt: string;
}

export interface RuvekRun {
  readonly runId: string;
  readonly conversationId: string;
  readonly attempt: number;
  readonly model: string;
  readonly status: string;
  readonly cancellationRequested: boolean;
  readonly errorCode: string | null;
  readonly errorMessage: string | null;
  readonly exitReason: string | null;
  readonly iterationCount: number;
  readonly toolCallCount: number;
  readonly createdAt: string;
  readonly finishedAt: string | null;
}

export interface RuvekToolCall {
  readonly toolCallId: string;
  readonly runId: string;
  readonly toolId: string;
  readonly iteration: number;
  readonly status: string;
  readonly errorMessage: string | null;
}

export interface RuvekConversation {
  readonly summary: RuvekConversationSummary;
  readonly messages: readonly RuvekMessage[];
  readonly runs: readonly RuvekRun[];
  readonly toolCalls: readonly RuvekToolCall[];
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

export interface RuvekRuntimeSnapshot {
  readonly identity: RuvekIdentity;
  readonly settings: RuvekRuntimeSettings;
  readonly provider: RuvekProviderState;
  readonly conversations: readonly RuvekConversationSummary[];
  readonly recentRuns: readonly RuvekRun[];
  readonly toolRegistry: readonly RuvekToolSpec[];
  readonly toolPermissions: readonly RuvekToolPermission[];
  readonly mcpServers: readonly RuvekMcpServer[];
  readonly skills: readonly RuvekSkill[];
  readonly updatedAt: string;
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
    createdAt: text(o, "createdAt", where),
  };
}

function readRun(value: unknown, where: string): RuvekRun {
  const o = record(value, where);
  return {
    runId: text(o, "runId", where),
    conversationId: text(o, "conversationId", where),
    attempt: integer(o, "attempt", where),
    model: text(o, "model", where),
    status: text(o, "status", where),
    cancellationRequested: flag(o, "cancellationRequested", where),
    errorCode: optionalText(o, "errorCode", where),
    errorMessage: optionalText(o, "errorMessage", where),
    exitReason: optionalText(o, "exitReason", where),
    iterationCount: integer(o, "iterationCount", where),
    toolCallCount: integer(o, "toolCallCount", where),
    createdAt: text(o, "createdAt", where),
    finishedAt: optionalText(o, "finishedAt", where),
  };
}

function readToolCall(value: unknown, where: string): RuvekToolCall {
  const o = record(value, where);
  return {
    toolCallId: text(o, "toolCallId", where),
    runId: text(o, "runId", where),
    toolId: text(o, "toolId", where),
    iteration: integer(o, "iteration", where),
    status: text(o, "status", where),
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
    mcpServers: list(o, "mcpServers", where, readMcpServer),
    skills: list(o, "skills", where, readSkill),
    updatedAt: text(o, "updatedAt", where),
  };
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

export async function readRuvekRuntimeSnapshot(): Promise<RuvekRuntimeSnapshot> {
  return call("read_ruvek_runtime_snapshot", {}, readSnapshot);
}

export async function readRuvekConversation(conversationId: string): Promise<RuvekConversation> {
  return call("read_ruvek_conversation", { conversationId }, readConversation);
}

/** Without a title the core names the conversation itself. */
export async function createRuvekConversation(title?: string): Promise<RuvekConversationSummary> {
  return call("create_ruvek_conversation", { input: title === undefined ? {} : { title } }, readSummary);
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

export interface RuvekRuntimeSettingsInput extends RuvekLimits {
  readonly model: string;
  readonly mutatingApprovalMode: string;
  readonly allowCustomModel: boolean;
}

export async function updateRuvekRuntimeSettings(input: RuvekRuntimeSettingsInput): Promise<RuvekRuntimeSettings> {
  // The keys in the core's own order, so the record reads the same in either form.
  const ordered: Record<string, unknown> = { model: input.model };
  for (const key of RUVEK_LIMIT_KEYS) ordered[key] = input[key];
  ordered.mutatingApprovalMode = input.mutatingApprovalMode;
  ordered.allowCustomModel = input.allowCustomModel;
  return call("update_ruvek_runtime_settings", { input: ordered }, readSettings);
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

function withoutAbsent<T extends object>(input: T): Record<string, unknown> {
  return Object.fromEntries(Object.entries(input).filter(([, v]) => v !== undefined));
}
