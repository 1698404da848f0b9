// The model Ruvek answers with, chosen beside the chat from the models the
// core lists for the account's provider. A choice saves the stored settings
// with only the model changed; an unlisted id is the settings section's
// "Advanced custom model ID". The core's refusal is shown verbatim. While
// the built-in model answers, the open conversation picks its own local
// model instead (none follows the account's active model).
import { useEffect, useState } from "react";
import {
  RUVEK_LIMIT_KEYS,
  listRuvekModels,
  modelChangeSentence,
  updateRuvekConversationModel,
  type RuvekConversationSummary,
  updateRuvekRuntimeSettings,
  type RuvekModelChange,
  type RuvekProviderModel,
  type RuvekRuntimeSettings,
} from "../../bridge/ruvek";
import {
  COMPATIBLE_PROVIDER,
  listCompatibleServers,
  matchingModels,
  SEARCHABLE_FROM,
  selectCompatibleServer,
  type CompatibleServer,
} from "../../bridge/compatibleServers";
import { errorSentence } from "../../bridge/talix";
import { SelectField, TextField } from "../fields";
import { shownProviderName } from "../providerShownName";
import type { RuvekSectionProps } from "../RuvekArea";
import { ActionStatus, useAction } from "./action";

type ModelsLoad =
  | { readonly state: "loading" }
  | { readonly state: "failed"; readonly sentence: string }
  | { readonly state: "loaded"; readonly models: readonly RuvekProviderModel[] };

const VERIFIED_STATUSES: ReadonlySet<string> = new Set(["verified", "oauth_connected", "legacy_verified"]);

/** Whether the chat answers on this provider: configured, open to the assistant and verified. */
export function isServed(provider: { configured: boolean; assistantAvailable: boolean; status: string }): boolean {
  return provider.configured && provider.assistantAvailable && VERIFIED_STATUSES.has(provider.status);
}

function withModel(settings: RuvekRuntimeSettings, model: string) {
  const limits = Object.fromEntries(RUVEK_LIMIT_KEYS.map((k) => [k, settings[k]])) as Pick<RuvekRuntimeSettings, (typeof RUVEK_LIMIT_KEYS)[number]>;
  // The sampling defaults go back as they are: the command sets every value it is sent.
  return {
    model,
    ...limits,
    mutatingApprovalMode: settings.mutatingApprovalMode,
    allowCustomModel: false,
    temperature: settings.temperature,
    topP: settings.topP,
    maxOutputTokens: settings.maxOutputTokens,
  };
}

// A choice of another saved server's model: its value cannot be a model id,
// which never holds a control character.
const OTHER_SERVER = "\u001fserver\u001f";

/** A server's model as the picker names it, once: "qwen2.5:7b · Ollama". */
export function serverModelLabel(model: string, label: string): string {
  return `${model} · ${label}`;
}

function otherServerChoices(servers: readonly CompatibleServer[]) {
  return servers
    .filter((s) => !s.inUse)
    .flatMap((s) => s.models.map((m) => ({ value: `${OTHER_SERVER}${s.serverId}\u001f${m}`, label: serverModelLabel(m, s.label) })));
}

/** Switches to the saved server and checks it with the model; a refusal of the check is the action's failure. */
async function pickOtherServer(value: string): Promise<void> {
  const [serverId = "", model = ""] = value.slice(OTHER_SERVER.length).split("\u001f");
  const check = await selectCompatibleServer(serverId, model);
  if (!check.ok) throw new Error(check.message);
}

/** The open conversation, whose own local model the picker shows and sets. */
export interface PickerConversation {
  readonly summary: RuvekConversationSummary;
  readonly onPicked: () => void;
}

