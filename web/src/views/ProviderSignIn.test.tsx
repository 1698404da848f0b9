// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it, vi, type Mock } from "vitest";
import {
  malformedOAuthResultSentence,
  parseProviderOAuthPollResult,
  parseXaiDeviceAuthorizationPoll,
  parseXaiDeviceAuthorizationStart,
} from "../bridge/commands";
import {
  bridgeAnswering,
  button,
  callsOf,
  click,
  deferred,
  element,
  renderArea,
  settle,
  text,
  type,
  unmount,
  type Answer,
} from "../testing/dom";
import { PROVIDER_DEFAULT, workspaceDocument } from "../testing/workspace";
import { OAUTH_COMPLETED_EVENT, timeLeft } from "./ProviderSignIn";

afterEach(() => {
  unmount();
  vi.useRealTimers();
});

const START = Date.parse("2026-02-01T10:00:00Z");

function withProvider(changes: Record<string, unknown>) {
  return workspaceDocument({ provider: { ...PROVIDER_DEFAULT, ownerAccountId: 7, ...changes } });
}

function pendingOf(provider: string, changes: Record<string, unknown> = {}) {
  return withProvider({
    provider,
    method: "oauth",
    credentialRef: `account:7:provider:${provider}:oauth-pending:state-1`,
    oauthAuthUrl: "https://auth.example.test/oauth/authorize?client_id=app",
    oauthListenerReady: true,
    oauthExpiresAtEpochMs: START + 600_000,
    status: "oauth_pending",
    stateRevision: 1,
    ...changes,
  });
}

const CONNECTED = withProvider({
  configured: true,
  provider: "openai",
  method: "oauth",
  credentialRef: "account:7:provider:openai:oauth-token:state-1",
  status: "oauth_connected",
  assistantAvailable: true,
  stateRevision: 2,
});

function areaAnswers(answers: Record<string, Answer>): Record<string, Answer> {
  return {
    context_compression_status: async () => new Promise(() => {}),
    context_compression_setup_command: async () => "script",
    ...answers,
  };
}

/** Sends a core event to every listener the page registered for it. */
async function emit(event: string, payload: unknown = null) {
  const listen = (globalThis as unknown as { talix: { listen: Mock } }).talix.listen;
  const handlers = listen.mock.calls.filter(([name]) => name === event).map(([, handler]) => handler);
  expect(handlers.length, event).toBeGreaterThan(0);
  await act(async () => handlers[handlers.length - 1](payload, event));
  await settle();
}

/** Moves the page's clock on by whole seconds, one tick at a time. */
async function pass(seconds: number) {
  for (let i = 0; i < seconds; i++) {
    await act(async () => {
      vi.advanceTimersByTime(1000);
    });
    await settle();
  }
}

