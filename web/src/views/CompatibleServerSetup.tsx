// The provider step's "OpenAI-compatible server": a server the user runs or
// reaches (a llama.cpp server, Ollama, LM Studio, vLLM) saved with its base
// address, a label and an optional key, checked live, and its model chosen
// from the server's own list (a search field when the list is long, a text
// field when it lists none). Every saved server is listed with its label,
// can be checked and put into use from its row with a model of its own list,
// and can be removed from its row, its key with it; removing the one in use
// disconnects it first. Beside the model chosen, the window says what is
// known of whether it reads images (the server's answer at its check, or
// the user's mark) and lets the user mark it, or take the mark back, for a
// server that does not say it. Disconnect stops using a server and keeps it
// saved. A server saved or picked while another setup is in use
// becomes the setup only when its check passes; a failed one leaves that
// setup as it was and offers to try the server again.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { bootstrapWorkspace, disconnectProvider, verifyRuvekProvider, type ProviderCheckResult } from "../bridge/commands";
import {
  COMPATIBLE_ADDRESS_HINT,
  imagesKnown,
  listCompatibleServers,
  markModelImages,
  matchingModels,
  removeCompatibleServer,
  saveCompatibleServer,
  savedServerCheck,
  SEARCHABLE_FROM,
  selectCompatibleServer,
  type CompatibleServer,
  type ImagesKnown,
} from "../bridge/compatibleServers";
import { errorSentence } from "../bridge/talix";
import { SelectField, TextField } from "./fields";
import { ErrorLine } from "./errorLine";
import { useWorkspace } from "./WorkspaceStore";

type Step =
  | { readonly state: "idle" }
  | { readonly state: "working"; readonly line: string }
  | { readonly state: "checked"; readonly result: ProviderCheckResult; readonly serverId?: string; readonly retryServerId?: string }
  | { readonly state: "done"; readonly line: string }
  | { readonly state: "failed"; readonly sentence: string };

const IMAGES_LINE: Record<ImagesKnown | "unknown", string> = {
  serverSaysImages: "The server says this model reads images.",
  serverSaysNone: "The server says this model reads no images.",
  marked: "You marked this model as reading images.",
  unknown: "The server does not say whether this model reads images.",
};

/**
 * What is known of whether `model` reads images, and the mark: offered
 * unless the server itself says the model reads them.
 */
function ModelImagesLine({
  server,
  model,
  disabled,
  onMark,
}: {
  server: CompatibleServer;
  model: string;
  disabled: boolean;
  onMark: (model: string, readsImages: boolean) => void;
}) {
  const known = imagesKnown(server, model);
  return (
    <span className="compatible-model-images" data-known={known ?? "unknown"}>
      {IMAGES_LINE[known ?? "unknown"]}
      {known !== "serverSaysImages" && (
        <>
          {" "}
          <button
            type="button"
            className="compatible-model-mark"
            aria-label={
              known === "marked"
                ? `Unmark “${model}” of “${server.label}” as reading images`
                : `Mark “${model}” of “${server.label}” as reading images`
            }
            disabled={disabled}
            onClick={() => onMark(model, known !== "marked")}
          >
            {known === "marked" ? "Unmark" : "Mark as reading images"}
          </button>
        </>
      )}
    </span>
  );
}

function ModelChoice({
  models,
  disabled,
  onUse,
  images,
}: {
  models: readonly string[];
  disabled: boolean;
  onUse: (model: string) => void;
  /** The line on images of the chosen model. */
  images: (model: string) => ReactNode;
}) {
  const [search, setSearch] = useState("");
  const [typed, setTyped] = useState("");
  const shown = matchingModels(models, search);
  const [chosen, setChosen] = useState(models[0] ?? "");
  const value = shown.includes(chosen) ? chosen : (shown[0] ?? "");
  if (models.length === 0) {
    return (
      <div className="compatible-model">
        <TextField
          id="compatible-server-model-typed"
          label="Model"
          value={typed}
          onChange={setTyped}
          disabled={disabled}
          hint="The server lists no models: type the name of the model it runs."
        />
        <button type="button" id="compatible-server-use-model" disabled={disabled || typed.trim() === ""} onClick={() => onUse(typed)}>
          Use this model
        </button>
      </div>
    );
  }
  return (
    <div className="compatible-model">
      {models.length >= SEARCHABLE_FROM && (
        <TextField id="compatible-server-model-search" label="Search the models" value={search} onChange={setSearch} disabled={disabled} />
      )}
      {shown.length === 0 ? (
        <p className="field-hint" id="compatible-server-model-none">
          No model of this server holds “{search.trim()}”.
        </p>
      ) : (
        <SelectField
          id="compatible-server-model"
          label="Model"
          value={value}
          onChange={setChosen}
          choices={shown.map((m) => ({ value: m, label: m }))}
          disabled={disabled}
        />
      )}
      <button type="button" id="compatible-server-use-model" disabled={disabled || value === ""} onClick={() => onUse(value)}>
        Use this model
      </button>
      {value !== "" && <p className="field-hint">{images(value)}</p>}
    </div>
  );
}

