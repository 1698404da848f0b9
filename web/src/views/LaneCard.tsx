import { useEffect, useRef, useState } from "react";
import {
  readObservationPrompt,
  readRouteModels,
  runObservation,
  saveLane,
  testLane,
  type LaneModel,
  type LaneSnapshot,
  type ObservationDraft,
} from "../bridge/nativeLanes";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { useGo } from "./navigation";
import { WorkEventPanel } from "./WorkEventPanel";
import { codeWords, localTime } from "./words";

const FOLLOW_CORE = "follow_core";
const LANE_TITLES = { node: "TALIX Node", zurirorer: "Zurirorer" } as const;

function routeKeyOf(lane: LaneSnapshot): string {
  return lane.inheritRuvek ? FOLLOW_CORE : `${lane.routeKind}:${lane.providerId}`;
}

function splitRoute(key: string): { providerId: string; routeKind: string | null } {
  if (key === FOLLOW_CORE) return { providerId: "inherit", routeKind: FOLLOW_CORE };
  const at = key.indexOf(":");
  const kind = key.slice(0, at);
  return { providerId: key.slice(at + 1), routeKind: kind === "" ? null : kind };
}

function routeName(kind: string): string {
  switch (kind) {
    case "runtime":
      return "Local runtime";
    case "oauth":
      return "Provider sign-in";
    case "api_key":
      return "API key";
    default:
      return "Saved provider connection";
  }
}

// The core's states in words; the state itself stays in data-state.
const ROUTE_STATE_WORDS: Readonly<Record<string, string>> = {
  ready: "Ready",
  connected_unverified: "Signed in, not tested yet",
  not_connected: "Not set up",
};
const READINESS_WORDS: Readonly<Record<string, string>> = {
  ready: "Ready",
  not_connected: "Not connected",
  not_authorized: "Not authorized",
  model_missing: "No model chosen",
};

function stateWords(state: string, words: Readonly<Record<string, string>> = ROUTE_STATE_WORDS): string {
  return codeWords(state, words);
}

// Where the coding-agent tools are set up: the panel above the lanes on this page.
const CORE_PANEL_TITLE = "core-runtime-title";

function showCorePanel() {
  const title = document.getElementById(CORE_PANEL_TITLE);
  if (title === null) return;
  if (typeof title.scrollIntoView === "function") title.scrollIntoView({ block: "start" });
  title.setAttribute("tabindex", "-1");
  title.focus();
}

type Models = { state: "idle" } | { state: "loading" } | { state: "failed"; sentence: string };

/**
 * Zurirorer's observation of one recorded work: the prompt it would send, one
 * fail-closed run, and the work's snapshot with the form that records events.
 */
function ObservationPanel() {
  const [workId, setWorkId] = useState("");
  const [busy, setBusy] = useState(false);
  const [prompt, setPrompt] = useState<string | null>(null);
  const [draft, setDraft] = useState<ObservationDraft | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const start = () => {
    setBusy(true);
    setRefusal(null);
  };
  const refuse = (reason: unknown) => {
    setBusy(false);
    setRefusal(errorSentence(reason));
  };
  return (
    <div className="lane-observation">
      <label>
        Work id{" "}
        <input className="lane-work-id" value={workId} onChange={(e) => setWorkId(e.target.value)} />
      </label>
      <button
        type="button"
        className="lane-show-prompt"
        disabled={busy}
        onClick={() => {
          start();
          setDraft(null);
          readObservationPrompt(workId).then((text) => {
            setBusy(false);
            setPrompt(text);
          }, refuse);
        }}
      >
        Show prompt
      </button>
      <button
        type="button"
        className="lane-run-observation"
        disabled={busy}
        onClick={() => {
          start();
          setDraft(null);
          runObservation(workId).then((result) => {
            setBusy(false);
            setDraft(result);
          }, refuse);
        }}
      >
        Run observation
      </button>
      {busy && <p className="lane-observation-running">Waiting for Zurirorer…</p>}
      {prompt !== null && <pre className="lane-prompt">{prompt}</pre>}
      {draft !== null && (
        <dl className="facts lane-observation-draft">
          <div>
            <dt>Transition</dt>
            <dd className="lane-observation-transition">{draft.transition}</dd>
          </div>
          <div>
            <dt>Summary</dt>
            <dd className="lane-observation-summary">{draft.summary}</dd>
          </div>
          <div>
            <dt>Confidence</dt>
            <dd className="lane-observation-confidence">{draft.confidence}</dd>
          </div>
        </dl>
      )}
      {refusal !== null && <ErrorLine className="lane-observation-error" sentence={refusal} />}
      <WorkEventPanel workId={workId} />
    </div>
  );
}