describe("pending OAuth sign-in", () => {
  it("opens the sign-in, shows each answer as it came, and follows the completion event to the connected state", async () => {
    const windowReady =
      "An OpenAI sign-in window is ready. TALIX clears cookies for the provider sign-in origin first, but this shared browser profile may still already be signed in. Complete login, two-step verification, and consent; TALIX will securely return after the token is persisted.";
    const portBusy =
      "OAuth callback port 1455 is unavailable because another process is using it at 127.0.0.1:1455. The holding process could not be identified automatically. Close that process or free port 1455, then choose Retry port. System detail: Address in use <b>now</b> Until that port is free, finish this login in the TALIX sign-in window or paste the callback URL.";
    const waiting =
      "Waiting for the provider callback. Your browser has the sign-in; TALIX is listening on its loopback callback address and completes this login by itself when the callback arrives.";
    const connected = "OAuth token is securely persisted, readable, and TALIX Core is ready.";
    const polls = [
      { state: pendingOf("openai"), phase: "waiting", message: waiting, retryable: false },
      { state: CONNECTED, phase: "connected", message: connected, retryable: false },
    ];
    const invoke = bridgeAnswering(
      areaAnswers({
        bootstrap_workspace: async () => pendingOf("openai"),
        open_provider_oauth_authorization: async () => ({
          state: pendingOf("openai"),
          phase: "waiting",
          message: windowReady,
          retryable: false,
        }),
        open_provider_oauth_in_browser: async () => ({
          state: pendingOf("openai", { oauthListenerReady: false, oauthError: portBusy }),
          phase: "listener_error",
          message: portBusy,
          retryable: true,
        }),
        poll_provider_oauth_callback: async () => polls.shift()!,
      }),
    );
    const container = await renderArea("Providers");
    expect(text(container, "#provider-status")).toBe("Sign-in in progress");
    expect(text(container, "#provider-listener")).toBe("TALIX is listening for the provider's callback.");
    expect(container.querySelector("#provider-device-code")).toBeNull();
    // A listening attempt needs no new port.
    expect([...container.querySelectorAll("button")].some((b) => b.textContent === "Retry port")).toBe(false);

    await click(button(container, "Sign in here"));
    expect(callsOf(invoke, "open_provider_oauth_authorization")).toEqual([{}]);
    expect(text(container, "#provider-oauth-message")).toBe(windowReady);
    expect(element(container, "#provider-oauth-message").getAttribute("data-phase")).toBe("waiting");

    // The browser route fails on the port: the sentence is text, markup and all.
    await click(button(container, "Open in browser"));
    expect(text(container, "#provider-oauth-message")).toBe(portBusy);
    expect(container.querySelector("#provider-oauth-message b")).toBeNull();
    expect(text(container, "#provider-listener")).toBe("TALIX is not listening for the provider's callback right now.");
    expect(text(container, "#provider-warning")).toBe(portBusy);

    // Retry port asks the poll, which binds the port again.
    await click(button(container, "Retry port"));
    expect(callsOf(invoke, "poll_provider_oauth_callback")).toEqual([{}]);
    expect(text(container, "#provider-oauth-message")).toBe(waiting);
    expect(text(container, "#provider-listener")).toBe("TALIX is listening for the provider's callback.");

    // The listener completed the sign-in and says so; the view polls once.
    await emit(OAUTH_COMPLETED_EVENT, { status: "finished" });
    expect(callsOf(invoke, "poll_provider_oauth_callback")).toHaveLength(2);
    expect(element(container, "#provider-status").getAttribute("data-status")).toBe("oauth_connected");
    expect(text(container, "#provider-status")).toBe("Signed in");
    expect(text(container, "#provider-oauth-message")).toBe(connected);
    expect(container.querySelector(".provider-pending")).toBeNull();
  });

  it("completes from a pasted callback, recovers and cancels, with every refusal shown verbatim", async () => {
    const pasted = "http://localhost:1455/auth/callback?code=c-1&state=state-1";
    const mismatch = "OAuth callback state did not match the pending TALIX Core login.";
    const cancelRefusal =
      "TALIX could not clear the previous provider login in 2 step(s). Disconnect the provider, then try again.";
    const recovered = "Provider login expired. Start a new login to continue.";
    const completions: Array<() => Promise<unknown>> = [async () => Promise.reject(mismatch), async () => CONNECTED];
    const invoke = bridgeAnswering(
      areaAnswers({
        bootstrap_workspace: async () => pendingOf("openai"),
        complete_provider_oauth: async () => completions.shift()!(),
        refresh_provider_recovery_state: async () => pendingOf("openai", { oauthError: recovered }),
        cancel_provider_oauth: async () => Promise.reject(cancelRefusal),
      }),
    );
    const container = await renderArea("Providers");

    expect(element<HTMLButtonElement>(container, ".provider-callback button").disabled).toBe(true);
    await type(element<HTMLInputElement>(container, "#provider-oauth-callback"), pasted);
    await click(button(container, "Complete sign-in"));
    expect(callsOf(invoke, "complete_provider_oauth")).toEqual([{ input: { codeOrCallback: pasted } }]);
    expect(text(container, "#provider-oauth-error")).toBe(mismatch);
    expect(element<HTMLInputElement>(container, "#provider-oauth-callback").value).toBe("");
    expect(text(container, "#provider-status")).toBe("Sign-in in progress");

    await click(button(container, "Recover"));
    expect(callsOf(invoke, "refresh_provider_recovery_state")).toEqual([{}]);
    expect(text(container, "#provider-warning")).toBe(recovered);
    expect(container.querySelector("#provider-oauth-error")).toBeNull();

    await click(button(container, "Cancel"));
    expect(callsOf(invoke, "cancel_provider_oauth")).toEqual([{}]);
    expect(text(container, "#provider-oauth-error")).toBe(cancelRefusal);

    await type(element<HTMLInputElement>(container, "#provider-oauth-callback"), pasted);
    await click(button(container, "Complete sign-in"));
    expect(text(container, "#provider-status")).toBe("Signed in");
    expect(container.querySelector(".provider-pending")).toBeNull();
  });

  it("answers a completion event that arrives while a command runs with a poll right after it", async () => {
    const opening = deferred<unknown>();
    const invoke = bridgeAnswering(
      areaAnswers({
        bootstrap_workspace: async () => pendingOf("openai"),
        open_provider_oauth_authorization: async () => opening.promise,
        poll_provider_oauth_callback: async () => ({
          state: CONNECTED,
          phase: "connected",
          message: "OAuth token is securely persisted, readable, and TALIX Core is ready.",
          retryable: false,
        }),
      }),
    );
    const container = await renderArea("Providers");
    await click(button(container, "Sign in here"));
    await emit(OAUTH_COMPLETED_EVENT, { status: "finished" });
    expect(callsOf(invoke, "poll_provider_oauth_callback")).toHaveLength(0);

    await act(async () => opening.resolve({ state: pendingOf("openai"), phase: "waiting", message: "Ready.", retryable: false }));
    await settle();
    expect(callsOf(invoke, "poll_provider_oauth_callback")).toHaveLength(1);
    expect(text(container, "#provider-status")).toBe("Signed in");
  });

  it("polls an opened sign-in now and then and stops once it has an answer", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"], now: START });
    const waiting = { state: pendingOf("openai"), phase: "waiting", message: "Waiting.", retryable: false };
    const polls = [waiting, { state: CONNECTED, phase: "connected", message: "Connected.", retryable: false }];
    const invoke = bridgeAnswering(
      areaAnswers({
        bootstrap_workspace: async () => pendingOf("openai"),
        open_provider_oauth_in_browser: async () => waiting,
        poll_provider_oauth_callback: async () => polls.shift()!,
      }),
    );
    const container = await renderArea("Providers");
    // Nothing was opened yet: no polls.
    await pass(12);
    expect(callsOf(invoke, "poll_provider_oauth_callback")).toHaveLength(0);
    expect(text(container, "#provider-pending-countdown")).toBe("9:48");

    await click(button(container, "Open in browser"));
    await pass(4);
    expect(callsOf(invoke, "poll_provider_oauth_callback")).toHaveLength(0);
    await pass(1);
    expect(callsOf(invoke, "poll_provider_oauth_callback")).toHaveLength(1);
    await pass(5);
    expect(callsOf(invoke, "poll_provider_oauth_callback")).toHaveLength(2);
    expect(text(container, "#provider-oauth-message")).toBe("Connected.");
    await pass(10);
    expect(callsOf(invoke, "poll_provider_oauth_callback")).toHaveLength(2);
  });
});

