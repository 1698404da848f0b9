import { useEffect, useState } from "react";
import {
  bootstrapWorkspace,
  chooseBuiltinLocalModel,
  disconnectProvider,
  parseProviderSetup,
  saveProviderSetup,
  skipProviderSetup,
  verifyRuvekProvider,
  type AppState,
  type ProviderCheckResult,
  type ProviderSetup,
} from "../bridge/commands";
import { downloadLocalModel, localModelStatus, type LocalModelInfo } from "../bridge/local";
import { readRuvekProviderState, type RuvekProviderState } from "../bridge/ruvek";
import { errorSentence } from "../bridge/talix";
import { optional, SaveStatus, SelectField, TextField } from "./fields";
import { ProviderSignIn } from "./ProviderSignIn";
import { CompatibleServerSetup } from "./CompatibleServerSetup";
import { COMPATIBLE_PROVIDER, type CompatibleServer } from "../bridge/compatibleServers";
import { useServerInUse } from "./providerShownName";
import { ErrorLine, plainConnectionError, plainKeyError } from "./errorLine";
import { SignedOutNotice, useGo } from "./navigation";
import { useSave, useWorkspace, WithWorkspace } from "./WorkspaceStore";
import { METHODS, providerMethodLabel, STATUS_LABELS } from "./providerWords";
import { providerName } from "./receiptWords";
import { localTime } from "./words";

const PROVIDER_NAMES = ["openai", "anthropic", "gemini", "openrouter", "xai"];

/**
 * Whether a provider name falls outside the OpenAI and xAI families, whose
 * sign-in settings the core knows; the same order of tests as the core's.
 * Such a provider brings its own OAuth settings.
 */
export function isCustomOAuthProvider(name: string): boolean {
  const lower = name.trim().toLowerCase();
  if (lower.includes("openai")) return false;
  return !(lower.includes("grok") || lower.includes("xai"));
}

interface CustomOAuth {
  authUrl: string;
  tokenUrl: string;
  clientId: string;
  clientSecret: string;
  scopes: string;
  redirectUri: string;
}

const NO_CUSTOM_OAUTH: CustomOAuth = { authUrl: "", tokenUrl: "", clientId: "", clientSecret: "", scopes: "", redirectUri: "" };

type Check =
  | { state: "idle" }
  | { state: "checking" }
  | { state: "answered"; result: ProviderCheckResult }
  | { state: "failed"; sentence: string };

/**
 * Which key chat runs on, as a person reads it: a Key vault entry serves chat
 * ahead of the key saved here, and a Key vault key that is missing or waits
 * for its check is named with where to fix it. Null when there is nothing to
 * say (no key serves and none waits, or the built-in model answers).
 */
export function chatKeyWords(provider: RuvekProviderState): { line: string; toVault: boolean } | null {
  const serving =
    provider.keySource === "vault"
      ? `Chat uses the key “${provider.keyLabel ?? ""}” from Key vault.`
      : provider.keySource === "setup"
        ? "Chat uses the key saved here."
        : null;
  if (provider.missingKey !== null) {
    const missing = `The key “${provider.missingKey}” in Key vault is missing from this computer: delete that entry in Key vault and add the key again.`;
    return { line: serving === null ? missing : `${serving} ${missing}`, toVault: true };
  }
  if (serving !== null) return { line: serving, toVault: false };
  if (provider.refusedKey !== null)
    return {
      line: `The provider refused the key “${provider.refusedKey}” in Key vault: replace it there with a new key from the provider.`,
      toVault: true,
    };
  if (provider.unverifiedKey !== null)
    return { line: `Chat waits for the key “${provider.unverifiedKey}” in Key vault: verify it there.`, toVault: true };
  return null;
}

// What chat runs on as the assistant reads it (a Key vault key serves
// chat ahead of this setup), read again when the setup changes; null
// signed out or before the assistant is open.
function useChatProvider(generation: string): RuvekProviderState | null {
  const [provider, setProvider] = useState<RuvekProviderState | null>(null);
  useEffect(() => {
    let live = true;
    readRuvekProviderState().then(
      (state) => live && setProvider(state),
      () => live && setProvider(null),
    );
    return () => {
      live = false;
    };
  }, [generation]);
  return provider;
}

function ChatKey({ provider }: { provider: RuvekProviderState | null }) {
  const go = useGo();
  const words = provider === null ? null : chatKeyWords(provider);
  if (words === null) return null;
  return (
    <p id="provider-chat-key" className="provider-chat-key" role="status">
      {words.line}
      {words.toVault && (
        <>
          {" "}
          <button type="button" id="provider-open-vault" onClick={() => go("vault")}>
            Open Key vault
          </button>
        </>
      )}
    </p>
  );
}

