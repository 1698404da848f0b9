// A small state document in the core's wire form (the values of the core's
// own golden document), for the view tests to answer and change.
import type { AccountSection, AgentProfile, AppState, Machine, ProjectProfile, Receipt } from "../bridge/commands";

export const SIGNED_OUT: AccountSection = {
  status: "signed_out",
  accountId: null,
  email: null,
  displayName: null,
  message: "Corvantis account sign-in is required before normal TALIX OS use.",
  signedIn: false,
  authorityRevision: 0,
  updatedAt: "2026-02-01T10:00:00Z",
};

export const SIGNED_IN: AccountSection = {
  status: "signed_in",
  accountId: 7,
  email: "ada@example.com",
  displayName: "Ada",
  message: "Signed in to Corvantis.",
  signedIn: true,
  authorityRevision: 3,
  updatedAt: "2026-02-01T10:05:00Z",
};

export const AGENT_REMOTE: AgentProfile = {
  id: "agent-b",
  name: "Remote",
  runtime: "custom",
  hostId: "machine-build",
  role: "ops",
  soulPath: "/souls/b.md",
  workingDirectory: "/srv/b",
  messageCommand: "send {message}",
  risk: "high",
  status: "ready",
  updatedAt: "2026-01-03T00:00:01Z",
};

// The wire form carries the keyring locator too; the interface must never show it.
export const MACHINE_BUILD: Machine & { sudoCredentialId: string } = {
  id: "machine-build",
  name: "Build Box",
  role: "builder",
  os: "ubuntu",
  kind: "ssh",
  sshHost: "build-host",
  sudoCredentialId: "machine:machine-build:sudo",
  sudoAccess: true,
  tags: ["ci", "gpu"],
  status: "online",
  updatedAt: "2026-01-02T00:00:00Z",
};

export const PROJECT_SITE: ProjectProfile = {
  id: "project-site",
  name: "Site",
  kind: "web",
  sourcePath: "/src/site",
  sourceHost: null,
  remotePath: null,
  url: "https://example.test",
  goalMd: "Ship it",
  logoRef: null,
  status: "active",
  ownerAccountRef: "account.7",
  revision: 2,
  updatedAt: "2026-01-04T00:00:00Z",
};

export function receipt(n: number, fields: Partial<Receipt> = {}): Receipt {
  return {
    id: `receipt-${n}`,
    timestamp: `2026-01-06T00:00:${String(n).padStart(2, "0")}Z`,
    action: `Action ${n}`,
    target: `target ${n}`,
    result: "ok",
    proof: "mode=test",
    ...fields,
  };
}

/** The provider section of a signed-out workspace, as the core writes it. */
export const PROVIDER_DEFAULT: Record<string, unknown> = {
  configured: false,
  provider: "",
  method: "",
  ownerAccountId: null,
  credentialRef: null,
  oauthAuthUrl: null,
  oauthRedirectUri: null,
  oauthScopes: [],
  oauthError: null,
  oauthListenerReady: false,
  oauthExpiresAtEpochMs: null,
  status: "not_configured",
  assistantAvailable: false,
  stateRevision: 0,
  updatedAt: "2026-02-01T10:00:00Z",
};

/** A fresh document; `changes` replaces whole sections. */
export function workspaceDocument(changes: Partial<AppState> = {}): AppState {
  const seatTime = "2026-02-01T10:00:00Z";
  return {
    rootPath: "/home/ada/TALIX OS",
    folders: ["registry", "agents", "projects", "vault", "files", "skills", "memory", "actions", "receipts", "artwork", "system"],
    account: SIGNED_OUT,
    provider: {},
    memoryVault: {
      id: "default",
      name: "TALIX Local Vault",
      connectorKind: "local_folder",
      machineId: null,
      rootPath: "/home/ada/TALIX OS/memory/vault",
      status: "ready",
      noteCount: 0,
      linkCount: 0,
      manifestPath: "/home/ada/TALIX OS/memory/context-manifest.json",
      updatedAt: "2026-02-01T10:00:00Z",
      skippedNoteCount: 0,
      skippedNotes: [],
    },
    memoryNotes: [],
    memoryLinks: [],
    agentSeats: [
      {
        id: "talix-ai",
        name: "Ruvek",
        kind: "builtin_talix",
        runtime: "TALIX",
        role: "Ruvek operator",
        description: "Built-in Ruvek seat for memory-grounded, approval-gated local work.",
        hostId: null,
        agentId: null,
        modelProvider: null,
        modelId: null,
        status: "needs_setup",
        userConfigurable: false,
        toolPolicy: {
          seatId: "talix-ai",
          allowedCapabilityIds: ["memory.context.read", "machine.status.read", "ondova.sync.read"],
          approvalMode: "auto_read",
          memoryAccess: "scoped",
          receiptScope: "full_proof",
          updatedAt: seatTime,
        },
        updatedAt: seatTime,
      },
      {
        id: "external-agent",
        name: "External Agent Seat",
        kind: "external",
        runtime: "Custom",
        role: "Bring-your-own agent runtime",
        description: "User-selected external agent connected through the same policy and receipt contract.",
        hostId: null,
        agentId: null,
        modelProvider: null,
        modelId: null,
        status: "needs_setup",
        userConfigurable: true,
        toolPolicy: {
          seatId: "external-agent",
          allowedCapabilityIds: [],
          approvalMode: "approval_required",
          memoryAccess: "private",
          receiptScope: "summary",
          updatedAt: seatTime,
        },
        updatedAt: seatTime,
      },
    ],
    toolCapabilities: [
      capability("memory.context.read", "Read Memory Context", "read"),
      capability("machine.status.read", "Check Machine Status", "read"),
      capability("productivity.todo.write", "Update Todos", "write"),
      capability("ondova.sync.read", "Read Ondova Sync State", "read"),
    ],
    machines: [MACHINE_BUILD],
    agents: [AGENT_REMOTE],
    projects: [PROJECT_SITE],
    receipts: [receipt(1, { action: "Sync Memory Vault", target: "vault" })],
    dashboards: [],
    revision: 1,
    ...changes,
  };
}

function capability(id: string, name: string, risk: string) {
  return {
    id,
    name,
    description: `${name}.`,
    category: id.split(".")[0]!,
    risk,
    defaultApproval: risk === "read" ? "ask_each_time" : "approval_required",
    requiresReceipt: true,
    enabled: true,
  };
}