describe("xAI device sign-in", () => {
  const DEVICE = {
    attemptId: "state-1",
    userCode: "WDJB-MJHT",
    verificationUri: "https://accounts.x.ai/device",
    verificationUriComplete: "https://accounts.x.ai/device?user_code=WDJB-MJHT",
    expiresAtEpochMs: START + 600_000,
    intervalSeconds: 5,
  };
  const PENDING = "Waiting for xAI approval. Complete sign-in on the verification page.";
  const SLOW = "xAI asked TALIX to wait a little longer before checking again.";

  it("shows the code, its links and a countdown, and polls at the pace xAI asks until it is approved", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"], now: START });
    const authorized = withProvider({
      configured: true,
      provider: "xai",
      method: "oauth",
      credentialRef: "account:7:provider:xai:oauth-token:state-1",
      status: "oauth_connected",
      assistantAvailable: true,
      stateRevision: 4,
    });
    const polls = [
      { state: pendingOf("xai"), phase: "pending", message: PENDING, retryAfterSeconds: 5, retryable: true },
      { state: pendingOf("xai"), phase: "slow_down", message: SLOW, retryAfterSeconds: 6, retryable: true },
      {
        state: authorized,
        phase: "authorized",
        message: "xAI approved the sign-in and the renewable session is stored.",
        retryAfterSeconds: 0,
        retryable: false,
      },
    ];
    const invoke = bridgeAnswering(
      areaAnswers({
        bootstrap_workspace: async () => pendingOf("xai"),
        start_xai_device_authorization: async () => ({
          state: pendingOf("xai", { oauthListenerReady: false }),
          device: DEVICE,
        }),
        poll_xai_device_authorization: async () => polls.shift()!,
      }),
    );
    const container = await renderArea("Providers");
    const pollCount = () => callsOf(invoke, "poll_xai_device_authorization").length;

    await click(button(container, "Use a code instead"));
    expect(callsOf(invoke, "start_xai_device_authorization")).toEqual([{}]);
    expect(text(container, "#provider-device-code")).toBe("WDJB-MJHT");
    expect(element<HTMLAnchorElement>(container, "#provider-device-link").href).toBe(DEVICE.verificationUri);
    expect(element<HTMLAnchorElement>(container, "#provider-device-link-complete").href).toBe(
      DEVICE.verificationUriComplete,
    );
    expect(text(container, "#provider-device-countdown")).toBe("10:00");
    // While the code is shown, the browser actions are gone.
    expect([...container.querySelectorAll("button")].some((b) => b.textContent === "Sign in here")).toBe(false);

    // The first poll after the interval xAI gave, the next at its retryAfterSeconds.
    await pass(4);
    expect(pollCount()).toBe(0);
    expect(text(container, "#provider-device-countdown")).toBe("9:56");
    await pass(1);
    expect(pollCount()).toBe(1);
    expect(text(container, "#provider-device-message")).toBe(PENDING);
    await pass(4);
    expect(pollCount()).toBe(1);
    await pass(1);
    expect(pollCount()).toBe(2);
    expect(text(container, "#provider-device-message")).toBe(SLOW);
    await pass(5);
    expect(pollCount()).toBe(2);
    await pass(1);
    expect(pollCount()).toBe(3);

    expect(text(container, "#provider-status")).toBe("Signed in");
    expect(text(container, "#provider-device-message")).toBe(
      "xAI approved the sign-in and the renewable session is stored.",
    );
    expect(element(container, "#provider-device-message").getAttribute("data-phase")).toBe("authorized");
    await pass(30);
    expect(pollCount()).toBe(3);
  });

  it("ends on a terminal answer with its sentence verbatim, and cancels with the attempt id", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"], now: START });
    const denied = "xAI denied this sign-in: The user said <no> & left.";
    const errorState = withProvider({ provider: "xai", method: "oauth", status: "oauth_error", oauthError: denied, stateRevision: 3 });
    const starts = [
      { state: pendingOf("xai"), device: DEVICE },
      { state: pendingOf("xai"), device: { ...DEVICE, userCode: "QQQQ-RRRR", verificationUriComplete: "" } },
    ];
    const invoke = bridgeAnswering(
      areaAnswers({
        bootstrap_workspace: async () => pendingOf("xai"),
        start_xai_device_authorization: async () => starts.shift()!,
        cancel_xai_device_authorization: async () => pendingOf("xai"),
        poll_xai_device_authorization: async () => ({
          state: errorState,
          phase: "denied",
          message: denied,
          retryAfterSeconds: 0,
          retryable: false,
        }),
      }),
    );
    const container = await renderArea("Providers");

    await click(button(container, "Use a code instead"));
    await click(button(container, "Cancel code sign-in"));
    expect(callsOf(invoke, "cancel_xai_device_authorization")).toEqual([{ input: { attemptId: "state-1" } }]);
    expect(container.querySelector("#provider-device-code")).toBeNull();
    await pass(10);
    expect(callsOf(invoke, "poll_xai_device_authorization")).toHaveLength(0);

    // A new code; xAI sent no address with the code filled in.
    await click(button(container, "Use a code instead"));
    expect(text(container, "#provider-device-code")).toBe("QQQQ-RRRR");
    expect(container.querySelector("#provider-device-link-complete")).toBeNull();
    await pass(5);
    expect(callsOf(invoke, "poll_xai_device_authorization")).toHaveLength(1);
    expect(text(container, "#provider-device-message")).toBe(denied);
    expect(container.querySelector("#provider-device-message *")).toBeNull();
    expect(text(container, "#provider-status")).toBe("Sign-in failed");
    expect(text(container, "#provider-warning")).toBe(denied);
    await pass(10);
    expect(callsOf(invoke, "poll_xai_device_authorization")).toHaveLength(1);
  });

  it("offers the code sign-in only to xAI and shows a refused start verbatim", async () => {
    const refusal = "Start an xAI browser login before switching to device-code authorization.";
    const cases = [
      { provider: "openai", offered: false },
      { provider: "My Grok", offered: true },
      { provider: "xai", offered: true },
    ];
    for (const c of cases) {
      bridgeAnswering(
        areaAnswers({
          bootstrap_workspace: async () => pendingOf(c.provider),
          start_xai_device_authorization: async () => Promise.reject(refusal),
        }),
      );
      const container = await renderArea("Providers");
      const offered = [...container.querySelectorAll("button")].some((b) => b.textContent === "Use a code instead");
      expect(offered, c.provider).toBe(c.offered);
      if (offered) {
        await click(button(container, "Use a code instead"));
        expect(text(container, "#provider-oauth-error"), c.provider).toBe(refusal);
        expect(container.querySelector("#provider-device-code")).toBeNull();
      }
      unmount();
    }
  });
});

