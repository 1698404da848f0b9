// Typed helpers for the core commands the interface calls so far. Each one
// checks the shape of the answer, so a wrong answer surfaces as an error at the
// call instead of as a broken view later.
import {
  flag,
  integer,
  list,
  optionalInteger,
  optionalText,
  record,
  ShapeError,
  text,
  textItem,
  type Fields,
} from "./shape";
import { invoke } from "./talix";

/** The start-up outcome the core publishes once per process. */
export interface WorkspaceRepairStatus {
  readonly required: boolean;
  readonly message: string;
  readonly details: readonly string[];
}

export const REPAIR_READY_MESSAGE = "TALIX OS workspace is ready.";
export const REPAIR_STARTED_SAFELY_MESSAGE =
  "TALIX OS started safely. Some preserved account or legacy repair work remains pending.";
export const REPAIR_STOPPED_MESSAGE = "TALIX OS could not finish starting. Your workspace has been preserved.";
/** The same stop where no workspace had been made yet. */
export const REPAIR_STOPPED_BEFORE_WORKSPACE_MESSAGE = "TALIX OS could not finish starting. Nothing was made on this computer.";
/** The same stop where only the workspace's empty folders had been made. */
export const REPAIR_STOPPED_WITH_EMPTY_FOLDERS_MESSAGE =
  "TALIX OS could not finish starting. Only the empty folders of a workspace were made on this computer.";
/** The same stop where the disk was full when the first workspace was to be made. */
export const REPAIR_STOPPED_NOTHING_COULD_BE_MADE_MESSAGE =
  "TALIX OS could not finish starting. The disk is full, so nothing could be made on this computer: free some space, then start TALIX OS again.";

export const MALFORMED_REPAIR_STATUS_SENTENCE =
  "The core answered read_workspace_repair_status with a value that is not a repair status.";

export function parseWorkspaceRepairStatus(value: unknown): WorkspaceRepairStatus {
  const v = value as { required?: unknown; message?: unknown; details?: unknown } | null;
  if (
    v === null ||
    typeof v !== "object" ||
    typeof v.required !== "boolean" ||
    typeof v.message !== "string" ||
    !Array.isArray(v.details) ||
    !v.details.every((d) => typeof d === "string")
  ) {
    throw new Error(MALFORMED_REPAIR_STATUS_SENTENCE);
  }
  return { required: v.required, message: v.message, details: [...(v.details as string[])] };
}

export type RepairOutcome = "ready" | "attention" | "stopped";

/**
 * How the interface treats a status: "ready" opens the application, "stopped"
 * means start-up did not finish and nothing else can work in this process,
 * and anything else that needs attention lets the user read it and go on.
 */
export function repairOutcome(status: WorkspaceRepairStatus): RepairOutcome {
  if (!status.required) return "ready";
  if (
    status.message === REPAIR_STOPPED_MESSAGE ||
    status.message === REPAIR_STOPPED_BEFORE_WORKSPACE_MESSAGE ||
    status.message === REPAIR_STOPPED_WITH_EMPTY_FOLDERS_MESSAGE ||
    status.message === REPAIR_STOPPED_NOTHING_COULD_BE_MADE_MESSAGE
  )
    return "stopped";
  return "attention";
}

export async function readWorkspaceRepairStatus(): Promise<WorkspaceRepairStatus> {
  return parseWorkspaceRepairStatus(await invoke("read_workspace_repair_status"));
}

/**
 * How far start-up has got while it runs, the one thing the core answers
 * then: the phase of its long step ("workspace", "assistant", "account"), or
 * the counted step within it ("schema", "index_build", "continuity_check",
 * "continuity_seal", "assistant_schema", "memory_schema", "notes_rescreen",
 * "notes_backfill")
 * with how many of its things are done of how many; or no phase. A phase
 * this page does not know is kept as it came (a newer core's step).
 */
export interface StartupProgress {
  readonly phase: string | null;
  readonly checked: number | null;
  readonly total: number | null;
}

export async function readStartupProgress(): Promise<StartupProgress> {
  const where = "read_startup_progress";
  const o = record(await invoke(where), where);
  const phase = optionalText(o, "phase", where);
  return { phase, checked: optionalInteger(o, "checked", where), total: optionalInteger(o, "total", where) };
}

/** What the connection check found; the sentence in `message` belongs to the status. */
export type AccountConnectionStatus = "signed_out" | "reconnect_required" | "connected" | "unavailable";

/** The answer of check_account_connection. */
export interface AccountConnection {
  readonly status: AccountConnectionStatus;
  readonly message: string;
  /** When the answer was built: RFC 3339 UTC, whole seconds, "Z". */
  readonly checkedAt: string;
}

const ACCOUNT_CONNECTION_STATUSES: readonly string[] = ["signed_out", "reconnect_required", "connected", "unavailable"];

export const MALFORMED_ACCOUNT_CONNECTION_SENTENCE =
  "The core answered check_account_connection with a value that is not a connection result.";
export const MALFORMED_SIGN_IN_HINT_SENTENCE =
  "The core answered read_account_sign_in_hint with a value that is not an e-mail address or null.";

