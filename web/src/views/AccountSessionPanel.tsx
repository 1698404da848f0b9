// The sign-in of the workspace: the form while nobody is signed in, and the
// signed-in account with sign-out and reconnect. The password lives only in
// its field: it is cleared once the account service has answered, except
// when the service could not be reached, where the user tries again with
// what they typed. Every sentence from the core is shown as plain text.
import { useEffect, useRef, useState, type FormEvent } from "react";
import {
  bootstrapWorkspace,
  readAccountSignInHint,
  reconnectAccount,
  RECONNECT_REQUIRED_STATUS,
  signInAccount,
  signOutAccount,
  type AppState,
} from "../bridge/commands";
import { errorSentence } from "../bridge/talix";
import { useWorkspace, WithWorkspace } from "./WorkspaceStore";
import { ErrorLine, plainConnectionError } from "./errorLine";

type Progress = { state: "idle" } | { state: "busy" } | { state: "failed"; sentence: string };

function SignInForm({ message }: { message: string }) {
  const { issue } = useWorkspace();
  const [handle, setHandle] = useState("");
  const [progress, setProgress] = useState<Progress>({ state: "idle" });
  const touched = useRef(false);
  const password = useRef<HTMLInputElement>(null);
  const handleField = useRef<HTMLInputElement>(null);

  // The form is where "Sign in" leads: the e-mail field takes the keyboard.
  useEffect(() => {
    handleField.current?.focus();
  }, []);

  useEffect(() => {
    let live = true;
    readAccountSignInHint().then(
      (email) => {
        if (!live || email === null || touched.current) return;
        setHandle(email);
        // The e-mail is given (Sign in again after a refused renewal): the
        // password is what the user types next, unless they moved on.
        if (document.activeElement === handleField.current) password.current?.focus();
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (progress.state === "busy" || password.current === null) return;
    const typed = password.current.value;
    setProgress({ state: "busy" });
    const deliver = issue();
    signInAccount({ handle, password: typed }).then(
      (document) => {
        if (password.current !== null) password.current.value = "";
        deliver(document);
      },
      (error: unknown) => {
        const sentence = errorSentence(error);
        // A refused password goes; one the service never saw stays to send again.
        if (password.current !== null && plainConnectionError(sentence) === null) password.current.value = "";
        setProgress({ state: "failed", sentence });
        // A failed sign-in may still have changed what the core holds; read
        // the document again so the screen shows the workspace as it is.
        const deliverRead = issue();
        bootstrapWorkspace().then(deliverRead, () => {});
      },
    );
  };

  return (
    <form className="account-sign-in-form" aria-label="Sign in" onSubmit={submit}>
      <p className="account-session-message">{message}</p>
      <label>
        E-mail address or user name
        <input
          ref={handleField}
          name="handle"
          autoComplete="username"
          value={handle}
          onChange={(event) => {
            touched.current = true;
            setHandle(event.target.value);
          }}
        />
      </label>
      <label>
        Password
        <input ref={password} name="password" type="password" autoComplete="off" disabled={progress.state === "busy"} />
      </label>
      <button type="submit" className="primary" disabled={progress.state === "busy"}>
        Sign in
      </button>
      {progress.state === "busy" && <p aria-busy="true">Signing in…</p>}
      {progress.state === "failed" && <ErrorLine className="account-error account-sign-in-error" sentence={progress.sentence} />}
    </form>
  );
}

function SignedInPanel({ document }: { document: AppState }) {
  const { issue } = useWorkspace();
  const [progress, setProgress] = useState<Progress>({ state: "idle" });
  const account = document.account;
  const reconnectRequired = account.status === RECONNECT_REQUIRED_STATUS;

  const run = (command: () => Promise<AppState>) => {
    if (progress.state === "busy") return;
    setProgress({ state: "busy" });
    const deliver = issue();
    command().then(
      (next) => deliver(next),
      (error: unknown) => setProgress({ state: "failed", sentence: errorSentence(error) }),
    );
  };

  return (
    <div className="account-signed-in">
      {/* A sign-in the service would not renew is no sign-in: the account is
          named for what it was, beside the one notice that says so. */}
      <p className={reconnectRequired ? "account-signed-in-as account-renewal-refused" : "account-signed-in-as"}>
        {reconnectRequired ? "Last signed in as " : "Signed in as "}
        <span className="account-signed-in-email">{account.email ?? "a Corvantis account"}</span>
        {account.displayName !== null && (
          <>
            {" "}
            (<span className="account-signed-in-name">{account.displayName}</span>)
          </>
        )}
      </p>
      {reconnectRequired ? (
        <div className="account-reconnect-required" role="alert">
          <p className="account-session-message">{account.message}</p>
          {/* Reconnect keeps the account's data and opens the sign-in form with its e-mail. */}
          <button
            type="button"
            className="primary"
            disabled={progress.state === "busy"}
            onClick={() => run(reconnectAccount)}
          >
            Sign in again
          </button>
        </div>
      ) : (
        <p className="account-session-message">{account.message}</p>
      )}
      <div className="account-actions">
        <button type="button" disabled={progress.state === "busy"} onClick={() => run(signOutAccount)}>
          Sign out
        </button>
        {!reconnectRequired && (
          <button type="button" disabled={progress.state === "busy"} onClick={() => run(reconnectAccount)}>
            Reconnect
          </button>
        )}
      </div>
      {progress.state === "busy" && <p aria-busy="true">Working…</p>}
      {progress.state === "failed" && (
        <p className="account-error account-session-error" role="alert">
          {progress.sentence}
        </p>
      )}
    </div>
  );
}

/** Sign-in, sign-out and reconnect of the workspace's Corvantis account. */
export function AccountSessionPanel() {
  const { load, issue } = useWorkspace();
  const checked = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  // The session may have ended since the document was read (a renewal the
  // service refused while the user chatted): a signed-in account is read
  // again once when the area opens.
  useEffect(() => {
    if (load.state !== "loaded" || checked.current) return;
    checked.current = true;
    if (!load.document.account.signedIn) return;
    const deliver = issue();
    bootstrapWorkspace().then(
      (next) => mounted.current && deliver(next),
      () => {},
    );
  }, [load, issue]);
  return (
    <section className="account-session" aria-labelledby="account-session-title">
      <h2 id="account-session-title">Corvantis account</h2>
      <WithWorkspace>
        {(document) =>
          document.account.signedIn ? (
            <SignedInPanel document={document} />
          ) : (
            <SignInForm message={document.account.message} />
          )
        }
      </WithWorkspace>
    </section>
  );
}
