// Ruvek replies as the core writes them, every key in its order, for the
// bridge and view tests. Each builder takes the fields a test cares about.
import type {
  RuvekConversation,
  RuvekConversationSummary,
  RuvekMcpServer,
  RuvekMessage,
  RuvekRun,
  RuvekRuntimeSnapshot,
  RuvekSkill,
  RuvekToolSpec,
} from "../bridge/ruvek";

const AT = "2026-03-01T10:00:00Z";

export function summary(over: Partial<RuvekConversationSummary> = {}) {
  return {
    conversationId: "conv-1",
    title: "Trip plans",
    status: "active",
    lastMessageAt: AT,
    lastMessagePreview: "Where next?",
    createdAt: AT,
    updatedAt: AT,
    temperature: null,
    topP: null,
    maxOutputTokens: null,
    model: null,
    ...over,
  };
}

export function message(over: Partial<RuvekMessage> = {}) {
  return {
    messageId: "msg-1",
    conversationId: "conv-1",
    runId: null,
    requestId: null,
    role: "user",
    content: "Where next?",
    status: "completed",
    metadata: {},
    createdAt: AT,
    sources: [],
    ...over,
  };
}

export function run(over: Partial<RuvekRun> = {}) {
  return {
    runId: "run-1",
    conversationId: "conv-1",
    requesterMessageId: "msg-1",
    attempt: 1,
    provider: "openai",
    providerMethod: "api_key",
    model: "gpt-test",
    privacyPolicy: "standard",
    historyCutoffMessageId: "msg-1",
    retryOfRunId: null,
    status: "completed",
    cancellationRequested: false,
    allowMemoryRead: false,
    providerResponseId: null,
    errorCode: null,
    errorMessage: null,
    exitReason: null,
    iterationCount: 1,
    providerCallCount: 1,
    toolCallCount: 0,
    completedToolCallCount: 0,
    invalidToolCount: 0,
    malformedArgsCount: 0,
    noProgressCount: 0,
    inputTokens: 0,
    outputTokens: 0,
    totalTokens: 0,
    compactedMessageCount: 0,
    startedAt: AT,
    finishedAt: null,
    createdAt: AT,
    updatedAt: AT,
    ...over,
  };
}

export function conversation(
  over: Partial<{ summary: object; messages: object[]; runs: object[]; toolCalls: object[]; versions: object[] }> = {},
) {
  // `given` is what a read makes of the receipts, for views handed a conversation unparsed.
  return { summary: summary(), messages: [], runs: [], toolCalls: [], receipts: [], iterations: [], versions: [], given: [], ...over } as unknown as RuvekConversation;
}

export function toolSpec(over: Partial<RuvekToolSpec> = {}) {
  return {
    toolId: "fs.read",
    displayName: "Read file",
    description: "Reads a file in the workspace.",
    source: "builtin",
    capability: "read",
    risk: "low",
    requiresApproval: false,
    proofRequired: false,
    enabled: true,
    parameterSchema: { type: "object" },
    registeredAt: AT,
    updatedAt: AT,
    ...over,
  };
}

export function skill(over: Partial<RuvekSkill> = {}) {
  return {
    skillId: "ruvek.skill.1",
    name: "Release notes",
    triggerDescription: "When asked for release notes",
    markdown: "# Steps",
    toolAllowlist: ["fs.read"],
    registryToolId: "skill.release_notes",
    enabled: true,
    createdAt: AT,
    updatedAt: AT,
    ...over,
  };
}

export function mcpServer(over: Partial<RuvekMcpServer> = {}) {
  return {
    serverId: "files",
    name: "Files",
    transport: "stdio",
    command: "npx",
    args: ["server-filesystem", "/tmp"],
    envKeys: [] as string[],
    url: null,
    enabled: true,
    status: "configured",
    lastError: null,
    tools: [] as object[],
    createdAt: AT,
    updatedAt: AT,
    ...over,
  };
}

export function settings(over: Record<string, unknown> = {}) {
  return {
    model: "gpt-test",
    maxContextMessages: 24,
    iterationLimit: 40,
    toolBatchLimit: 16,
    toolConcurrency: 4,
    toolTimeoutSeconds: 120,
    providerTimeoutSeconds: 300,
    runTimeoutSeconds: 3600,
    noProgressRepeatLimit: 3,
    invalidToolRetryLimit: 3,
    malformedArgsRetryLimit: 3,
    contextRecentIterations: 6,
    contextToolOutputChars: 12000,
    mutatingApprovalMode: "ask",
    updatedAt: AT,
    temperature: null,
    topP: null,
    maxOutputTokens: null,
    ...over,
  };
}

