// How a receipt reads on screen: its result and target in words, not the
// core's codes and references ("cleanup_failed", "account.7", "openai").
// The receipt itself is kept as the core wrote it; the page shows the code
// only in data attributes and under Details.
import type { AccountSection, AppState, Receipt } from "../bridge/commands";
import { STATUS_LABELS } from "./providerWords";
import { codeWords, machineWords } from "./words";

const RESULT_WORDS: Readonly<Record<string, string>> = {
  ...STATUS_LABELS,
  stored_unverified: "Key stored, not tested yet",
  cleaned: "Cleaned up",
  cleanup_failed: "Not finished yet; it is tried again",
  sign_in_required: "Signed out; sign in again to continue",
  succeeded: "Done",
  completed: "Done",
  success: "Done",
  failed: "Failed",
  pending: "Waiting",
  ok: "OK",
};

const PROVIDER_NAMES: Readonly<Record<string, string>> = {
  openai: "OpenAI",
  anthropic: "Anthropic",
  gemini: "Google Gemini",
  google: "Google Gemini",
  openrouter: "OpenRouter",
  grok: "xAI",
  xai: "xAI",
  elevenlabs: "ElevenLabs",
  "codex-runtime": "Codex",
  "claude-code-runtime": "Claude Code",
};

const CODE = /^[a-z0-9]+([._][a-z0-9]+)+$/;
// A record of the workspace named by its id ("project-" and 32 hex digits).
const RECORD_ID = /^([a-z]+)-[0-9a-f]{32}$/;

/** A provider's name for its id ("openai" reads "OpenAI"); any other text as it is. */
export function providerName(id: string): string {
  return PROVIDER_NAMES[id.toLowerCase()] ?? id;
}

/** Whether a receipt's field is a code the core wrote, rather than words. */
export function isCode(value: string): boolean {
  return CODE.test(value);
}

/** A receipt's result in words; a bare state ("active") begins with a capital as the others do. */
export function receiptResult(result: string): string {
  if (RESULT_WORDS[result] !== undefined) return RESULT_WORDS[result];
  if (/^[a-z]+$/.test(result)) return machineWords(result, result);
  return isCode(result) ? codeWords(result) : result;
}

/** A receipt's action in words: a code ("project.saved") reads "Project saved". */
export function receiptAction(action: string): string {
  return isCode(action) ? codeWords(action) : action;
}

/** The workspace's records by id, so a receipt that names one by its id shows its name. */
export function recordNames(document: Pick<AppState, "projects" | "agents" | "machines" | "dashboards">): Map<string, string> {
  const names = new Map<string, string>();
  for (const list of [document.projects, document.agents, document.machines, document.dashboards])
    for (const r of list) names.set(r.id, r.name);
  return names;
}

/**
 * A receipt's target in words: the signed-in account by its e-mail, another
 * account as "another account", a provider by its name, a record of the
 * workspace by its name (one no longer listed by its kind).
 */
export function receiptTarget(target: string, account: AccountSection | null, names: ReadonlyMap<string, string> = new Map()): string {
  const ref = /^account\.(\d+)$/.exec(target);
  if (ref !== null) {
    const signedIn = account !== null && account.signedIn && account.accountId !== null && String(account.accountId) === ref[1];
    if (signedIn) return account.email ?? account.displayName ?? "this account";
    return "another account";
  }
  const provider = PROVIDER_NAMES[target.toLowerCase()];
  if (provider !== undefined) return provider;
  const record = RECORD_ID.exec(target);
  if (record !== null) return names.get(target) ?? `${/^[aeiou]/.test(record[1]!) ? "an" : "a"} ${record[1]}`;
  return isCode(target) ? codeWords(target) : target;
}

/** The receipt's own codes, for its Details: action, result and target as stored, where they are codes. */
export function receiptCodes(receipt: Receipt): string[] {
  return [receipt.action, receipt.result, receipt.target].filter(
    (v) => isCode(v) || /^account\.\d+$/.test(v) || RECORD_ID.test(v) || PROVIDER_NAMES[v] !== undefined,
  );
}
