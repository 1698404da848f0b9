import { describe, expect, it } from "vitest";
import { plainConnectionError, plainError, plainImportLimitError, plainVaultError } from "./errorLine";
import { plainContinuityError } from "./continuityWords";

describe("plain connection errors", () => {
  it("says what to check when a service could not be reached, and leaves every other sentence alone", () => {
    const cases: ReadonlyArray<[string, string | null]> = [
      [
        "Unable to reach Corvantis sign-in: Couldn't connect to server",
        "TALIX OS could not connect to Corvantis. Check your network connection, or the service address if you set one, then try again.",
      ],
      [
        "Unable to reach OpenAI at https://api.openai.com/v1/models: OpenAI request failed: Could not resolve host: api.openai.com",
        "TALIX OS could not connect to OpenAI. Check your network connection, or the service address if you set one, then try again.",
      ],
      [
        "Local model download failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused",
        "TALIX OS could not connect to the service. Check your network connection, or the service address if you set one, then try again.",
      ],
      ["Provider credential is empty", null],
      ["Memory file changed since it was loaded. Sync and reload before saving.", null],
    ];
    for (const [sentence, plain] of cases) expect(plainConnectionError(sentence), sentence).toBe(plain);
  });
});

// Regression: claiming a pointer whose key was gone, and Reveal or Verify on
// a missing key, showed the bare code "vault_secure_storage_read_failed";
// a locked keyring was said to have lost the key.
describe("plain Key vault keyring errors", () => {
  it("turns the keyring codes into sentences and leaves every other sentence alone", () => {
    const cases: ReadonlyArray<[string, string | null]> = [
      [
        "vault_secure_storage_read_failed",
        "TALIX OS could not read this key from this computer's keyring: it may have been deleted there by another program. Add the key again in Key vault.",
      ],
      [
        "vault_secure_storage_locked",
        "This computer's keyring is locked, so TALIX OS could not read this key. The key is still there: unlock the keyring when the desktop asks, then try again.",
      ],
      ["vault_secure_storage_unavailable", "This computer's keyring is not available. Unlock it (or sign in to the desktop again), then try again."],
      ["vault_entry_revision_or_status_changed", null],
      ["Unable to read Vault entry: vault_secure_storage_read_failed", null],
    ];
    for (const [sentence, plain] of cases) {
      expect(plainVaultError(sentence), sentence).toBe(plain);
      if (plain !== null) expect(plainError(sentence)).toBe(plain);
    }
  });
});

// Regression: a read that needs the phone data's key, or meets a damaged
// phone value, showed the core's "continuity_crypto." sentence as it is.
describe("plain errors of the data synced with the phone", () => {
  it("says what a locked or damaged value means and leaves every other sentence alone", () => {
    const locked =
      "This needs the data synced with the phone, which is locked: TALIX OS could not load its data key from the OS keyring. Unlock the keyring, or restore its TALIX OS continuity entry, then restart TALIX OS.";
    const damaged =
      "This needs a value synced with the phone that is damaged or does not match the data key in the OS keyring, so TALIX OS cannot open it. The rest of TALIX OS, the phone link included, works as usual.";
    const cases: ReadonlyArray<[string, string | null]> = [
      ["continuity_crypto.key_missing: the referenced data key is missing; restore the matching OS keyring entry before repair", locked],
      ["continuity_crypto.keyring_unavailable: OS keyring access failed; protected fields remain locked and no data was modified", locked],
      // A locked keyring (its prompt cancelled) is said as Key vault says it, not as missing phone data.
      [
        "continuity_crypto.keyring_unavailable: the OS keyring is locked; protected fields remain locked and no data was modified; unlock the keyring when the desktop asks, then try again",
        "This computer's keyring is locked, so TALIX OS could not open this data. Nothing was changed: unlock the keyring when the desktop asks, then try again.",
      ],
      ["continuity_crypto.authentication_failed: ciphertext authentication failed; the protected value was not returned", damaged],
      ["continuity_crypto.verification_failed: protected storage verification failed; protected data remains locked and no secret values are included", damaged],
      ["continuity_crypto.storage_unavailable: protected field storage is unavailable; no secret values are included", null],
      ["Unable to load: continuity_crypto.key_missing: the referenced data key is missing", null],
    ];
    for (const [sentence, plain] of cases) {
      expect(plainContinuityError(sentence), sentence).toBe(plain);
      expect(plainError(sentence), sentence).toBe(plain);
    }
  });
});

// Regression: a folder of more than 5,000 notes answered only "folder import
// exceeded 5000 files" in lower case; the view says what the user can do.
describe("a folder import past its limits", () => {
  it("says what to do instead and leaves every other sentence alone", () => {
    const cases: ReadonlyArray<[string, string | null]> = [
      [
        "folder import exceeded 5000 files",
        "This folder holds more than 5,000 notes and files, more than one import takes, so nothing was imported. Import its subfolders one at a time instead.",
      ],
      [
        "Unable to import the folder: folder import exceeded depth 12",
        "This folder's subfolders go more than 12 levels deep, deeper than an import reads, so nothing was imported. Import the deepest subfolders on their own instead.",
      ],
      ["folder import needs a folder", null],
    ];
    for (const [sentence, plain] of cases) {
      expect(plainImportLimitError(sentence), sentence).toBe(plain);
      if (plain !== null) expect(plainError(sentence)).toBe(plain);
    }
  });
});