export function parseAccountConnection(value: unknown): AccountConnection {
  const v = value as { status?: unknown; message?: unknown; checkedAt?: unknown } | null;
  if (
    v === null ||
    typeof v !== "object" ||
    typeof v.status !== "string" ||
    !ACCOUNT_CONNECTION_STATUSES.includes(v.status) ||
    typeof v.message !== "string" ||
    typeof v.checkedAt !== "string"
  ) {
    throw new Error(MALFORMED_ACCOUNT_CONNECTION_SENTENCE);
  }
  return { status: v.status as AccountConnectionStatus, message: v.message, checkedAt: v.checkedAt };
}

/** The sign-in hint: the e-mail address to pre-fill, or null when there is none. */
export function parseSignInHint(value: unknown): string | null {
  if (value === null || typeof value === "string") return value;
  throw new Error(MALFORMED_SIGN_IN_HINT_SENTENCE);
}

/** Asks the account service whether the signed-in account's stored session is still accepted. */
export async function checkAccountConnection(): Promise<AccountConnection> {
  return parseAccountConnection(await invoke("check_account_connection"));
}

export async function readAccountSignInHint(): Promise<string | null> {
  return parseSignInHint(await invoke("read_account_sign_in_hint"));
}

// ---------------------------------------------------------------------------
// The workspace state document (AppState) and the commands that answer it.
//
// Every save command answers the whole document after its write, so the
// interface keeps one document and replaces it with each answer. Only the
// parts the views read are checked and kept; the other sections pass by.

/**
 * The account status of a signed-in account whose session the service would
 * not renew: nothing runs for it until the user signs in again.
 */
export const RECONNECT_REQUIRED_STATUS = "reconnect_required";

/** The local record of the sign-in: the document's "account" section. */
export interface AccountSection {
  readonly status: string;
  readonly accountId: number | null;
  readonly email: string | null;
  readonly displayName: string | null;
  readonly message: string;
  readonly signedIn: boolean;
  readonly authorityRevision: number;
  readonly updatedAt: string;
}

/** One action a command carried out; the document lists the newest first. */
export interface Receipt {
  readonly id: string;
  readonly timestamp: string;
  readonly action: string;
  readonly target: string;
  readonly result: string;
  readonly proof: string;
}

export interface AgentProfile {
  readonly id: string;
  readonly name: string;
  readonly runtime: string;
  readonly hostId: string | null;
  readonly role: string;
  readonly soulPath: string | null;
  readonly workingDirectory: string | null;
  readonly messageCommand: string | null;
  readonly risk: string;
  readonly status: string;
  readonly updatedAt: string;
}

export interface ToolCapability {
  readonly id: string;
  readonly name: string;
  readonly description: string;
  readonly category: string;
  readonly risk: string;
  readonly defaultApproval: string;
  readonly requiresReceipt: boolean;
  readonly enabled: boolean;
}

export interface AgentToolPolicy {
  readonly seatId: string;
  readonly allowedCapabilityIds: readonly string[];
  readonly approvalMode: string;
  readonly memoryAccess: string;
  readonly receiptScope: string;
  readonly updatedAt: string;
}

export interface AgentSeat {
  readonly id: string;
  readonly name: string;
  readonly kind: string;
  readonly runtime: string;
  readonly role: string;
  readonly description: string;
  readonly hostId: string | null;
  readonly agentId: string | null;
  readonly modelProvider: string | null;
  readonly modelId: string | null;
  readonly status: string;
  readonly userConfigurable: boolean;
  readonly toolPolicy: AgentToolPolicy;
  readonly updatedAt: string;
}

/** A machine; its sudo password, if any, lives only in the OS keyring. */
export interface Machine {
  readonly id: string;
  readonly name: string;
  readonly role: string;
  readonly os: string;
  readonly kind: string;
  readonly sshHost: string | null;
  readonly sudoAccess: boolean;
  readonly tags: readonly string[];
  readonly status: string;
  readonly updatedAt: string;
}

export interface ProjectProfile {
  readonly id: string;
  readonly name: string;
  readonly kind: string;
  readonly sourcePath: string | null;
  readonly sourceHost: string | null;
  readonly remotePath: string | null;
  readonly url: string | null;
  readonly goalMd: string | null;
  readonly logoRef: string | null;
  readonly status: string;
  readonly ownerAccountRef: string;
  readonly revision: number;
  readonly updatedAt: string;
}

/** The workspace's memory vault: a folder here or on a paired machine. */
export interface MemoryVault {
  readonly id: string;
  readonly name: string;
  /** "local_folder" or "attached_machine". */
  readonly connectorKind: string;
  readonly machineId: string | null;
  readonly rootPath: string;
  /** "ready" until the first index, then "indexed". */
  readonly status: string;
  readonly noteCount: number;
  readonly linkCount: number;
  readonly manifestPath: string | null;
  readonly updatedAt: string;
  /** Notes the last sync could not read or name: all of them counted, the first ones listed. */
  readonly skippedNoteCount: number;
  readonly skippedNotes: readonly SkippedVaultNote[];
}

export interface SkippedVaultNote {
  readonly path: string;
  readonly reason: string;
}

