import { describe, expect, it } from "vitest";
import { plainConnectionError, plainError, plainVaultError } from "./errorLine";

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
// a missing key, showed the bare code "vault_secure_storage_read_failed".
describe("plain Key vault keyring errors", () => {
  it("turns the keyring codes into sentences and leaves every other sentence alone", () => {
    const cases: ReadonlyArray<[string, string | null]> = [
      [
        "vault_secure_storage_read_failed",
        "TALIX OS could not read this key from this computer's keyring: it may have been deleted there by another program. Add the key again in Key vault.",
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