export function RuvekModelPicker({ snapshot, reload, conversation }: RuvekSectionProps & { readonly conversation?: PickerConversation | undefined }) {
  const [load, setLoad] = useState<ModelsLoad>({ state: "loading" });
  const save = useAction();
  const stored = snapshot.settings.model;
  // The model being saved shows while the save is in flight.
  const [chosen, setChosen] = useState(stored);
  // The core says once, on the read that made it, that it replaced a model
  // the route does not offer; the sentence stays until the user picks one.
  const [change, setChange] = useState<RuvekModelChange | null>(snapshot.modelChange);
  useEffect(() => {
    if (snapshot.modelChange !== null) setChange(snapshot.modelChange);
  }, [snapshot.modelChange]);

  // The models of the account's other saved servers, each under its label.
  const [servers, setServers] = useState<readonly CompatibleServer[]>([]);
  const [search, setSearch] = useState("");
  useEffect(() => {
    let live = true;
    listCompatibleServers().then(
      (list) => live && setServers(list),
      () => {
        // Without the list the picker offers the provider's own models.
      },
    );
    return () => {
      live = false;
    };
  }, [snapshot.provider.provider, snapshot.provider.status, snapshot.provider.model]);

  useEffect(() => {
    let live = true;
    listRuvekModels().then(
      (models) => live && setLoad({ state: "loaded", models }),
      (error: unknown) => live && setLoad({ state: "failed", sentence: errorSentence(error) }),
    );
    return () => {
      live = false;
    };
    // Another server put into use (the chat's model changes with it) lists other models.
  }, [snapshot.provider.provider, snapshot.provider.model]);

  const models = load.state === "loaded" ? load.models.filter((m) => m.selectable) : [];
  if (conversation !== undefined && snapshot.provider.provider === "local") {
    return <LocalModelPicker conversation={conversation} models={models} loading={load.state === "loading"} failed={load.state === "failed" ? load.sentence : null} />;
  }
  // A chat that answers (on a verified Key vault key, say) while its
  // provider lists no models yet offers the one model it answers with, and
  // nothing says the provider has not passed its check: it has.
  const served = isServed(snapshot.provider);
  const listed = models.length === 0 && served && stored !== "" ? [{ modelId: stored, label: stored }] : models;
  // The server in use lists its own models under its label, as the others do.
  const inUse = snapshot.provider.provider === COMPATIBLE_PROVIDER ? servers.find((s) => s.inUse) : undefined;
  const own =
    inUse !== undefined && inUse.models.length > 0
      ? inUse.models.map((m) => ({ value: m, label: serverModelLabel(m, inUse.label) }))
      : listed.map((m) => ({
          value: m.modelId,
          label: m.label === m.modelId || snapshot.provider.provider === COMPATIBLE_PROVIDER ? m.label : `${m.label} (${m.modelId})`,
        }));
  const all = [...own, ...otherServerChoices(servers)];
  const long = all.length >= SEARCHABLE_FROM;
  const wanted = new Set(matchingModels(all.map((c) => c.label), search));
  const choices = long ? all.filter((c) => wanted.has(c.label) || c.value === stored) : all;
  return (
    <div className="ruvek-model-picker">
      {long && <TextField id="ruvek-chat-model-search" label="Search the models" value={search} onChange={setSearch} />}
      <SelectField
        id="ruvek-chat-model"
        label="Model"
        value={save.busy ? chosen : stored}
        choices={choices}
        disabled={save.busy || load.state === "loading"}
        onChange={(model) => {
          if (model === stored) return;
          setChosen(model);
          setChange(null);
          if (model.startsWith(OTHER_SERVER)) {
            save.run(() => pickOtherServer(model), reload, "Server and model chosen.");
            return;
          }
          save.run(() => updateRuvekRuntimeSettings(withModel(snapshot.settings, model)), reload, "Model saved.");
        }}
      />
      {change !== null && (
        <p className="field-hint notice" id="ruvek-chat-model-changed" role="status">
          {modelChangeSentence(change, shownProviderName(snapshot.provider.provider, inUse ?? null))}
        </p>
      )}
      {load.state === "failed" && (
        <p className="form-error" id="ruvek-chat-models-error" role="alert">
          {load.sentence}
        </p>
      )}
      {load.state === "loaded" && models.length === 0 && !served && (
        <p className="field-hint" id="ruvek-chat-models-empty">
          No models are listed until the provider has passed its live check.
        </p>
      )}
      <ActionStatus id="ruvek-chat-model" progress={save.progress} />
    </div>
  );
}

/** The open conversation's own local model; the account's active one is its default. */
function LocalModelPicker({
  conversation,
  models,
  loading,
  failed,
}: {
  readonly conversation: PickerConversation;
  readonly models: readonly RuvekProviderModel[];
  readonly loading: boolean;
  readonly failed: string | null;
}) {
  const save = useAction();
  const own = conversation.summary.model;
  const account = models.find((m) => m.isDefault)?.modelId ?? "";
  const shown = own ?? account;
  const [chosen, setChosen] = useState(shown);
  const missing = own !== null && !models.some((m) => m.modelId === own);
  const choices = [
    ...models.map((m) => ({ value: m.modelId, label: m.modelId === account ? `${m.label} (the account's model)` : m.label })),
    ...(missing ? [{ value: own, label: `${own} (missing)` }] : []),
  ];
  return (
    <div className="ruvek-model-picker">
      <SelectField
        id="ruvek-chat-model"
        label="Model"
        value={save.busy ? chosen : shown}
        choices={choices}
        disabled={save.busy || loading}
        onChange={(model) => {
          if (model === shown) return;
          setChosen(model);
          // The account's model is followed rather than copied.
          const value = model === account ? null : model;
          save.run(() => updateRuvekConversationModel(conversation.summary.conversationId, value), conversation.onPicked, "Model saved for this conversation.");
        }}
      />
      {missing && (
        <p className="form-error" id="ruvek-chat-model-missing" role="alert">
          The model {own} chosen for this conversation is no longer in the list. Choose another.
        </p>
      )}
      {failed !== null && (
        <p className="form-error" id="ruvek-chat-models-error" role="alert">
          {failed}
        </p>
      )}
      <ActionStatus id="ruvek-chat-model" progress={save.progress} />
    </div>
  );
}