/** How the setup's method reads: a saved server is reached by its address, the local model needs none. */
function methodWords(setup: ProviderSetup, server: CompatibleServer | null): string {
  if (setup.method === "") return "None";
  if (setup.provider === "local") return "Runs on this computer";
  if (setup.provider === COMPATIBLE_PROVIDER) return server === null ? "Model server" : `Model server at ${server.baseUrl}`;
  return providerMethodLabel(setup.method);
}

/** Whether a key stands behind the setup: a saved server may have none. */
function credentialWords(setup: ProviderSetup, server: CompatibleServer | null): string {
  if (setup.credentialRef === null) return setup.provider === "local" ? "No key" : "None stored";
  if (setup.provider === COMPATIBLE_PROVIDER) return server === null || !server.hasKey ? "No key" : "Stored in the keyring";
  return "Stored in the keyring";
}

function ProviderStatus({ setup, checkShown }: { setup: ProviderSetup; checkShown: string | null }) {
  const provider = useChatProvider(`${setup.status} ${setup.updatedAt}`);
  const server = useServerInUse(setup.provider, setup.updatedAt);
  // One source for whether chat answers: the assistant's own provider state
  // when it is known (a Key vault key makes chat work while this setup
  // holds none), the setup's flag otherwise.
  const available = provider === null ? setup.assistantAvailable : provider.assistantAvailable || provider.keySource !== null;
  return (
    <section className="provider-status" aria-labelledby="provider-status-title">
      <h3 id="provider-status-title">Current setup</h3>
      <dl className="facts">
        <dt>Status</dt>
        <dd id="provider-status" data-status={setup.status}>
          {STATUS_LABELS[setup.status] ?? setup.status}
        </dd>
        <dt>Provider</dt>
        <dd id="provider-name" data-provider={setup.provider}>
          {setup.provider === "" ? "None" : setup.provider === "local" ? "Local model" : setup.provider === COMPATIBLE_PROVIDER ? (server?.label ?? "Model server") : providerName(setup.provider)}
        </dd>
        <dt>Method</dt>
        <dd id="provider-method" data-method={setup.method}>
          {methodWords(setup, server)}
        </dd>
        <dt>Credential</dt>
        <dd id="provider-credential">{credentialWords(setup, server)}</dd>
        <dt>Assistant</dt>
        <dd id="provider-available">{available ? "Available" : "Not available"}</dd>
        <dt>Updated</dt>
        <dd id="provider-updated">
          <time dateTime={setup.updatedAt}>{localTime(setup.updatedAt)}</time>
        </dd>
      </dl>
      <ChatKey provider={provider} />
      {/* The live check's refusal, when the form below shows it, is said there once. */}
      {setup.oauthError !== null && setup.oauthError !== checkShown && (
        <p className="provider-warning" id="provider-warning" role="alert">
          {setup.oauthError}
        </p>
      )}
    </section>
  );
}

function checkPlain(message: string): string | null {
  return plainKeyError(message) ?? plainConnectionError(message);
}

/** Whether the live check said the setup does not work. */
function checkRefused(check: Check): boolean {
  return check.state === "failed" || (check.state === "answered" && !check.result.ok);
}