/** One indexed vault note (the document holds the 200 most recently updated). */
export interface MemoryNote {
  readonly id: string;
  readonly title: string;
  readonly path: string;
  readonly relativePath: string;
  readonly hash: string;
  readonly tags: readonly string[];
  readonly links: readonly string[];
  readonly backlinks: readonly string[];
  readonly frontmatter: readonly string[];
  readonly attachments: readonly string[];
  readonly projectRefs: readonly string[];
  readonly agentRefs: readonly string[];
  readonly source: string;
  readonly updatedAt: string;
}

/** One agent's access to the vault. */
export interface MemoryAgentLink {
  readonly agentId: string;
  readonly enabled: boolean;
  readonly accessMode: string;
  readonly scopes: readonly string[];
  readonly updatedAt: string;
}

/** The parts of the state document that the views read. */
export interface AppState {
  readonly rootPath: string;
  readonly folders: readonly string[];
  readonly account: AccountSection;
  /** The provider setup as its subsystem publishes it; an empty object when there is none. */
  readonly provider: Readonly<Record<string, unknown>>;
  readonly memoryVault: MemoryVault;
  readonly memoryNotes: readonly MemoryNote[];
  readonly memoryLinks: readonly MemoryAgentLink[];
  readonly agentSeats: readonly AgentSeat[];
  readonly toolCapabilities: readonly ToolCapability[];
  readonly machines: readonly Machine[];
  readonly agents: readonly AgentProfile[];
  readonly projects: readonly ProjectProfile[];
  readonly receipts: readonly Receipt[];
  /** Saved dashboards, by name then address. */
  readonly dashboards: readonly DashboardProfile[];
  /**
   * Where the document stands among the core's answers: one read later
   * than a commit has a higher number than one read before it.
   */
  readonly revision: number;
}

/** A saved dashboard: an agent system's web page on a machine, with its route. */
export interface DashboardProfile {
  readonly id: string;
  readonly name: string;
  readonly runtime: string;
  readonly hostId: string | null;
  readonly url: string;
  readonly routeMode: string;
  readonly source: string;
  readonly status: string;
  readonly updatedAt: string;
}

