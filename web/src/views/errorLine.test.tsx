import { describe, expect, it } from "vitest";
import { plainConnectionError } from "./errorLine";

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
