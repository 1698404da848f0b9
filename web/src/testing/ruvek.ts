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

export function conversation(over: Partial<{ summary: object; messages: object[]; runs: object[]; toolCalls: object[] }> = {}) {
  return { summary: summary(), messages: [], runs: [], toolCalls: [], receipts: [], iterations: [], ...over } as unknown as RuvekConversation;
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
