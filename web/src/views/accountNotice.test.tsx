// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { render, text, texts, unmount } from "../testing/dom";
import {
  AccountProblemScope,
  RECONNECT_PLAIN,
  SESSION_EXPIRED_PLAIN,
  SIGNED_OUT_PLAIN,
  accountProblem,
  scopeNotice,
} from "./accountNotice";
import { ErrorLine, plainError, plainKeyError } from "./errorLine";

afterEach(unmount);

const SIGNED_OUT = "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations";
const NO_MEMORY_ACCOUNT = "memory authorization denied: no active authenticated Corvantis account";
const EXPIRED = "memory authorization denied: Corvantis session expired";
const UNAVAILABLE = "memory authorization denied: Corvantis session is unavailable";

describe("account refusals", () => {
  it("reads each refusal as its state with one next step, and leaves every other sentence alone", () => {
    const cases: ReadonlyArray<[string, string | null, string | null]> = [
      [SIGNED_OUT, "signed_out", "Sign in"],
      [NO_MEMORY_ACCOUNT, "signed_out", "Sign in"],
      ["memory authorization denied: active account id is absent", "signed_out", "Sign in"],
      [EXPIRED, "session_expired", "Sign in again"],
      ["Your Corvantis session has expired or was revoked. Reconnect and sign in again to restore account services.", "session_expired", "Sign in again"],
      [UNAVAILABLE, "reconnect_required", "Sign in again"],
      ["A saved account exists, but its session credential is unavailable. Reconnect and sign in again.", "reconnect_required", "Sign in again"],
      // Not about being signed in: shown as they are.
      ["account_authority_changed: retry under the current account", null, null],
      ["account_authority_denied: request belongs to another account", null, null],
      ["Provider credential is empty", null, null],
    ];
    for (const [sentence, kind, action] of cases) {
      const problem = accountProblem(sentence);
      expect(problem?.kind ?? null, sentence).toBe(kind);
      expect(problem?.action ?? null, sentence).toBe(action);
    }
  });

  it("puts a refused key and an unreachable provider in plain words", () => {
    const cases: ReadonlyArray<[string, string | null]> = [
      [
        "OpenAI API-key verification failed against the API platform model catalog (https://api.openai.com/v1/models) with HTTP 401. Provider detail: bad.. TALIX Core remains unavailable.",
        "OpenAI did not accept this API key. Check the key, enter it again and save.",
      ],
      [
        "OpenAI rejected the credential (HTTP 401): Incorrect API key. Check the API key or sign in again.",
        "OpenAI did not accept this API key. Check the key, enter it again and save.",
      ],
      [
        "Provider live verification failed against Anthropic models (https://x/v1/models) with HTTP 403. TALIX Core remains unavailable.",
        "The provider did not accept this API key. Check the key, enter it again and save.",
      ],
      ["Provider live verification failed against Anthropic models (https://x/v1/models) with HTTP 500. TALIX Core remains unavailable.", null],
    ];
    for (const [sentence, plain] of cases) expect(plainKeyError(sentence), sentence).toBe(plain);
    expect(plainError("OpenAI request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server")).toBe(
      "TALIX OS could not connect to OpenAI. Check your network connection, or the service address if you set one, then try again.",
    );
    expect(plainError(EXPIRED)).toBe(SESSION_EXPIRED_PLAIN);
    expect(plainError("Ruvek turn content is required")).toBeNull();
  });

  it("says an ended session over signed out, and a reconnect-required account status with no refusal", () => {
    expect(scopeNotice([SIGNED_OUT, EXPIRED, SIGNED_OUT], null)).toEqual({
      problem: expect.objectContaining({ kind: "session_expired" }),
      originals: [SIGNED_OUT, EXPIRED],
    });
    expect(scopeNotice([], "reconnect_required")?.problem.plain).toBe(RECONNECT_PLAIN);
    expect(scopeNotice(["Provider credential is empty"], "active")).toBeNull();
  });
});

describe("an area's account notice", () => {
  it("says the state once for every read it failed, keeps other errors in place, and goes with the refusals", async () => {
    const lines = (sentences: string[]) => (
      <AccountProblemScope area="memory">
        {sentences.map((s, i) => (
          <ErrorLine key={i} className="form-error" id={`line-${i}`} sentence={s} />
        ))}
      </AccountProblemScope>
    );
    const container = await render(lines([NO_MEMORY_ACCOUNT, NO_MEMORY_ACCOUNT, UNAVAILABLE, "invalid node edge cursor"]));
    expect(texts(container, ".account-notice-plain")).toEqual([RECONNECT_PLAIN]);
    expect(text(container, "#memory-account-notice-sign-in")).toBe("Sign in again");
    expect(texts(container, "#memory-account-notice .error-original")).toEqual([NO_MEMORY_ACCOUNT, UNAVAILABLE]);
    expect(texts(container, ".form-error")).toEqual(["invalid node edge cursor"]);
    unmount();
    const after = await render(lines(["invalid node edge cursor"]));
    expect(after.querySelector(".account-notice")).toBeNull();
  });

  it("draws the notice in the line's place outside an area", async () => {
    const container = await render(<ErrorLine className="form-error" id="alone" sentence={SIGNED_OUT} />);
    expect(text(container, "#alone .account-notice-plain")).toBe(SIGNED_OUT_PLAIN);
    expect(text(container, "#alone-sign-in")).toBe("Sign in");
  });
});