/**
 * A saved server not in use, put into use from its row: checked with the
 * model chosen from its own list (without one, the chat's model when the
 * server lists it, else the server's first).
 */
function SavedServerUse({
  server,
  disabled,
  onUse,
  images,
}: {
  server: CompatibleServer;
  disabled: boolean;
  onUse: (model?: string) => void;
  images: (model: string) => ReactNode;
}) {
  const [chosen, setChosen] = useState(server.models[0] ?? "");
  return (
    <>
      {server.models.length > 0 && (
        <>
          <select
            className="compatible-server-row-model"
            aria-label={`Model of “${server.label}”`}
            value={chosen}
            disabled={disabled}
            onChange={(e) => setChosen(e.target.value)}
          >
            {server.models.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>{" "}
          {images(chosen)}{" "}
        </>
      )}
      <button
        type="button"
        className="compatible-server-use"
        aria-label={`Check and use “${server.label}”`}
        disabled={disabled}
        onClick={() => onUse(server.models.length > 0 ? chosen : undefined)}
      >
        Check and use
      </button>{" "}
    </>
  );
}

export function CompatibleServerSetup({ provider }: { provider: string }) {
  const { issue } = useWorkspace();
  const [address, setAddress] = useState("");
  const [label, setLabel] = useState("");
  // The key lives only in its field until the save, and is cleared then.
  const [apiKey, setApiKey] = useState("");
  const [step, setStep] = useState<Step>({ state: "idle" });
  const [servers, setServers] = useState<readonly CompatibleServer[]>([]);
  const [listError, setListError] = useState<string | null>(null);

  const reloadServers = useCallback(() => {
    listCompatibleServers().then(
      (list) => {
        setServers(list);
        setListError(null);
      },
      (error: unknown) => setListError(errorSentence(error)),
    );
  }, []);
  useEffect(reloadServers, [reloadServers, provider]);

  // Every step changes the stored setup: "Current setup" reads it again.
  const reread = () => {
    const deliver = issue();
    bootstrapWorkspace().then(deliver, () => {
      // The step's own answer is shown; a failed re-read leaves the last document.
    });
  };
  // `serverId`: the server checked, when it is not the one in use (a switch
  // whose failure offers to try it again).
  const checked = (check: Promise<ProviderCheckResult>, retryServerId?: string) => {
    check.then(
      (result) => {
        setStep(
          retryServerId === undefined
            ? { state: "checked", result }
            : result.ok
              ? { state: "checked", result, serverId: retryServerId }
              : { state: "checked", result, serverId: retryServerId, retryServerId },
        );
        reloadServers();
        reread();
      },
      (error: unknown) => {
        setStep({ state: "failed", sentence: errorSentence(error) });
        reloadServers();
        reread();
      },
    );
  };
  const busy = step.state === "working";
  const save = () => {
    const key = apiKey;
    setApiKey("");
    setStep({ state: "working", line: "Saving the server…" });
    saveCompatibleServer({ baseUrl: address, label, apiKey: key }).then(
      (document) => {
        // Beside another setup in use the save checked the server itself.
        let switched: ReturnType<typeof savedServerCheck>;
        try {
          switched = savedServerCheck(document);
        } catch (error: unknown) {
          setStep({ state: "failed", sentence: errorSentence(error) });
          return;
        }
        if (switched !== null) {
          checked(Promise.resolve(switched.result), switched.serverId);
          return;
        }
        setStep({ state: "working", line: "Checking the server…" });
        checked(verifyRuvekProvider());
      },
      (error: unknown) => setStep({ state: "failed", sentence: errorSentence(error) }),
    );
  };
  const remove = (server: CompatibleServer) => {
    setStep({ state: "working", line: `Removing “${server.label}”…` });
    const deliver = issue();
    removeCompatibleServer(server.serverId).then(
      (document) => {
        deliver(document);
        setStep({ state: "done", line: `Removed “${server.label}”.` });
        reloadServers();
      },
      (error: unknown) => {
        setStep({ state: "failed", sentence: errorSentence(error) });
        reloadServers();
        reread();
      },
    );
  };
  const inUse = provider === "openai_compatible" ? servers.find((s) => s.inUse) : undefined;
  // The models of the server in use only: a check of another server lists
  // that server's, which go with its own row.
  const checkedInUse =
    step.state === "checked" && (step.serverId === undefined || step.serverId === inUse?.serverId) ? step.result.models : [];
  const listed = inUse === undefined ? [] : inUse.models.length > 0 ? inUse.models : checkedInUse.map((m) => m.modelId);
  const mark = (server: CompatibleServer, model: string, readsImages: boolean) => {
    setStep({ state: "working", line: `Marking “${model}”…` });
    markModelImages(server.serverId, model, readsImages).then(
      () => {
        setStep({
          state: "done",
          line: readsImages ? `“${model}” is marked as reading images.` : `“${model}” is no longer marked as reading images.`,
        });
        reloadServers();
      },
      (error: unknown) => {
        setStep({ state: "failed", sentence: errorSentence(error) });
        reloadServers();
      },
    );
  };
  const imagesOf = (server: CompatibleServer) => (model: string) => (
    <ModelImagesLine server={server} model={model} disabled={busy} onMark={(m, reads) => mark(server, m, reads)} />
  );
  const useServer = (server: CompatibleServer, model?: string) => {
    setStep({ state: "working", line: `Checking “${server.label}”…` });
    checked(selectCompatibleServer(server.serverId, model), server.serverId);
  };

  return (
    <section className="compatible-server" aria-labelledby="compatible-server-title">
      <h3 id="compatible-server-title">OpenAI-compatible server</h3>
      <form
        aria-label="OpenAI-compatible server"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <TextField
          id="compatible-server-address"
          label="Base address"
          type="url"
          value={address}
          onChange={setAddress}
          disabled={busy}
          hint={`For example ${COMPATIBLE_ADDRESS_HINT}. Plain http only to this computer or a private network.`}
        />
        <TextField id="compatible-server-label" label="Label" value={label} onChange={setLabel} disabled={busy} />
        <TextField
          id="compatible-server-key"
          label="API key (optional)"
          type="password"
          autoComplete="new-password"
          value={apiKey}
          onChange={setApiKey}
          disabled={busy}
          hint="Kept in the system keyring; it is never shown again."
        />
        <div className="form-actions">
          <button type="submit" id="compatible-server-save" className="primary" disabled={busy}>
            Save and verify
          </button>
          <button
            type="button"
            id="compatible-server-verify"
            disabled={busy || inUse === undefined}
            onClick={() => {
              setStep({ state: "working", line: "Checking the server…" });
              checked(verifyRuvekProvider());
            }}
          >
            Verify
          </button>
          <button
            type="button"
            id="compatible-server-disconnect"
            disabled={busy || inUse === undefined}
            onClick={() => {
              setStep({ state: "working", line: "Disconnecting…" });
              disconnectProvider().then(
                () => {
                  setStep({ state: "idle" });
                  reloadServers();
                  reread();
                },
                (error: unknown) => setStep({ state: "failed", sentence: errorSentence(error) }),
              );
            }}
          >
            Disconnect
          </button>
        </div>
      </form>
      {step.state === "working" && <p aria-busy="true">{step.line}</p>}
      {step.state === "failed" && <ErrorLine className="form-error" id="compatible-server-error" sentence={step.sentence} reveal />}
      {step.state === "done" && (
        <p id="compatible-server-done" className="form-saved" role="status">
          {step.line}
        </p>
      )}
      {step.state === "checked" && (
        <p id="compatible-server-check" data-ok={step.result.ok} className={step.result.ok ? "form-saved" : "form-error"} role="status">
          {step.result.message}
          {step.retryServerId !== undefined && (
            <>
              {" The setup in use was kept. "}
              <button
                type="button"
                id="compatible-server-retry"
                onClick={() => {
                  const serverId = step.retryServerId ?? "";
                  setStep({ state: "working", line: "Checking the server…" });
                  checked(selectCompatibleServer(serverId), serverId);
                }}
              >
                Try again
              </button>
            </>
          )}
        </p>
      )}
      {inUse !== undefined && (
        <ModelChoice
          key={`${inUse.serverId} ${listed.length}`}
          models={listed}
          disabled={busy}
          images={imagesOf(inUse)}
          onUse={(model) => {
            setStep({ state: "working", line: "Checking the model…" });
            checked(selectCompatibleServer(inUse.serverId, model));
          }}
        />
      )}
      {listError !== null && <ErrorLine className="form-error" id="compatible-servers-error" sentence={listError} />}
      {servers.length > 0 && (
        <ul id="compatible-servers" aria-label="Saved servers">
          {servers.map((s) => (
            <li key={s.serverId} data-in-use={s.inUse}>
              <strong>{s.label}</strong> — {s.baseUrl}
              {s.inUse ? " (in use)" : ""}{" "}
              {!s.inUse && <SavedServerUse server={s} disabled={busy} onUse={(model) => useServer(s, model)} images={imagesOf(s)} />}
              <button
                type="button"
                className="compatible-server-remove"
                aria-label={`Remove “${s.label}”`}
                title={s.inUse ? "Disconnects it and removes it with its key" : "Removes it with its key"}
                disabled={busy}
                onClick={() => remove(s)}
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