/**
 * One lane: its readiness and what it runs on, Follow TALIX Core or one of
 * the seven routes with their states, the model (listed, refreshed, or an
 * advanced custom id), the save, Test connection and the verdict the core
 * still counts as current.
 */
export function LaneCard({ lane, onChanged }: { lane: LaneSnapshot; onChanged: (lane: LaneSnapshot) => void }) {
  const go = useGo();
  const [routeKey, setRouteKey] = useState(routeKeyOf(lane));
  const [models, setModels] = useState<LaneModel[]>(lane.models);
  const [modelsLoad, setModelsLoad] = useState<Models>({ state: "idle" });
  const [model, setModel] = useState(lane.inheritRuvek ? lane.modelOverride : lane.modelId);
  const [custom, setCustom] = useState(false);
  const [busy, setBusy] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const loadModels = (key: string, refresh: boolean) => {
    if (key === FOLLOW_CORE) {
      setModels([]);
      setModelsLoad({ state: "idle" });
      return;
    }
    const { providerId, routeKind } = splitRoute(key);
    setModelsLoad({ state: "loading" });
    readRouteModels(providerId, routeKind, refresh).then(
      (listed) => {
        if (!live.current) return;
        setModels(listed);
        setModelsLoad({ state: "idle" });
      },
      (reason: unknown) => live.current && setModelsLoad({ state: "failed", sentence: errorSentence(reason) }),
    );
  };

  const settle = (promise: Promise<LaneSnapshot>) => {
    setBusy(true);
    setRefusal(null);
    promise.then(
      (snapshot) => {
        if (!live.current) return;
        setBusy(false);
        onChanged(snapshot);
      },
      (reason: unknown) => {
        if (!live.current) return;
        setBusy(false);
        setRefusal(errorSentence(reason));
      },
    );
  };

  const save = () => {
    const { providerId, routeKind } = splitRoute(routeKey);
    settle(saveLane({ lane: lane.lane, providerId, modelId: model, routeKind, allowCustomModel: custom }));
  };

  const keys = [FOLLOW_CORE, ...lane.routes.map((r) => `${r.kind}:${r.providerId}`)];
  const followsCore = routeKey === FOLLOW_CORE;
  const listed = models.some((m) => m.modelId === model);
  return (
    <li className="lane-card" data-lane={lane.lane} data-readiness={lane.readiness}>
      <h3>{LANE_TITLES[lane.lane]}</h3>
      <p>
        <span className="lane-readiness badge" data-state={lane.readiness}>
          {stateWords(lane.readiness, READINESS_WORDS)}
        </span>{" "}
        <span className="lane-readiness-message">{lane.readinessMessage}</span>
      </p>
      <dl className="facts">
        <div>
          <dt>Runs on</dt>
          <dd className="lane-resolved-route">{lane.resolvedRoute}</dd>
        </div>
        <div>
          <dt>TALIX Core</dt>
          <dd className="lane-core-summary">{lane.coreSummary}</dd>
        </div>
        {lane.coreNote !== "" && (
          <div>
            <dt>Note</dt>
            <dd className="lane-core-note">{lane.coreNote}</dd>
          </div>
        )}
        {lane.modelOverride !== "" && (
          <div>
            <dt>Model override</dt>
            <dd className="lane-override">{lane.modelOverride}</dd>
          </div>
        )}
      </dl>
      <fieldset className="lane-routes" disabled={busy}>
        <legend>Route</legend>
        <ul className="lane-route-list">
          <li>
            <label className="lane-route" data-route={FOLLOW_CORE}>
              <input
                type="radio"
                name={`lane-route-${lane.lane}`}
                checked={followsCore}
                onChange={() => {
                  setRouteKey(FOLLOW_CORE);
                  loadModels(FOLLOW_CORE, false);
                }}
              />{" "}
              <span className="lane-route-name">Follow TALIX Core</span>
            </label>
          </li>
          {lane.routes.map((r) => {
            const key = `${r.kind}:${r.providerId}`;
            return (
              <li key={key}>
                <label className="lane-route" data-route={key} data-state={r.state}>
                  <input
                    type="radio"
                    name={`lane-route-${lane.lane}`}
                    checked={routeKey === key}
                    onChange={() => {
                      setRouteKey(key);
                      setModel("");
                      loadModels(key, false);
                    }}
                  />{" "}
                  <span className="lane-route-name">
                    {routeName(r.kind)} · {r.label}
                  </span>{" "}
                  <span className="lane-route-state badge">{stateWords(r.state)}</span>
                </label>
                <p className="lane-route-message field-hint">
                  {r.message}
                  {r.kind === "runtime" && r.state === "not_connected" && (
                    <>
                      {" "}
                      TALIX Core is the panel "TALIX Core on a coding-agent tool" above, on this page.{" "}
                      <button type="button" className="lane-route-open-core" onClick={showCorePanel}>
                        Show TALIX Core
                      </button>
                    </>
                  )}
                  {/* A sign-in is made in Providers, a key is kept in the Key vault. */}
                  {r.kind === "oauth" && r.state === "not_connected" && (
                    <>
                      {" "}
                      <button type="button" className="lane-route-open-providers" onClick={() => go("providers")}>
                        Open Providers
                      </button>
                    </>
                  )}
                  {r.kind === "api_key" && r.state === "not_connected" && (
                    <>
                      {" "}
                      <button type="button" className="lane-route-open-vault" onClick={() => go("vault")}>
                        Open Key vault
                      </button>
                    </>
                  )}
                </p>
              </li>
            );
          })}
          {!keys.includes(routeKey) && (
            <li>
              <label className="lane-route" data-route={routeKey}>
                <input type="radio" name={`lane-route-${lane.lane}`} checked readOnly /> {routeName("")}
              </label>
            </li>
          )}
        </ul>
      </fieldset>
      <div className="lane-model">
        {!followsCore && !custom && (
          <label>
            Model{" "}
            <select className="lane-model-select" value={listed ? model : ""} onChange={(e) => setModel(e.target.value)}>
              <option value="">Choose a model</option>
              {models.map((m) => (
                <option key={m.modelId} value={m.modelId}>
                  {m.label}
                </option>
              ))}
            </select>
          </label>
        )}
        {(followsCore || custom) && (
          <label>
            {followsCore ? "Model override" : "Custom model ID"}{" "}
            <input className="lane-model-custom" value={model} onChange={(e) => setModel(e.target.value)} />
          </label>
        )}
        {!followsCore && (
          <>
            <label>
              <input
                type="checkbox"
                className="lane-allow-custom"
                checked={custom}
                onChange={(e) => setCustom(e.target.checked)}
              />{" "}
              Advanced custom model ID
            </label>
            <button
              type="button"
              className="lane-models-refresh"
              disabled={modelsLoad.state === "loading"}
              onClick={() => loadModels(routeKey, true)}
            >
              Refresh models
            </button>
          </>
        )}
        {modelsLoad.state === "loading" && <span className="lane-models-loading spinner">Loading models…</span>}
        {modelsLoad.state === "failed" && <ErrorLine className="lane-models-error" sentence={modelsLoad.sentence} />}
      </div>
      <div className="lane-actions">
        <button type="button" className="lane-save primary" disabled={busy} onClick={save}>
          Save
        </button>
        <button type="button" className="lane-test" disabled={busy} onClick={() => settle(testLane(lane.lane))}>
          Test connection
        </button>
      </div>
      {busy && <p className="lane-busy">Working…</p>}
      {refusal !== null && <ErrorLine className="lane-error" sentence={refusal} />}
      {lane.executionCheck !== null && (
        <p className="lane-verdict" data-succeeded={lane.executionCheck.succeeded ? "true" : "false"}>
          {lane.executionCheck.message} ({lane.executionCheck.model}, {localTime(lane.executionCheck.checkedAt)})
        </p>
      )}
      {lane.lane === "zurirorer" && <ObservationPanel />}
    </li>
  );
}