function CheckResult({ check }: { check: Check }) {
  if (check.state === "idle") return null;
  if (check.state === "checking") return <p aria-busy="true">Checking the provider…</p>;
  if (check.state === "failed") return <ErrorLine className="form-error" id="provider-verify-error" sentence={check.sentence} />;
  const { result } = check;
  return (
    <section className="provider-check" aria-labelledby="provider-check-title">
      <h3 id="provider-check-title">Live check</h3>
      <p id="provider-check-outcome">{result.ok ? "Verified" : "Not verified"}</p>
      {result.ok || checkPlain(result.message) === null ? (
        <p id="provider-check-message">{result.message}</p>
      ) : (
        // A refused key or an unreachable provider in plain words, once; the
        // check's own sentence stays under Details.
        <div id="provider-check-message" className="form-error" role="alert">
          <p className="error-plain">{checkPlain(result.message)}</p>
          <details className="error-details">
            <summary>Details</summary>
            <p className="error-original">{result.message}</p>
          </details>
        </div>
      )}
      <p>
        Checked at <time dateTime={result.checkedAt}>{localTime(result.checkedAt)}</time>
      </p>
      {result.models.length > 0 && (
        <ul id="provider-check-models">
          {result.models.map((model) => (
            <li key={model.modelId}>
              {model.label}
              {model.executionReady ? " (answered the check)" : ""}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function ProviderForm({ setup, onCheckShown }: { setup: ProviderSetup; onCheckShown: (message: string | null) => void }) {
  const save = useSave();
  const { issue } = useWorkspace();
  const [provider, setProvider] = useState(setup.provider === "local" ? "" : setup.provider);
  const [method, setMethod] = useState(setup.method === "oauth" ? "oauth" : "api_key");
  // The key lives only in this field until the save; it is cleared as soon
  // as the core has it and is never filled from the document.
  const [apiKey, setApiKey] = useState("");
  // The client secret, like the key, lives only in its field until the save.
  const [custom, setCustom] = useState<CustomOAuth>(NO_CUSTOM_OAUTH);
  const customField = (field: keyof CustomOAuth) => (value: string) => setCustom((now) => ({ ...now, [field]: value }));
  const showCustom = method === "oauth" && provider.trim() !== "" && isCustomOAuthProvider(provider);
  const [check, setCheck] = useState<Check>({ state: "idle" });

  // "Use local model" runs the local model that is active (the built-in one
  // or a model file added here); with none, it offers the built-in model's download.
  const [offer, setOffer] = useState<LocalModelInfo | null>(null);
  const [fetching, setFetching] = useState(false);
  const busy = save.progress.state === "saving" || check.state === "checking" || fetching;
  const useBuiltin = () => {
    setCheck({ state: "idle" });
    localModelStatus().then(
      (status) => {
        const builtin = status.models.find((m) => m.id === "tumbler") ?? status.models[0];
        const active = status.models.some((m) => m.active);
        if (!active && builtin !== undefined && !builtin.installed && status.runtimeSupported) setOffer(builtin);
        else save.run(chooseBuiltinLocalModel);
      },
      () => save.run(chooseBuiltinLocalModel),
    );
  };
  const downloadAndUse = (model: LocalModelInfo) => {
    setOffer(null);
    setFetching(true);
    // The model card below shows the download's progress and its Cancel.
    downloadLocalModel(model.id).then(
      () => {
        setFetching(false);
        save.run(chooseBuiltinLocalModel);
      },
      (error: unknown) => {
        setFetching(false);
        setCheck({ state: "failed", sentence: errorSentence(error) });
      },
    );
  };
  const run = (command: () => Promise<AppState>) => {
    setCheck({ state: "idle" });
    save.run(command);
  };
  const submit = () => {
    const key = apiKey;
    const oauth = custom;
    setApiKey("");
    setCustom((now) => ({ ...now, clientSecret: "" }));
    setCheck({ state: "idle" });
    // A saved key is checked live at once: the setup is not usable before.
    const checkAfter = method === "api_key" && key.trim() !== "" ? () => verify() : undefined;
    save.run(() =>
      saveProviderSetup(
        method === "api_key"
          ? { provider, method: "api_key", apiKey: key }
          : showCustom
            ? {
                provider,
                method: "oauth",
                oauthAuthUrl: optional(oauth.authUrl),
                oauthTokenUrl: optional(oauth.tokenUrl),
                oauthClientId: optional(oauth.clientId),
                oauthClientSecret: optional(oauth.clientSecret),
                oauthScopes: optional(oauth.scopes),
                oauthRedirectUri: optional(oauth.redirectUri),
              }
            : { provider, method: "oauth" },
      ),
      checkAfter,
    );
  };
  // The check changes the stored setup: "Current setup" reads it again.
  const reread = () => {
    const deliver = issue();
    bootstrapWorkspace().then(deliver, () => {
      // The check's own answer is shown; a failed re-read leaves the last document.
    });
  };
  function verify() {
    setCheck({ state: "checking" });
    verifyRuvekProvider().then(
      (result) => {
        setCheck({ state: "answered", result });
        onCheckShown(result.ok ? null : result.message);
        void reread();
      },
      (error: unknown) => {
        setCheck({ state: "failed", sentence: errorSentence(error) });
        void reread();
      },
    );
  }

  return (
    <form
      className="provider-form"
      aria-label="Provider setup"
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <TextField id="provider-input-name" label="Provider" value={provider} onChange={setProvider} list="provider-names" disabled={busy} />
      <datalist id="provider-names">
        {PROVIDER_NAMES.map((name) => (
          <option key={name} value={name} />
        ))}
      </datalist>
      <SelectField id="provider-input-method" label="Method" value={method} onChange={setMethod} choices={METHODS} disabled={busy} />
      {method === "api_key" && (
        <TextField
          id="provider-input-api-key"
          label="API key"
          type="password"
          autoComplete="new-password"
          value={apiKey}
          onChange={setApiKey}
          disabled={busy}
          hint="Kept in the system keyring; it is never shown again."
        />
      )}
      {showCustom && (
        <fieldset className="custom-oauth">
          <legend>OAuth settings of this provider</legend>
          <TextField id="provider-oauth-auth-url" label="Authorization URL" value={custom.authUrl} onChange={customField("authUrl")} disabled={busy} />
          <TextField id="provider-oauth-token-url" label="Token URL" value={custom.tokenUrl} onChange={customField("tokenUrl")} disabled={busy} />
          <TextField id="provider-oauth-client-id" label="Client ID" value={custom.clientId} onChange={customField("clientId")} disabled={busy} />
          <TextField
            id="provider-oauth-client-secret"
            label="Client secret"
            type="password"
            autoComplete="new-password"
            value={custom.clientSecret}
            onChange={customField("clientSecret")}
            disabled={busy}
            hint="Optional; it is never shown again."
          />
          <TextField id="provider-oauth-scopes" label="Scopes" value={custom.scopes} onChange={customField("scopes")} disabled={busy} />
          <TextField
            id="provider-oauth-redirect-uri"
            label="Redirect URI"
            value={custom.redirectUri}
            onChange={customField("redirectUri")}
            disabled={busy}
            hint="A loopback address with a port, where this computer listens for the sign-in's answer."
          />
        </fieldset>
      )}
      <div className="form-actions">
        <button type="submit" className="primary" disabled={busy}>
          Save
        </button>
        <button type="button" disabled={busy} onClick={() => run(skipProviderSetup)}>
          Skip
        </button>
        <button type="button" id="provider-use-builtin" disabled={busy} onClick={useBuiltin}>
          Use local model
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() => {
            save.reset();
            verify();
          }}
        >
          Verify
        </button>
        <button type="button" disabled={busy} onClick={() => run(disconnectProvider)}>
          Disconnect
        </button>
      </div>
      {offer !== null && (
        <div className="builtin-offer" id="provider-builtin-offer" role="group" aria-label="Download the built-in model">
          <p>
            No local model is on this computer yet. Download the built-in model, {offer.label} ({offer.sizeLabel}), and use
            it? It runs here, without a provider account. A model file of your own can be added instead with “Add a model file…” below.
          </p>
          <div className="form-actions">
            <button type="button" className="primary" id="provider-builtin-download" onClick={() => downloadAndUse(offer)}>
              Download and use
            </button>
            <button type="button" onClick={() => setOffer(null)}>
              Not now
            </button>
          </div>
        </div>
      )}
      {fetching && <p aria-busy="true" id="provider-builtin-fetching">Downloading the built-in model…</p>}
      {/* A key the check refused is not "Saved." in green beside the refusal. */}
      {!(save.progress.state === "saved" && checkRefused(check)) && <SaveStatus id="provider" progress={save.progress} />}
      <CheckResult check={check} />
    </form>
  );
}

/**
 * The provider step: which language-model provider TALIX Core runs on, how
 * far its setup has come, and the actions on it. Every sentence from the
 * core, warnings included, is shown exactly as received.
 */
export function ProviderSetupStep() {
  // The refusal the form's live check is showing, if any.
  const [checkShown, setCheckShown] = useState<string | null>(null);
  return (
    <section className="provider-setup" aria-labelledby="provider-setup-title">
      <h2 id="provider-setup-title">Assistant provider</h2>
      <WithWorkspace>
        {(document) => {
          let setup: ProviderSetup;
          try {
            setup = parseProviderSetup(document.provider);
          } catch (error) {
            return (
              <p className="form-error" role="alert">
                {errorSentence(error)}
              </p>
            );
          }
          return (
            <>
              {!document.account.signedIn && (
                <SignedOutNotice id="provider-signed-out" sentence="A model provider is set up for the signed-in account. Sign in first." />
              )}
              <ProviderStatus setup={setup} checkShown={checkShown} />
              <ProviderSignIn setup={setup} />
              <ProviderForm setup={setup} onCheckShown={setCheckShown} />
              {document.account.signedIn && <CompatibleServerSetup provider={setup.provider} />}
            </>
          );
        }}
      </WithWorkspace>
    </section>
  );
}
