// The stored words the views show in their cells (a state, a kind, a
// trigger, a confidence, a node key's scope, an agent's id) as a reader
// says them. One table for every area, so a word reads the same wherever it
// appears; the code itself stays in the cell's data attribute and under
// Details. Any word not listed reads as codeWords spells it.
import { codeWords } from "./words";

const STATE_WORDS: Readonly<Record<string, string>> = {
  local: "This computer",
  remote: "Remote",
  ssh: "Over SSH",
  code: "Code",
  registered: "Registered",
  approved: "Approved",
  high: "High",
  medium: "Medium",
  low: "Low",
  active: "Active",
  paused: "Paused",
  blocked: "Blocked",
  manual: "Started by hand",
  scheduled: "On schedule",
  missed: "Missed",
  retry: "Retry",
  queued: "Queued",
  running: "Running",
  completed: "Completed",
  failed: "Failed",
  cancelled: "Cancelled",
  quarantined: "Held back",
};

/** A stored state or kind word in the reader's words. */
export function stateWords(code: string): string {
  return codeWords(code, STATE_WORDS);
}

const SCOPE_WORDS: Readonly<Record<string, string>> = {
  "node:health": "Check that TALIX OS answers",
  "node:read": "Read the node card",
  "node:write": "Send conversation context",
  "brain:read": "Read memory records",
  "brain:search": "Search memory",
  "brain:propose": "Propose memory and journal entries",
  "skills:list": "List skills",
  "skills:read": "Read skills",
  "skills:propose": "Propose skills",
  "skills:publish": "Publish skills",
  "rules:read": "Read rules",
  "rules:propose": "Propose rules",
};

/** What a node agent key's scope lets its agent do. */
export function scopeWords(scope: string): string {
  return SCOPE_WORDS[scope] ?? codeWords(scope.replace(":", " "));
}

const AGENT_TOOLS: Readonly<Record<string, string>> = {
  claude: "Claude Code",
  codex: "Codex",
  cursor: "Cursor",
  grok: "Grok",
};

/**
 * An agent's id as a reader knows the agent: the tool a KELDA connection
 * made it for ("kelda.claude.<this computer>" reads "Claude Code on this
 * computer"); any other id as it is, since the agent named itself so.
 */
export function agentWords(agentId: string): string {
  const kelda = /^kelda\.([a-z]+)\./.exec(agentId);
  const tool = kelda === null ? undefined : AGENT_TOOLS[kelda[1] ?? ""];
  return tool === undefined ? agentId : `${tool} on this computer`;
}
