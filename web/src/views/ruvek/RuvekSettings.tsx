// Ruvek's identity and its runtime settings: the model (a listed one, or an
// unlisted id under "Advanced custom model ID"), the run limits with their
// bounds, the sampling defaults every conversation follows unless it sets
// its own, and the posture towards tools that change things.
import { useEffect, useState, type FormEvent } from "react";
import {
  RUVEK_LIMIT_KEYS,
  listRuvekModels,
  updateRuvekIdentity,
  updateRuvekRuntimeSettings,
  type RuvekLimitKey,
  type RuvekProviderModel,
  type RuvekRuntimeSettings,
} from "../../bridge/ruvek";
import { errorSentence } from "../../bridge/talix";
import { SelectField, TextAreaField, TextField, optional, type Choice } from "../fields";
import type { RuvekSectionProps } from "../RuvekArea";
import { ActionStatus, useAction } from "./action";
import { ErrorLine } from "../errorLine";
import { codeWords } from "../words";
import { providerName } from "../receiptWords";
import { generationInput, generationTexts, type RuvekGenerationKey, type RuvekGenerationTexts } from "../../bridge/ruvekGeneration";
import { GenerationActionStatus, GenerationFields, refusedField } from "./GenerationFields";

const METHOD_WORDS: Readonly<Record<string, string>> = { api_key: "API key", oauth: "Sign-in", runtime: "Coding-agent tool" };
const PROVIDER_STATUS_WORDS: Readonly<Record<string, string>> = {
  needs_setup: "Not set up",
  verified: "Verified",
  oauth_connected: "Signed in",
  legacy_verified: "Verified",
};

/** The bounds the core enforces, shown next to each field. */
export const RUVEK_LIMITS: Readonly<Record<RuvekLimitKey, { label: string; min: number; max: number }>> = {
  maxContextMessages: { label: "Context messages", min: 1, max: 80 },
  iterationLimit: { label: "Iterations per run", min: 1, max: 1000 },
  toolBatchLimit: { label: "Tool calls per batch", min: 1, max: 256 },
  toolConcurrency: { label: "Tools running at once", min: 1, max: 32 },
  toolTimeoutSeconds: { label: "Tool timeout (seconds)", min: 1, max: 3600 },
  providerTimeoutSeconds: { label: "Provider timeout (seconds)", min: 1, max: 1800 },
  runTimeoutSeconds: { label: "Run timeout (seconds)", min: 1, max: 86400 },
  noProgressRepeatLimit: { label: "Repeats without progress", min: 1, max: 20 },
  invalidToolRetryLimit: { label: "Retries after an unknown tool", min: 1, max: 20 },
  malformedArgsRetryLimit: { label: "Retries after malformed arguments", min: 1, max: 20 },
  contextRecentIterations: { label: "Recent iterations kept in context", min: 1, max: 100 },
  contextToolOutputChars: { label: "Tool output characters in context", min: 1000, max: 64000 },
};

const POSTURE_CHOICES: readonly Choice[] = [
  { value: "ask", label: "Ask before each tool that changes something" },
  { value: "deny", label: "Deny tools that change something" },
];

/** A whole number as typed, or null; the core checks the bounds. */
export function wholeNumber(text: string): number | null {
  const trimmed = text.trim();
  if (!/^-?\d+$/.test(trimmed)) return null;
  const n = Number(trimmed);
  return Number.isSafeInteger(n) ? n : null;
}

function IdentityForm({ snapshot, reload }: RuvekSectionProps) {
  const identity = snapshot.identity;
  const [displayName, setDisplayName] = useState(identity.displayName);
  const [avatarUri, setAvatarUri] = useState(identity.avatarUri ?? "");
  const [voice, setVoice] = useState(identity.voice ?? "");
  const [personality, setPersonality] = useState(identity.personality);
  const save = useAction();

  const submit = (event: FormEvent) => {
    event.preventDefault();
    save.run(
      () => updateRuvekIdentity({ displayName, avatarUri: optional(avatarUri), voice: optional(voice), personality }),
      reload,
      "Identity saved.",
    );
  };

  return (
    <form id="ruvek-identity-form" className="record-form" aria-labelledby="ruvek-identity-title" onSubmit={submit} noValidate>
      <h2 id="ruvek-identity-title">Identity</h2>
      <TextField id="ruvek-identity-name" label="Display name" value={displayName} onChange={setDisplayName} />
      <TextField id="ruvek-identity-avatar" label="Avatar address (optional)" value={avatarUri} onChange={setAvatarUri} />
      <TextField id="ruvek-identity-voice" label="Voice (optional)" value={voice} onChange={setVoice} />
      <TextAreaField id="ruvek-identity-personality" label="Personality" value={personality} onChange={setPersonality} rows={5} />
      <div className="form-actions">
        <button type="submit" id="ruvek-identity-save" className="primary" disabled={save.busy}>
          Save identity
        </button>
      </div>
      <ActionStatus id="ruvek-identity" progress={save.progress} />
    </form>
  );
}

type ModelsLoad =
  | { readonly state: "loading" }
  | { readonly state: "failed"; readonly sentence: string }
  | { readonly state: "loaded"; readonly models: readonly RuvekProviderModel[] };

function limitTexts(settings: RuvekRuntimeSettings): Record<RuvekLimitKey, string> {
  return Object.fromEntries(RUVEK_LIMIT_KEYS.map((k) => [k, String(settings[k])])) as Record<RuvekLimitKey, string>;
}