describe("sign-in answers", () => {
  it("refuses answers of the wrong shape with a sentence naming the command", () => {
    const state = pendingOf("openai");
    const poll = { state, phase: "waiting", message: "m", retryable: false };
    expect(parseProviderOAuthPollResult(poll, "poll_provider_oauth_callback").message).toBe("m");
    const wrong: Array<[string, () => unknown]> = [
      ["poll_provider_oauth_callback", () => parseProviderOAuthPollResult({ ...poll, retryable: "no" }, "poll_provider_oauth_callback")],
      ["open_provider_oauth_in_browser", () => parseProviderOAuthPollResult({ ...poll, phase: 1 }, "open_provider_oauth_in_browser")],
      ["start_xai_device_authorization", () => parseXaiDeviceAuthorizationStart({ state, device: { attemptId: "a" } })],
      [
        "poll_xai_device_authorization",
        () =>
          parseXaiDeviceAuthorizationPoll({ state, phase: "pending", message: "m", retryAfterSeconds: 1.5, retryable: true }),
      ],
    ];
    for (const [command, parse] of wrong) expect(parse, command).toThrow(malformedOAuthResultSentence(command));
  });

  it("counts the time left in whole seconds, never below zero", () => {
    const cases: Array<[number, string]> = [
      [600_000, "10:00"],
      [59_001, "1:00"],
      [59_000, "0:59"],
      [1, "0:01"],
      [0, "0:00"],
      [-5_000, "0:00"],
    ];
    for (const [left, shown] of cases) expect(timeLeft(START + left, START), String(left)).toBe(shown);
  });
});