export function identity(over: Record<string, unknown> = {}) {
  return {
    id: "ruvek",
    displayName: "Ruvek",
    avatarUri: null,
    voice: null,
    personality: "Calm and precise.",
    createdAt: AT,
    updatedAt: AT,
    ...over,
  };
}

export function snapshot(over: Partial<Record<keyof RuvekRuntimeSnapshot | "pendingApprovals" | "receipts", unknown>> = {}) {
  const base = {
    identity: identity(),
    settings: settings(),
    provider: { configured: true, provider: "openai", method: "api_key", status: "verified", assistantAvailable: true, model: "gpt-test" },
    conversations: [summary()],
    recentRuns: [],
    toolRegistry: [toolSpec()],
    toolPermissions: [{ toolId: "fs.read", enabled: true, approvalMode: "allow", updatedAt: AT }],
    pendingApprovals: [],
    mcpServers: [],
    skills: [],
    receipts: [],
    updatedAt: AT,
    generationNotes: { temperature: null, topP: null, maxOutputTokens: null } as Record<string, string | null>,
    maxOutputTokensCeiling: 1048576 as number | null,
  };
  return { ...base, ...over } as typeof base;
}

export function providerModel(modelId: string, label = modelId) {
  return {
    modelId,
    label,
    supportedAuthModes: ["api_key"],
    isDefault: false,
    selectable: true,
    executionReady: true,
    source: "static",
  };
}

/** Previews as the core stages them, one per kind, members in canonical (sorted) order. */
export const previews = {
  file_diff: {
    afterBytes: 6,
    argumentHash: "sha256:0a",
    beforeBytes: 0,
    beforeTruncated: false,
    diff: "--- current\n+++ proposed\n+hello\n",
    kind: "file_diff",
    operation: "create",
    path: "/w/notes.txt",
    risk: "high",
    tool: "fs.write",
  },
  network_consent: {
    argumentHash: "sha256:0b",
    bodyBytes: 0,
    credentialForwarding: false,
    host: "127.0.0.1",
    hostWarning: "This address is this computer (loopback); the program's own services listen there.",
    kind: "network_consent",
    maxBytes: 65536,
    method: "GET",
    redirects: false,
    risk: "medium",
    timeoutMs: 15000,
    tool: "http.fetch",
    url: "http://127.0.0.1:1457/",
  },
  shell_command: {
    argumentHash: "sha256:0c",
    command: "rm -rf build && make",
    cwd: "/w/project",
    environment: "minimal inherited executable path only",
    kind: "shell_command",
    message: "Approval applies only to this exact command, cwd, and argument hash.",
    risk: "critical",
    timeoutMs: 120000,
    tool: "shell.exec",
    wildcardApproval: false,
  },
  tool_request: {
    argumentHash: "sha256:0d",
    capability: "mcp.tool",
    displayName: "Files: read_text_file",
    kind: "tool_request",
    message: "This registered tool requires explicit approval before execution.",
    risk: "high",
    tool: "mcp.files.read_text_file",
  },
} as const;

export function approval(over: Record<string, unknown> = {}) {
  return {
    approvalId: "appr-1",
    runId: "run-1",
    toolCallId: "call-1",
    toolId: "fs.write",
    status: "pending",
    preview: previews.file_diff as object,
    createdAt: AT,
    resolvedAt: null,
    ...over,
  };
}

/** A turn, retry or decision reply for a run. */
export function outcome(over: { conversationId?: string; run?: object; userMessage?: object; assistantMessage?: object | null } = {}) {
  return {
    conversationId: "conv-1",
    userMessage: message(),
    run: run({ status: "queued" }),
    assistantMessage: null,
    toolCalls: [],
    receipts: [],
    ...over,
  };
}

export function memoryResult(over: Record<string, unknown> = {}) {
  return {
    query: "trip",
    scope: "agent",
    agentId: "ruvek",
    records: [
      {
        memoryId: "mem-1",
        kind: "fact",
        title: "Prefers trains",
        excerpt: "Takes the train when the trip is under six hours.",
        tags: ["travel"],
        projectId: null,
        revision: 2,
        contentHash: "sha256:aa",
        updatedAt: AT,
      },
    ],
    omittedMemoryIds: ["mem-7", "mem-9"],
    receipt: { receiptId: "rcpt-1", action: "memory.read", status: "completed", inputHash: null, outputHash: null, proof: {}, createdAt: AT },
    generatedAt: AT,
    ...over,
  };
}
