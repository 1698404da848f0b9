// The Key vault's stored words (health, quota, sync policy, where a key is
// shown, what a receipt records) as the vault's tables say them; the codes
// stay in the records and the rows' data attributes.
import { codeWords, localTime } from "./words";

const HEALTH_WORDS: Readonly<Record<string, string>> = {
  verified: "Verified",
  healthy: "Verified",
  invalid: "Not valid",
  unverified: "Not verified yet",
  degraded: "Works with problems",
  revoked: "Revoked by the provider",
  unavailable: "Provider unavailable",
  error: "Check failed",
};
const QUOTA_WORDS: Readonly<Record<string, string>> = {
  unknown: "Not reported yet",
  available: "Available",
  limited: "Limited",
  exhausted: "Used up",
};
const RECEIPT_WORDS: Readonly<Record<string, string>> = {
  create: "Key added",
  update: "Key details changed",
  delete: "Key deleted",
  "retry-cleanup": "Clean-up retried",
  "claim-legacy": "Key from setup moved into the vault",
  verify: "Key checked",
  select: "Default key chosen",
  "export-sync-metadata": "Key names shared with your other devices",
  "apply-sync-metadata": "Key names received from another device",
};
const RESULT_WORDS: Readonly<Record<string, string>> = {
  cleanup_pending: "clean-up pending",
  failed: "failed",
  error: "failed",
  refused: "refused",
};

// Why a key's last check failed, when the core knows; the stored health
// stays "degraded" for every failed check.
const HEALTH_REASON_WORDS: Readonly<Record<string, string>> = {
  provider_refused_key: "Refused by the provider: replace this key",
};

export function healthWords(health: string, reason: string | null = null): string {
  const because = reason === null ? undefined : HEALTH_REASON_WORDS[reason];
  return because ?? codeWords(health, HEALTH_WORDS);
}

export function quotaWords(quota: string): string {
  return codeWords(quota, QUOTA_WORDS);
}

/** One line of Recent changes: when, in the user's locale, and what happened in words. */
export function receiptLine(receipt: { occurredAt: string; action: string; result: string }): string {
  const what = codeWords(receipt.action, RECEIPT_WORDS);
  const outcome = RESULT_WORDS[receipt.result];
  return `${localTime(receipt.occurredAt)}: ${what}${outcome === undefined ? "" : ` (${outcome})`}`;
}

const POLICY_WORDS: Readonly<Record<string, string>> = {
  "local-device-only": "This computer only",
  "desktop-only": "Desktops only",
  "mobile-only": "Phone only",
  "shared-metadata": "Name shared with your devices",
  "shared-talix-devices": "Name shared with your devices",
  "encrypted-trusted-device-sync-pending-grant": "Waiting for your approval to send the key",
  "trusted-device-encrypted-sync": "Sent to your trusted devices, encrypted",
};
const PLACE_WORDS: Readonly<Record<string, string>> = {
  "this-device": "this computer",
  "trusted-desktop": "your trusted desktops",
  "trusted-mobile": "your trusted phone",
  "shared-talix-devices": "your TALIX devices",
};

export function policyWords(policy: string): string {
  return codeWords(policy, POLICY_WORDS);
}

/** Where an entry's name is shown, as a list a person reads. */
export function placesWords(places: readonly string[]): string {
  const words = places.map((p) => PLACE_WORDS[p] ?? codeWords(p).toLowerCase());
  const text = words.join(", ");
  return text.charAt(0).toUpperCase() + text.slice(1);
}