function parseDashboardProfile(value: unknown, where: string): DashboardProfile {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    name: text(o, "name", where),
    runtime: text(o, "runtime", where),
    hostId: optionalText(o, "hostId", where),
    url: text(o, "url", where),
    routeMode: text(o, "routeMode", where),
    source: text(o, "source", where),
    status: text(o, "status", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

export function malformedAppStateSentence(command: string, where: string): string {
  return `The core answered ${command} with a value that is not a workspace state document: ${where} is missing or has the wrong type.`;
}

function parseAccountSection(value: unknown, where: string): AccountSection {
  const o = record(value, where);
  return {
    status: text(o, "status", where),
    accountId: optionalInteger(o, "accountId", where),
    email: optionalText(o, "email", where),
    displayName: optionalText(o, "displayName", where),
    message: text(o, "message", where),
    signedIn: flag(o, "signedIn", where),
    authorityRevision: integer(o, "authorityRevision", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

function parseReceipt(value: unknown, where: string): Receipt {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    timestamp: text(o, "timestamp", where),
    action: text(o, "action", where),
    target: text(o, "target", where),
    result: text(o, "result", where),
    proof: text(o, "proof", where),
  };
}

function parseAgentProfile(value: unknown, where: string): AgentProfile {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    name: text(o, "name", where),
    runtime: text(o, "runtime", where),
    hostId: optionalText(o, "hostId", where),
    role: text(o, "role", where),
    soulPath: optionalText(o, "soulPath", where),
    workingDirectory: optionalText(o, "workingDirectory", where),
    messageCommand: optionalText(o, "messageCommand", where),
    risk: text(o, "risk", where),
    status: text(o, "status", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

function parseToolCapability(value: unknown, where: string): ToolCapability {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    name: text(o, "name", where),
    description: text(o, "description", where),
    category: text(o, "category", where),
    risk: text(o, "risk", where),
    defaultApproval: text(o, "defaultApproval", where),
    requiresReceipt: flag(o, "requiresReceipt", where),
    enabled: flag(o, "enabled", where),
  };
}

function parseToolPolicy(value: unknown, where: string): AgentToolPolicy {
  const o = record(value, where);
  return {
    seatId: text(o, "seatId", where),
    allowedCapabilityIds: list(o, "allowedCapabilityIds", where, textItem),
    approvalMode: text(o, "approvalMode", where),
    memoryAccess: text(o, "memoryAccess", where),
    receiptScope: text(o, "receiptScope", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

function parseAgentSeat(value: unknown, where: string): AgentSeat {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    name: text(o, "name", where),
    kind: text(o, "kind", where),
    runtime: text(o, "runtime", where),
    role: text(o, "role", where),
    description: text(o, "description", where),
    hostId: optionalText(o, "hostId", where),
    agentId: optionalText(o, "agentId", where),
    modelProvider: optionalText(o, "modelProvider", where),
    modelId: optionalText(o, "modelId", where),
    status: text(o, "status", where),
    userConfigurable: flag(o, "userConfigurable", where),
    toolPolicy: parseToolPolicy(o.toolPolicy, `${where}.toolPolicy`),
    updatedAt: text(o, "updatedAt", where),
  };
}

function parseMachine(value: unknown, where: string): Machine {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    name: text(o, "name", where),
    role: text(o, "role", where),
    os: text(o, "os", where),
    kind: text(o, "kind", where),
    sshHost: optionalText(o, "sshHost", where),
    sudoAccess: flag(o, "sudoAccess", where),
    tags: list(o, "tags", where, textItem),
    status: text(o, "status", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

function parseMemoryVault(value: unknown, where: string): MemoryVault {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    name: text(o, "name", where),
    connectorKind: text(o, "connectorKind", where),
    machineId: optionalText(o, "machineId", where),
    rootPath: text(o, "rootPath", where),
    status: text(o, "status", where),
    noteCount: integer(o, "noteCount", where),
    linkCount: integer(o, "linkCount", where),
    manifestPath: optionalText(o, "manifestPath", where),
    updatedAt: text(o, "updatedAt", where),
    skippedNoteCount: integer(o, "skippedNoteCount", where),
    skippedNotes: list(o, "skippedNotes", where, (item, at) => {
      const n = record(item, at);
      return { path: text(n, "path", at), reason: text(n, "reason", at) };
    }),
  };
}

function parseMemoryNote(value: unknown, where: string): MemoryNote {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    title: text(o, "title", where),
    path: text(o, "path", where),
    relativePath: text(o, "relativePath", where),
    hash: text(o, "hash", where),
    tags: list(o, "tags", where, textItem),
    links: list(o, "links", where, textItem),
    backlinks: list(o, "backlinks", where, textItem),
    frontmatter: list(o, "frontmatter", where, textItem),
    attachments: list(o, "attachments", where, textItem),
    projectRefs: list(o, "projectRefs", where, textItem),
    agentRefs: list(o, "agentRefs", where, textItem),
    source: text(o, "source", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

function parseMemoryAgentLink(value: unknown, where: string): MemoryAgentLink {
  const o = record(value, where);
  return {
    agentId: text(o, "agentId", where),
    enabled: flag(o, "enabled", where),
    accessMode: text(o, "accessMode", where),
    scopes: list(o, "scopes", where, textItem),
    updatedAt: text(o, "updatedAt", where),
  };
}

function parseProjectProfile(value: unknown, where: string): ProjectProfile {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    name: text(o, "name", where),
    kind: text(o, "kind", where),
    sourcePath: optionalText(o, "sourcePath", where),
    sourceHost: optionalText(o, "sourceHost", where),
    remotePath: optionalText(o, "remotePath", where),
    url: optionalText(o, "url", where),
    goalMd: optionalText(o, "goalMd", where),
    logoRef: optionalText(o, "logoRef", where),
    status: text(o, "status", where),
    ownerAccountRef: text(o, "ownerAccountRef", where),
    revision: integer(o, "revision", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

/**
 * Checks a state document answered by `command` and keeps the parts the views
 * read. A wrong value throws a sentence that names the command and the place.
 */
export function parseAppState(value: unknown, command = "bootstrap_workspace"): AppState {
  try {
    const o = record(value, "the answer");
    const where = "AppState";
    return {
      rootPath: text(o, "rootPath", where),
      folders: list(o, "folders", where, textItem),
      account: parseAccountSection(o.account, `${where}.account`),
      provider: { ...record(o.provider, `${where}.provider`) },
      memoryVault: parseMemoryVault(o.memoryVault, `${where}.memoryVault`),
      memoryNotes: list(o, "memoryNotes", where, parseMemoryNote),
      memoryLinks: list(o, "memoryLinks", where, parseMemoryAgentLink),
      agentSeats: list(o, "agentSeats", where, parseAgentSeat),
      toolCapabilities: list(o, "toolCapabilities", where, parseToolCapability),
      machines: list(o, "machines", where, parseMachine),
      agents: list(o, "agents", where, parseAgentProfile),
      projects: list(o, "projects", where, parseProjectProfile),
      receipts: list(o, "receipts", where, parseReceipt),
      // Documents of cores without saved dashboards carry none.
      dashboards: o.dashboards === undefined ? [] : list(o, "dashboards", where, parseDashboardProfile),
      revision: integer(o, "revision", where),
    };
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedAppStateSentence(command, error.where));
    throw error;
  }
}

/** The answer of read_agent_soul and read_agent_file. */
export interface AgentFile {
  readonly content: string;
  readonly path: string;
  /** "local filesystem", or the SSH host of the agent's machine. */
  readonly source: string;
}

export function malformedAgentFileSentence(command: string): string {
  return `The core answered ${command} with a value that is not a file with its content, path and source.`;
}

export function parseAgentFile(value: unknown, command: string): AgentFile {
  const v = value as { content?: unknown; path?: unknown; source?: unknown } | null;
  if (
    v === null ||
    typeof v !== "object" ||
    typeof v.content !== "string" ||
    typeof v.path !== "string" ||
    typeof v.source !== "string"
  ) {
    throw new Error(malformedAgentFileSentence(command));
  }
  return { content: v.content, path: v.path, source: v.source };
}

// Optional inputs go to the core only when they are set: an absent `id`, for
// one, asks for a new record, while an empty one would be used as the id.
function withoutAbsent<T extends object>(input: T): Record<string, unknown> {
  return Object.fromEntries(Object.entries(input).filter(([, v]) => v !== undefined));
}

async function stateCommand(name: string, args: Record<string, unknown> = {}): Promise<AppState> {
  return parseAppState(await invoke(name, args), name);
}

/** Makes sure the workspace exists and reads the whole state document. */
export async function bootstrapWorkspace(): Promise<AppState> {
  return stateCommand("bootstrap_workspace");
}

/** What the user typed into the sign-in form; the password is sent as typed. */
export interface AccountInput {
  readonly handle: string;
  readonly password: string;
}

/** Signs in with a Corvantis account; the whole document of the signed-in workspace. */
export async function signInAccount(input: AccountInput): Promise<AppState> {
  return stateCommand("sign_in_account", { input: { handle: input.handle, password: input.password } });
}

/** Signs the account out of this desktop; its server session is revoked in the background. */
export async function signOutAccount(): Promise<AppState> {
  return stateCommand("sign_out_account");
}

/** Signs out while keeping the account's data, ready for a new sign-in. */
export async function reconnectAccount(): Promise<AppState> {
  return stateCommand("reconnect_account");
}

export interface AgentInput {
  readonly id?: string;
  readonly name: string;
  readonly runtime: string;
  readonly hostId?: string;
  readonly role: string;
  readonly soulPath?: string;
  readonly workingDirectory?: string;
  readonly messageCommand?: string;
  readonly risk: string;
}

export async function saveAgent(input: AgentInput): Promise<AppState> {
  return stateCommand("save_agent", { input: withoutAbsent(input) });
}

export const APPROVAL_MODES = ["approval_required", "ask_each_time", "auto_read", "disabled"] as const;
export type ApprovalMode = (typeof APPROVAL_MODES)[number];

/**
 * Changes one seat's tool policy in the returned document only: the next load
 * shows the seat's built-in policy again, and the receipt stays.
 */
export async function saveAgentToolPolicy(
  seatId: string,
  approvalMode: string,
  allowedCapabilityIds: readonly string[],
): Promise<AppState> {
  return stateCommand("save_agent_tool_policy", {
    seatId,
    approvalMode,
    allowedCapabilityIds: [...allowedCapabilityIds],
  });
}

export async function readAgentSoul(agentId: string): Promise<AgentFile> {
  return parseAgentFile(await invoke("read_agent_soul", { agentId }), "read_agent_soul");
}

export async function readAgentFile(agentId: string, path: string): Promise<AgentFile> {
  return parseAgentFile(await invoke("read_agent_file", { agentId, path }), "read_agent_file");
}

export async function saveAgentSoul(agentId: string, content: string): Promise<AppState> {
  return stateCommand("save_agent_soul", { agentId, content });
}

export async function saveAgentFile(agentId: string, path: string, content: string): Promise<AppState> {
  return stateCommand("save_agent_file", { agentId, path, content });
}

export type ConnectionMode = "local" | "ssh";

export interface MachineInput {
  readonly id?: string;
  readonly name: string;
  readonly role: string;
  readonly os: string;
  readonly connectionMode?: ConnectionMode;
  readonly sshHost?: string;
  /** The sudo password; the core keeps it only in the OS keyring. */
  readonly accessPassword?: string;
  readonly tags: readonly string[];
}

export async function saveMachine(input: MachineInput): Promise<AppState> {
  return stateCommand("save_machine", { input: withoutAbsent({ ...input, tags: [...input.tags] }) });
}

export interface ProjectInput {
  readonly id?: string;
  readonly name: string;
  readonly kind: string;
  readonly sourcePath?: string;
  readonly sourceHost?: string;
  readonly remotePath?: string;
  readonly url?: string;
  readonly goalMd?: string;
  readonly logoRef?: string;
  readonly status?: string;
}

/** Saves a project of the signed-in account; refused while nobody is signed in. */
export async function saveProject(input: ProjectInput): Promise<AppState> {
  return stateCommand("save_project", { input: withoutAbsent(input) });
}

/** The answer of context_compression_status. */
export interface ContextCompressionStatus {
  /** The proxy is on this computer's loopback interface and answered its health check. */
  readonly ready: boolean;
  /** The base URL the core probed, as configured. */
  readonly baseUrl: string;
  /** The configured route label, or null when none is set. */
  readonly route: string | null;
  /** One sentence on what the probe found. */
  readonly detail: string;
}

export const MALFORMED_CONTEXT_COMPRESSION_STATUS_SENTENCE =
  "The core answered context_compression_status with a value that is not a proxy status.";
export const MALFORMED_SETUP_COMMAND_SENTENCE =
  "The core answered context_compression_setup_command with a value that is not a text.";

export function parseContextCompressionStatus(value: unknown): ContextCompressionStatus {
  const v = value as { ready?: unknown; baseUrl?: unknown; route?: unknown; detail?: unknown } | null;
  if (
    v === null ||
    typeof v !== "object" ||
    typeof v.ready !== "boolean" ||
    typeof v.baseUrl !== "string" ||
    !(v.route === null || typeof v.route === "string") ||
    typeof v.detail !== "string"
  ) {
    throw new Error(MALFORMED_CONTEXT_COMPRESSION_STATUS_SENTENCE);
  }
  return { ready: v.ready, baseUrl: v.baseUrl, route: v.route, detail: v.detail };
}

export async function readContextCompressionStatus(): Promise<ContextCompressionStatus> {
  return parseContextCompressionStatus(await invoke("context_compression_status"));
}

export async function readContextCompressionSetupCommand(): Promise<string> {
  const value = await invoke("context_compression_setup_command");
  if (typeof value !== "string") throw new Error(MALFORMED_SETUP_COMMAND_SENTENCE);
  return value;
}

// ---------------------------------------------------------------------------
// The memory vault: its settings and sync, one note at a time, the agents'
// access and context packages. The vault commands run one at a time on the
// core's command worker, so a long sync never holds the window.

export interface MemoryVaultInput {
  readonly name?: string;
  readonly connectorKind?: "local_folder" | "attached_machine";
  readonly machineId?: string;
  readonly rootPath: string;
}

export async function configureMemoryVault(input: MemoryVaultInput): Promise<AppState> {
  return stateCommand("configure_memory_vault", { input: withoutAbsent(input) });
}

export async function syncMemoryVault(): Promise<AppState> {
  return stateCommand("sync_memory_vault");
}

/** One note as the editor shows it. */
export interface MemoryFile {
  readonly path: string;
  readonly relativePath: string;
  readonly content: string;
  /** SHA-256 of the content: sent back with the next save. */
  readonly hash: string;
  readonly tags: readonly string[];
  readonly links: readonly string[];
  readonly backlinks: readonly string[];
  readonly frontmatter: readonly string[];
  readonly source: string;
  readonly updatedAt: string;
}

export function malformedMemoryFileSentence(command: string): string {
  return `The core answered ${command} with a value that is not a memory file.`;
}

function parseMemoryFile(value: unknown, where: string): MemoryFile {
  const o = record(value, where);
  return {
    path: text(o, "path", where),
    relativePath: text(o, "relativePath", where),
    content: text(o, "content", where),
    hash: text(o, "hash", where),
    tags: list(o, "tags", where, textItem),
    links: list(o, "links", where, textItem),
    backlinks: list(o, "backlinks", where, textItem),
    frontmatter: list(o, "frontmatter", where, textItem),
    source: text(o, "source", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

export async function readMemoryFile(path: string): Promise<MemoryFile> {
  const answer = await invoke("read_memory_file", { path });
  try {
    return parseMemoryFile(answer, "file");
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedMemoryFileSentence("read_memory_file"));
    throw error;
  }
}

export interface MemoryFileSave {
  readonly state: AppState;
  readonly file: MemoryFile;
}

/** Saves a note; with `previousHash` the core refuses when the note changed since it was read. */
export async function saveMemoryFile(path: string, content: string, previousHash?: string): Promise<MemoryFileSave> {
  const answer = await invoke("save_memory_file", { input: withoutAbsent({ path, content, previousHash }) });
  const o = answer as { state?: unknown; file?: unknown } | null;
  if (o === null || typeof o !== "object") throw new Error(malformedMemoryFileSentence("save_memory_file"));
  let file: MemoryFile;
  try {
    file = parseMemoryFile(o.file, "file");
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedMemoryFileSentence("save_memory_file"));
    throw error;
  }
  return { state: parseAppState(o.state, "save_memory_file"), file };
}

export const MEMORY_ACCESS_MODES = ["shared_mesh", "full_vault", "scoped", "private"] as const;

export async function setAgentMemoryAccess(
  agentId: string,
  accessMode: string,
  scopes: readonly string[],
): Promise<AppState> {
  return stateCommand("set_agent_memory_access", { agentId, accessMode, scopes: [...scopes] });
}

export interface MemoryContextReference {
  readonly title: string;
  readonly path: string;
  readonly reason: string;
  readonly tags: readonly string[];
  readonly links: readonly string[];
  readonly updatedAt: string;
}

export interface MemoryContextPackage {
  readonly query: string;
  readonly agentId: string | null;
  readonly accessMode: string;
  readonly summary: string;
  readonly references: readonly MemoryContextReference[];
  readonly receipts: readonly Receipt[];
  readonly tags: readonly string[];
  readonly generatedAt: string;
}

function parseContextReference(value: unknown, where: string): MemoryContextReference {
  const o = record(value, where);
  return {
    title: text(o, "title", where),
    path: text(o, "path", where),
    reason: text(o, "reason", where),
    tags: list(o, "tags", where, textItem),
    links: list(o, "links", where, textItem),
    updatedAt: text(o, "updatedAt", where),
  };
}

export async function buildMemoryContextPackage(input: {
  readonly query: string;
  readonly agentId?: string;
  readonly project?: string;
}): Promise<MemoryContextPackage> {
  const answer = await invoke("build_memory_context_package", { input: withoutAbsent(input) });
  try {
    const o = record(answer, "package");
    return {
      query: text(o, "query", "package"),
      agentId: optionalText(o, "agentId", "package"),
      accessMode: text(o, "accessMode", "package"),
      summary: text(o, "summary", "package"),
      references: list(o, "references", "package", parseContextReference),
      receipts: list(o, "receipts", "package", parseReceipt),
      tags: list(o, "tags", "package", textItem),
      generatedAt: text(o, "generatedAt", "package"),
    };
  } catch (error) {
    if (error instanceof ShapeError)
      throw new Error("The core answered build_memory_context_package with a value that is not a context package.");
    throw error;
  }
}

// ---------------------------------------------------------------------------
// Provider setup: the document's "provider" section and the provider step's
// commands. The API key goes to the core once, in save_provider_setup, and
// never comes back in any answer.

/** The account's provider setup as the "provider" section of the document holds it. */
export interface ProviderSetup {
  readonly configured: boolean;
  readonly provider: string;
  readonly method: string;
  readonly ownerAccountId: number | null;
  readonly credentialRef: string | null;
  readonly oauthError: string | null;
  /** Whether this process listens on the pending sign-in's callback address. */
  readonly oauthListenerReady: boolean;
  /** When the pending sign-in expires (milliseconds since the epoch). */
  readonly oauthExpiresAtEpochMs: number | null;
  readonly status: string;
  readonly assistantAvailable: boolean;
  readonly stateRevision: number;
  readonly updatedAt: string;
}

export const MALFORMED_PROVIDER_SETUP_SENTENCE = "The workspace document holds a provider section that is not a provider setup.";

export function parseProviderSetup(value: unknown): ProviderSetup {
  try {
    const where = "provider";
    const o = record(value, where);
    return {
      configured: flag(o, "configured", where),
      provider: text(o, "provider", where),
      method: text(o, "method", where),
      ownerAccountId: optionalInteger(o, "ownerAccountId", where),
      credentialRef: optionalText(o, "credentialRef", where),
      oauthError: optionalText(o, "oauthError", where),
      oauthListenerReady: o.oauthListenerReady === undefined ? false : flag(o, "oauthListenerReady", where),
      oauthExpiresAtEpochMs: optionalInteger(o, "oauthExpiresAtEpochMs", where),
      status: text(o, "status", where),
      assistantAvailable: flag(o, "assistantAvailable", where),
      stateRevision: integer(o, "stateRevision", where),
      updatedAt: text(o, "updatedAt", where),
    };
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(MALFORMED_PROVIDER_SETUP_SENTENCE);
    throw error;
  }
}

/** One model a live check saw. */
export interface CheckedModel {
  readonly modelId: string;
  readonly label: string;
  readonly executionReady: boolean;
}

/** The answer of verify_ruvek_provider. */
export interface ProviderCheckResult {
  readonly provider: string;
  readonly ok: boolean;
  readonly status: string;
  readonly modelCount: number;
  readonly models: readonly CheckedModel[];
  readonly message: string;
  readonly checkedAt: string;
}

export const MALFORMED_PROVIDER_CHECK_SENTENCE =
  "The core answered verify_ruvek_provider with a value that is not a provider check result.";

function parseCheckedModel(value: unknown, where: string): CheckedModel {
  const o = record(value, where);
  return { modelId: text(o, "modelId", where), label: text(o, "label", where), executionReady: flag(o, "executionReady", where) };
}

export function parseProviderCheckResult(value: unknown): ProviderCheckResult {
  try {
    const where = "ProviderCheckResult";
    const o = record(value, where);
    return {
      provider: text(o, "provider", where),
      ok: flag(o, "ok", where),
      status: text(o, "status", where),
      modelCount: integer(o, "modelCount", where),
      models: list(o, "models", where, parseCheckedModel),
      message: text(o, "message", where),
      checkedAt: text(o, "checkedAt", where),
    };
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(MALFORMED_PROVIDER_CHECK_SENTENCE);
    throw error;
  }
}

export interface ProviderInput {
  readonly provider: string;
  readonly method: "api_key" | "oauth";
  readonly apiKey?: string;
  // The OAuth settings of a provider outside the OpenAI and xAI families.
  readonly oauthAuthUrl?: string;
  readonly oauthTokenUrl?: string;
  readonly oauthClientId?: string;
  readonly oauthClientSecret?: string;
  readonly oauthScopes?: string;
  readonly oauthRedirectUri?: string;
}

export async function saveProviderSetup(input: ProviderInput): Promise<AppState> {
  return stateCommand("save_provider_setup", { input: withoutAbsent(input) });
}

export async function skipProviderSetup(): Promise<AppState> {
  return stateCommand("skip_provider_setup");
}

export async function chooseBuiltinLocalModel(): Promise<AppState> {
  return stateCommand("use_builtin_local_model");
}

export async function disconnectProvider(): Promise<AppState> {
  return stateCommand("disconnect_provider");
}

export async function verifyRuvekProvider(): Promise<ProviderCheckResult> {
  return parseProviderCheckResult(await invoke("verify_ruvek_provider"));
}

// ---------------------------------------------------------------------------
// Provider sign-in: the OAuth attempt the provider step started (opened in
// the sign-in window or the system browser, followed by polls, completed from
// a pasted callback, cancelled or recovered) and the xAI device sign-in that
// replaces its browser step with a code typed on another device.

/** Where a pending OAuth sign-in stands, as the opening commands and the poll answer. */
export interface ProviderOAuthPollResult {
  readonly state: AppState;
  readonly phase: string;
  readonly message: string;
  readonly retryable: boolean;
}

export function malformedOAuthResultSentence(command: string): string {
  return `The core answered ${command} with a value that is not a provider sign-in result.`;
}

export function parseProviderOAuthPollResult(value: unknown, command: string): ProviderOAuthPollResult {
  let o: Fields;
  let fields: Omit<ProviderOAuthPollResult, "state">;
  try {
    const where = "ProviderOAuthPollResult";
    o = record(value, where);
    fields = { phase: text(o, "phase", where), message: text(o, "message", where), retryable: flag(o, "retryable", where) };
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedOAuthResultSentence(command));
    throw error;
  }
  return { state: parseAppState(o.state, command), ...fields };
}

async function oauthCommand(name: string): Promise<ProviderOAuthPollResult> {
  return parseProviderOAuthPollResult(await invoke(name), name);
}

/** Opens the pending sign-in in the app's own sign-in window. */
export async function openProviderOAuthAuthorization(): Promise<ProviderOAuthPollResult> {
  return oauthCommand("open_provider_oauth_authorization");
}

/** Hands the pending sign-in to the system's default browser. */
export async function openProviderOAuthInBrowser(): Promise<ProviderOAuthPollResult> {
  return oauthCommand("open_provider_oauth_in_browser");
}

/** Asks how the pending sign-in stands; completes it when a callback was stored. Also binds its callback port again. */
export async function pollProviderOAuthCallback(): Promise<ProviderOAuthPollResult> {
  return oauthCommand("poll_provider_oauth_callback");
}

/** Completes the pending sign-in from a pasted callback address (or its code). */
export async function completeProviderOAuth(codeOrCallback: string): Promise<AppState> {
  return stateCommand("complete_provider_oauth", { input: { codeOrCallback } });
}

export async function cancelProviderOAuth(): Promise<AppState> {
  return stateCommand("cancel_provider_oauth");
}

/** Checks the pending sign-in against what is stored and running, and reads the document. */
export async function refreshProviderRecoveryState(): Promise<AppState> {
  return stateCommand("refresh_provider_recovery_state");
}

/** The part of an xAI device sign-in the interface may see. */
export interface XaiDeviceAuthorization {
  readonly attemptId: string;
  readonly userCode: string;
  readonly verificationUri: string;
  /** Empty when xAI sent no address with the code filled in. */
  readonly verificationUriComplete: string;
  readonly expiresAtEpochMs: number;
  readonly intervalSeconds: number;
}

export interface XaiDeviceAuthorizationStart {
  readonly state: AppState;
  readonly device: XaiDeviceAuthorization;
}

export interface XaiDeviceAuthorizationPoll {
  readonly state: AppState;
  readonly phase: string;
  readonly message: string;
  readonly retryAfterSeconds: number;
  readonly retryable: boolean;
}

function parseXaiDevice(value: unknown, where: string): XaiDeviceAuthorization {
  const o = record(value, where);
  return {
    attemptId: text(o, "attemptId", where),
    userCode: text(o, "userCode", where),
    verificationUri: text(o, "verificationUri", where),
    verificationUriComplete: text(o, "verificationUriComplete", where),
    expiresAtEpochMs: integer(o, "expiresAtEpochMs", where),
    intervalSeconds: integer(o, "intervalSeconds", where),
  };
}

export function parseXaiDeviceAuthorizationStart(value: unknown): XaiDeviceAuthorizationStart {
  const command = "start_xai_device_authorization";
  let o: Fields;
  let device: XaiDeviceAuthorization;
  try {
    o = record(value, "XaiDeviceAuthorizationStartResult");
    device = parseXaiDevice(o.device, "XaiDeviceAuthorizationStartResult.device");
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedOAuthResultSentence(command));
    throw error;
  }
  return { state: parseAppState(o.state, command), device };
}

export function parseXaiDeviceAuthorizationPoll(value: unknown): XaiDeviceAuthorizationPoll {
  const command = "poll_xai_device_authorization";
  let o: Fields;
  let fields: Omit<XaiDeviceAuthorizationPoll, "state">;
  try {
    const where = "XaiDeviceAuthorizationPollResult";
    o = record(value, where);
    fields = {
      phase: text(o, "phase", where),
      message: text(o, "message", where),
      retryAfterSeconds: integer(o, "retryAfterSeconds", where),
      retryable: flag(o, "retryable", where),
    };
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedOAuthResultSentence(command));
    throw error;
  }
  return { state: parseAppState(o.state, command), ...fields };
}

/** Turns the pending xAI browser sign-in into a device sign-in. */
export async function startXaiDeviceAuthorization(): Promise<XaiDeviceAuthorizationStart> {
  return parseXaiDeviceAuthorizationStart(await invoke("start_xai_device_authorization"));
}

export async function pollXaiDeviceAuthorization(): Promise<XaiDeviceAuthorizationPoll> {
  return parseXaiDeviceAuthorizationPoll(await invoke("poll_xai_device_authorization"));
}

export async function cancelXaiDeviceAuthorization(attemptId: string): Promise<AppState> {
  return stateCommand("cancel_xai_device_authorization", { input: { attemptId } });
}
