// The provider step's sign-in views: the pending OAuth sign-in (open it in
// the app's sign-in window or the system browser, paste the callback
// address, bind the callback port again, recover, cancel) and the xAI device
// sign-in (the code to type, its verification links, a countdown, and polls
// at the pace xAI asks for). The core finishes a sign-in by itself and says
// so with "provider://oauth-completed"; the view then polls once and shows
// the answer. Every sentence of the core is shown as it came, as text.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  cancelProviderOAuth,
  cancelXaiDeviceAuthorization,
  completeProviderOAuth,
  openProviderOAuthAuthorization,
  openProviderOAuthInBrowser,
  pollProviderOAuthCallback,
  pollXaiDeviceAuthorization,
  refreshProviderRecoveryState,
  startXaiDeviceAuthorization,
  type AppState,
  type ProviderOAuthPollResult,
  type ProviderSetup,
  type XaiDeviceAuthorization,
} from "../bridge/commands";
import { errorSentence, listen } from "../bridge/talix";
import { TextField } from "./fields";
import { type DeliverDocument, useWorkspace } from "./WorkspaceStore";

export const OAUTH_COMPLETED_EVENT = "provider://oauth-completed";

/** How often an opened sign-in is polled besides the core's completion event. */
export const OAUTH_POLL_SECONDS = 5;

/** The provider names the core treats as xAI (the OpenAI test comes first there too). */
export function isXaiProviderName(provider: string): boolean {
  const lower = provider.toLowerCase();
  return !lower.includes("openai") && (lower.includes("grok") || lower.includes("xai"));
}