function SettingsForm({ snapshot, reload }: RuvekSectionProps) {
  const settings = snapshot.settings;
  const [models, setModels] = useState<ModelsLoad>({ state: "loading" });
  const [model, setModel] = useState(settings.model);
  const [custom, setCustom] = useState(false);
  const [customModel, setCustomModel] = useState("");
  const [limits, setLimits] = useState(() => limitTexts(settings));
  const [posture, setPosture] = useState(settings.mutatingApprovalMode);
  const [sampling, setSampling] = useState<RuvekGenerationTexts>(() => generationTexts(settings));
  const [localError, setLocalError] = useState<string | null>(null);
  const save = useAction();
  const changeSampling = (key: RuvekGenerationKey, value: string) => {
    setSampling((now) => ({ ...now, [key]: value }));
    if (refusedField(save.progress) === key) save.reset();
  };

  useEffect(() => {
    let live = true;
    listRuvekModels().then(
      (list) => live && setModels({ state: "loaded", models: list }),
      (error: unknown) => live && setModels({ state: "failed", sentence: errorSentence(error) }),
    );
    return () => {
      live = false;
    };
  }, []);

  const listed = models.state === "loaded" ? models.models.filter((m) => m.selectable) : [];
  const choices: Choice[] = listed.map((m) => ({ value: m.modelId, label: m.label === m.modelId ? m.modelId : `${m.label} (${m.modelId})` }));

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const numbers: Partial<Record<RuvekLimitKey, number>> = {};
    for (const key of RUVEK_LIMIT_KEYS) {
      const n = wholeNumber(limits[key]);
      if (n === null) {
        setLocalError(`${RUVEK_LIMITS[key].label} must be a whole number.`);
        return;
      }
      numbers[key] = n;
    }
    setLocalError(null);
    save.run(
      () =>
        updateRuvekRuntimeSettings({
          model: custom ? customModel : model,
          ...(numbers as Record<RuvekLimitKey, number>),
          mutatingApprovalMode: posture,
          ...generationInput(sampling),
          allowCustomModel: custom,
        }),
      reload,
      "Settings saved.",
    );
  };

  return (
    <form id="ruvek-settings-form" className="record-form" aria-labelledby="ruvek-settings-title" onSubmit={submit} noValidate>
      <h2 id="ruvek-settings-title">Runtime settings</h2>
      <p className="field-hint" id="ruvek-provider-line">
        Provider: {snapshot.provider.provider === "" ? "none" : snapshot.provider.provider === "local" ? "the built-in model" : providerName(snapshot.provider.provider)} ({snapshot.provider.method === "api_key" ? "API key" : codeWords(snapshot.provider.method || "no sign-in", METHOD_WORDS).toLowerCase()},{" "}
        {codeWords(snapshot.provider.status || "needs_setup", PROVIDER_STATUS_WORDS).toLowerCase()})
      </p>
      {models.state === "failed" && (
        <p className="form-error" id="ruvek-models-error" role="alert">
          {models.sentence}
        </p>
      )}
      {models.state === "loaded" && listed.length === 0 && (
        <p className="field-hint" id="ruvek-models-none">
          No models are listed for this provider yet.
        </p>
      )}
      <SelectField id="ruvek-settings-model" label="Model" value={model} onChange={setModel} choices={choices} disabled={custom} />
      <div className="field field-check">
        <input id="ruvek-settings-custom" type="checkbox" checked={custom} onChange={(e) => setCustom(e.target.checked)} />
        <label htmlFor="ruvek-settings-custom">Advanced custom model ID</label>
      </div>
      {custom && (
        <TextField
          id="ruvek-settings-custom-model"
          label="Custom model ID"
          value={customModel}
          onChange={setCustomModel}
          hint="An id the provider accepts but does not list. It is saved as typed."
        />
      )}
      <fieldset className="ruvek-limits">
        <legend>Run limits</legend>
        {RUVEK_LIMIT_KEYS.map((key) => {
          const bound = RUVEK_LIMITS[key];
          return (
            <div className="field" key={key}>
              <label htmlFor={`ruvek-settings-${key}`}>{bound.label}</label>
              <input
                id={`ruvek-settings-${key}`}
                type="number"
                inputMode="numeric"
                min={bound.min}
                max={bound.max}
                step={1}
                value={limits[key]}
                aria-describedby={`ruvek-settings-${key}-hint`}
                onChange={(e) => setLimits((current) => ({ ...current, [key]: e.target.value }))}
              />
              <small className="field-hint" id={`ruvek-settings-${key}-hint`}>
                {bound.min} to {bound.max}
              </small>
            </div>
          );
        })}
      </fieldset>
      <fieldset className="ruvek-generation">
        <legend>Answers</legend>
        <p className="field-hint" id="ruvek-settings-generation-hint">
          Every conversation uses these unless it sets its own in its header.
        </p>
        <GenerationFields
          idPrefix="ruvek-settings"
          texts={sampling}
          onChange={changeSampling}
          context={{ notes: snapshot.generationNotes, ceiling: snapshot.maxOutputTokensCeiling }}
          progress={save.progress}
          empty={() => "the provider's default"}
        />
      </fieldset>
      <SelectField id="ruvek-settings-posture" label="Tools that change things" value={posture} onChange={setPosture} choices={POSTURE_CHOICES} />
      <div className="form-actions">
        <button type="submit" id="ruvek-settings-save" className="primary" disabled={save.busy}>
          Save settings
        </button>
      </div>
      {localError !== null && (
        <ErrorLine className="form-error" id="ruvek-settings-local-error" sentence={localError} reveal />
      )}
      <GenerationActionStatus id="ruvek-settings" progress={save.progress} />
    </form>
  );
}

export function RuvekSettings(props: RuvekSectionProps) {
  return (
    <>
      <SettingsForm {...props} />
      <IdentityForm {...props} />
    </>
  );
}
