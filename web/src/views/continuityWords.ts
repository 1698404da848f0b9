// What the sealed phone data's own sentences ("continuity_crypto.<reason>:
// …") mean to the user. The core keeps those sentences exact, since callers
// branch on their codes; a view says what happened and what to do, and
// keeps the core's sentence under Details.

const KEY_LOCKED =
  "This needs the data synced with the phone, which is locked: TALIX OS could not load its data key from the OS keyring. Unlock the keyring, or restore its TALIX OS continuity entry, then restart TALIX OS.";
// The core tells a locked keyring apart (its prompt cancelled or not yet
// answered): the data and its key are there, and unlocking is all it takes.
const KEYRING_LOCKED =
  "This computer's keyring is locked, so TALIX OS could not open this data. Nothing was changed: unlock the keyring when the desktop asks, then try again.";
const DAMAGED =
  "This needs a value synced with the phone that is damaged or does not match the data key in the OS keyring, so TALIX OS cannot open it. The rest of TALIX OS, the phone link included, works as usual.";

const CONTINUITY_WORDS: Readonly<Record<string, string>> = {
  "continuity_crypto.key_missing": KEY_LOCKED,
  "continuity_crypto.keyring_unavailable": KEY_LOCKED,
  "continuity_crypto.authentication_failed": DAMAGED,
  "continuity_crypto.verification_failed": DAMAGED,
};

/** The plain sentence for a sealed phone data's error sentence, or null for any other sentence. */
export function plainContinuityError(sentence: string): string | null {
  const code = /^(continuity_crypto\.[a-z_]+):/.exec(sentence.trim())?.[1];
  if (code === "continuity_crypto.keyring_unavailable" && sentence.includes("the OS keyring is locked")) return KEYRING_LOCKED;
  return code === undefined ? null : (CONTINUITY_WORDS[code] ?? null);
}

/**
 * A start-up note that is a sentence followed by the coded sentence of what
 * caused it ("… then restart TALIX OS. continuity_crypto.key_missing: …"):
 * the sentence alone, or null when the note does not end in such a cause.
 */
export function sentenceBeforeCause(note: string): string | null {
  for (const cause of note.matchAll(/[.!?] ([a-z][a-z0-9_]*(?:\.[a-z][a-z0-9_]*)*): \S/g)) {
    // Only a code: a plain word before a colon is part of the sentence.
    if (/[_.]/.test(cause[1] ?? "")) return note.slice(0, (cause.index ?? 0) + 1);
  }
  return null;
}