/** "m:ss" of what is left until `deadline`; "0:00" once it has passed. */
export function timeLeft(deadline: number, now: number): string {
  const seconds = Math.max(0, Math.ceil((deadline - now) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

/** The current time, renewed every second while `active`. */
function useClock(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

type Shown = { readonly kind: "result"; readonly result: Omit<ProviderOAuthPollResult, "state"> } | { readonly kind: "error"; readonly sentence: string };

interface Device {
  readonly device: XaiDeviceAuthorization;
  readonly nextPollAt: number;
}

/** A device sign-in's last answer, kept after the attempt ended. */
interface DeviceAnswer {
  readonly phase: string;
  readonly message: string;
}

function SignInMessage({ shown }: { shown: Shown | null }) {
  if (shown === null) return null;
  if (shown.kind === "error") {
    return (
      <p className="form-error" id="provider-oauth-error" role="alert">
        {shown.sentence}
      </p>
    );
  }
  return (
    <p id="provider-oauth-message" data-phase={shown.result.phase} role="status">
      {shown.result.message}
    </p>
  );
}

function XaiDeviceView({
  entry,
  answer,
  now,
  busy,
  onCancel,
}: {
  entry: Device | null;
  answer: DeviceAnswer | null;
  now: number;
  busy: boolean;
  onCancel: () => void;
}) {
  if (entry === null && answer === null) return null;
  return (
    <section className="provider-device" aria-labelledby="provider-device-title">
      <h4 id="provider-device-title">Sign in with a code</h4>
      {entry !== null && (
        <>
          <p>
            Enter this code on the xAI verification page: <code id="provider-device-code">{entry.device.userCode}</code>
          </p>
          <ul className="provider-device-links">
            <li>
              <a id="provider-device-link" href={entry.device.verificationUri} target="_blank" rel="noreferrer">
                {entry.device.verificationUri}
              </a>
            </li>
            {entry.device.verificationUriComplete !== "" && (
              <li>
                <a
                  id="provider-device-link-complete"
                  href={entry.device.verificationUriComplete}
                  target="_blank"
                  rel="noreferrer"
                >
                  Open the page with the code filled in
                </a>
              </li>
            )}
          </ul>
          <p>
            The code expires in <span id="provider-device-countdown">{timeLeft(entry.device.expiresAtEpochMs, now)}</span>.
          </p>
          <button type="button" id="provider-device-cancel" disabled={busy} onClick={onCancel}>
            Cancel code sign-in
          </button>
        </>
      )}
      {answer !== null && (
        <p id="provider-device-message" data-phase={answer.phase} role="status">
          {answer.message}
        </p>
      )}
    </section>
  );
}

function PendingView({
  setup,
  busy,
  run,
  runState,
  device,
  deviceAnswer,
  now,
  startDevice,
  cancelDevice,
}: {
  setup: ProviderSetup;
  busy: boolean;
  run: (command: () => Promise<ProviderOAuthPollResult>, opens?: boolean) => void;
  runState: (command: () => Promise<AppState>) => void;
  device: Device | null;
  deviceAnswer: DeviceAnswer | null;
  now: number;
  startDevice: () => void;
  cancelDevice: () => void;
}) {
  const [callback, setCallback] = useState("");
  const paste = () => {
    const pasted = callback;
    setCallback("");
    runState(() => completeProviderOAuth(pasted));
  };
  return (
    <section className="provider-pending" aria-labelledby="provider-pending-title">
      <h3 id="provider-pending-title">Finish signing in to {setup.provider}</h3>
      <p id="provider-listener">
        {setup.oauthListenerReady
          ? "TALIX is listening for the provider's callback."
          : "TALIX is not listening for the provider's callback right now."}
      </p>
      {setup.oauthExpiresAtEpochMs !== null && (
        <p>
          This sign-in expires in <span id="provider-pending-countdown">{timeLeft(setup.oauthExpiresAtEpochMs, now)}</span>.
        </p>
      )}
      {device === null && (
        <div className="form-actions">
          <button
            type="button"
            id="provider-oauth-window"
            className="primary"
            disabled={busy}
            onClick={() => run(openProviderOAuthAuthorization, true)}
          >
            Sign in here
          </button>
          <button type="button" id="provider-oauth-browser" disabled={busy} onClick={() => run(openProviderOAuthInBrowser, true)}>
            Open in browser
          </button>
          {!setup.oauthListenerReady && (
            <button type="button" id="provider-oauth-retry-port" disabled={busy} onClick={() => run(pollProviderOAuthCallback)}>
              Retry port
            </button>
          )}
          <button type="button" id="provider-oauth-recover" disabled={busy} onClick={() => runState(refreshProviderRecoveryState)}>
            Recover
          </button>
          {isXaiProviderName(setup.provider) && (
            <button type="button" id="provider-device-start" disabled={busy} onClick={startDevice}>
              Use a code instead
            </button>
          )}
          <button type="button" id="provider-oauth-cancel" disabled={busy} onClick={() => runState(cancelProviderOAuth)}>
            Cancel
          </button>
        </div>
      )}
      <XaiDeviceView entry={device} answer={deviceAnswer} now={now} busy={busy} onCancel={cancelDevice} />
      {device === null && (
        <form
          className="provider-callback"
          aria-label="Paste the callback address"
          onSubmit={(e) => {
            e.preventDefault();
            paste();
          }}
        >
          <TextField
            id="provider-oauth-callback"
            label="Callback address"
            value={callback}
            onChange={setCallback}
            disabled={busy}
            hint="If the browser could not return to TALIX, paste the address it ended on."
          />
          <button type="submit" id="provider-oauth-complete" disabled={busy || callback.trim() === ""}>
            Complete sign-in
          </button>
        </form>
      )}
    </section>
  );
}

/**
 * The sign-in part of the provider step. Always mounted under the step, so
 * it hears the core's completion event and keeps the last answer on screen
 * after the attempt has ended.
 */
export function ProviderSignIn({ setup }: { setup: ProviderSetup }) {
  const { issue } = useWorkspace();
  const [shown, setShown] = useState<Shown | null>(null);
  const [busy, setBusy] = useState(false);
  // A sign-in was handed to the window or the browser and is followed by polls.
  const [opened, setOpened] = useState(false);
  const [device, setDevice] = useState<Device | null>(null);
  const [deviceAnswer, setDeviceAnswer] = useState<DeviceAnswer | null>(null);
  const inFlight = useRef(false);
  const lastPoll = useRef(0);
  const pending = setup.status === "oauth_pending";
  const now = useClock(pending);

  const settle = useCallback(
    <T,>(command: () => Promise<T>, done: (answer: T, deliver: DeliverDocument) => void) => {
      if (inFlight.current) return;
      inFlight.current = true;
      setBusy(true);
      const deliver = issue();
      command().then(
        (answer) => {
          inFlight.current = false;
          setBusy(false);
          done(answer, deliver);
        },
        (error: unknown) => {
          inFlight.current = false;
          setBusy(false);
          setShown({ kind: "error", sentence: errorSentence(error) });
        },
      );
    },
    [issue],
  );

  const run = useCallback(
    (command: () => Promise<ProviderOAuthPollResult>, opens = false) => {
      lastPoll.current = Date.now();
      settle(command, ({ state, ...result }, deliver) => {
        deliver(state);
        setShown({ kind: "result", result });
        if (opens) setOpened(result.phase === "waiting");
        else if (result.phase !== "waiting") setOpened(false);
      });
    },
    [settle],
  );

  const runState = useCallback(
    (command: () => Promise<AppState>) => {
      settle(command, (state, deliver) => {
        deliver(state);
        setShown(null);
        setOpened(false);
        setDevice(null);
      });
    },
    [settle],
  );

  // The core finished, cancelled or recorded a sign-in by itself. An event
  // that arrives while a command runs is answered by a poll right after it.
  const pollRequested = useRef(false);
  useEffect(() => {
    let stop: (() => void) | undefined;
    try {
      stop = listen(OAUTH_COMPLETED_EVENT, () => {
        if (inFlight.current) pollRequested.current = true;
        else run(pollProviderOAuthCallback);
      });
    } catch {
      // Outside the TALIX OS window there are no events.
    }
    return () => stop?.();
  }, [run]);
  useEffect(() => {
    if (busy || !pollRequested.current) return;
    pollRequested.current = false;
    run(pollProviderOAuthCallback);
  }, [busy, run]);

  // An opened sign-in is polled now and then, in case the event was missed.
  useEffect(() => {
    if (pending && opened && device === null && now - lastPoll.current >= OAUTH_POLL_SECONDS * 1000)
      run(pollProviderOAuthCallback);
  }, [pending, opened, device, now, run]);

  const startDevice = () => {
    setDeviceAnswer(null);
    settle(startXaiDeviceAuthorization, ({ state, device: started }, deliver) => {
      deliver(state);
      setShown(null);
      setOpened(false);
      setDevice({ device: started, nextPollAt: Date.now() + Math.max(1, started.intervalSeconds) * 1000 });
    });
  };

  // The device sign-in is polled when xAI said to ask again.
  useEffect(() => {
    if (device === null || now < device.nextPollAt) return;
    settle(pollXaiDeviceAuthorization, ({ state, phase, message, retryAfterSeconds, retryable }, deliver) => {
      deliver(state);
      setDeviceAnswer({ phase, message });
      if (retryable) setDevice({ device: device.device, nextPollAt: Date.now() + Math.max(1, retryAfterSeconds) * 1000 });
      else setDevice(null);
    });
  }, [device, now, settle]);

  const cancelDevice = () => {
    if (device === null) return;
    const attemptId = device.device.attemptId;
    settle(
      () => cancelXaiDeviceAuthorization(attemptId),
      (state, deliver) => {
        deliver(state);
        setDevice(null);
        setDeviceAnswer(null);
      },
    );
  };

  return (
    <>
      {pending && (
        <PendingView
          setup={setup}
          busy={busy}
          run={run}
          runState={runState}
          device={device}
          deviceAnswer={deviceAnswer}
          now={now}
          startDevice={startDevice}
          cancelDevice={cancelDevice}
        />
      )}
      {!pending && deviceAnswer !== null && (
        <p id="provider-device-message" data-phase={deviceAnswer.phase} role="status">
          {deviceAnswer.message}
        </p>
      )}
      <SignInMessage shown={shown} />
    </>
  );
}
