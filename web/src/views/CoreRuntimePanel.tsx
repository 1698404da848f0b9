import { useCallback, useEffect, useRef, useState } from "react";
import {
  chooseRuntime,
  readRuntimeCatalog,
  SELECTION_CHANGED_EVENT,
  type RuntimeCard,
  type RuntimeCatalog,
} from "../bridge/coreRuntime";
import { errorSentence, listen } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { codeWords } from "./words";

// A tool's state as the catalog words it; the code stays in data-status.
const STATUS_WORDS: Readonly<Record<string, string>> = { available: "Ready", unavailable: "Not ready" };

function statusWords(status: string): string {
  return codeWords(status, STATUS_WORDS);
}

type Load = { state: "reading" } | { state: "read"; catalog: RuntimeCatalog } | { state: "failed"; sentence: string };

function RuntimeCardView({
  card,
  active,
  busy,
  onChoose,
}: {
  card: RuntimeCard;
  /** This tool is TALIX Core and its live answer proved it. */
  active: boolean;
  busy: boolean;
  onChoose: (runtimeId: string, modelId: string) => void;
}) {
  const [picked, setPicked] = useState<string | null>(null);
  // A catalog read again may list other models: a pick no longer listed
  // falls back to the first model.
  const model = card.models.some((m) => m.modelId === picked) ? (picked as string) : (card.models[0]?.modelId ?? "");
  return (
    <li className="core-runtime-card" data-runtime={card.runtimeId} data-status={card.status}>
      <h3>{card.label}</h3>
      <dl className="facts">
        <div>
          <dt>Installed</dt>
          <dd className="core-runtime-installed">{card.installed ? "Yes" : "No"}</dd>
        </div>
        <div>
          <dt>Signed in</dt>
          <dd className="core-runtime-signed-in">{card.authenticated ? "Yes" : "No"}</dd>
        </div>
        <div>
          <dt>Status</dt>
          <dd className="core-runtime-status">{statusWords(card.status)}</dd>
        </div>
        <div>
          <dt>Checked</dt>
          <dd className="core-runtime-checked">{card.checkedAt}</dd>
        </div>
      </dl>
      {/* The catalog's line for a tool it found still asks for the live
          answer that activated it; once proved, the card says so instead. */}
      <p className="core-runtime-message">
        {active ? `TALIX Core runs on ${card.label}; a live answer proved it.` : card.message}
      </p>
      {card.models.length > 0 && (
        <div className="core-runtime-choose">
          <label>
            Model{" "}
            <select className="core-runtime-model" value={model} disabled={busy} onChange={(e) => setPicked(e.target.value)}>
              {card.models.map((m) => (
                <option key={m.modelId} value={m.modelId}>
                  {m.label}
                </option>
              ))}
            </select>
          </label>
          <button
            type="button"
            className="core-runtime-use primary"
            disabled={busy || model === ""}
            onClick={() => onChoose(card.runtimeId, model)}
          >
            Use {card.label} as TALIX Core
          </button>
        </div>
      )}
    </li>
  );
}

/**
 * TALIX Core on Codex or Claude Code: one card per tool as the core finds it,
 * the chosen runtime and model with whether a live answer proved it, the
 * choice and Clear. Read again whenever the core announces a new choice.
 */
export function CoreRuntimePanel() {
  const [load, setLoad] = useState<Load>({ state: "reading" });
  const [busy, setBusy] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const live = useRef(true);

  const refresh = useCallback(() => {
    readRuntimeCatalog().then(
      (catalog) => live.current && setLoad({ state: "read", catalog }),
      (reason: unknown) => live.current && setLoad({ state: "failed", sentence: errorSentence(reason) }),
    );
  }, []);

  useEffect(() => {
    live.current = true;
    refresh();
    let stop: (() => void) | undefined;
    try {
      stop = listen(SELECTION_CHANGED_EVENT, refresh);
    } catch {
      // Outside the TALIX OS window there are no events.
    }
    return () => {
      live.current = false;
      stop?.();
    };
  }, [refresh]);

  const choose = (runtimeId: string | null, modelId: string | null) => {
    setBusy(true);
    setRefusal(null);
    chooseRuntime(runtimeId, modelId).then(
      (catalog) => {
        if (!live.current) return;
        setBusy(false);
        setLoad({ state: "read", catalog });
      },
      (reason: unknown) => {
        if (!live.current) return;
        setBusy(false);
        setRefusal(errorSentence(reason));
      },
    );
  };

  const selected = load.state === "read" ? load.catalog.selected : null;
  return (
    <section className="core-runtime" aria-labelledby="core-runtime-title" aria-busy={load.state === "reading" || busy}>
      <h2 id="core-runtime-title">TALIX Core on a coding-agent tool</h2>
      {load.state === "reading" && <p className="core-runtime-reading">Looking for Codex and Claude Code…</p>}
      {load.state === "failed" && (
        <>
          <ErrorLine className="core-runtime-error" sentence={load.sentence} />
          <button type="button" id="core-runtime-retry" onClick={refresh}>
            Try again
          </button>
        </>
      )}
      {load.state === "read" && (
        <>
          <div className="core-runtime-binding">
            {selected === null ? (
              <p className="core-runtime-none">No coding-agent tool is TALIX Core.</p>
            ) : (
              <>
                <p>
                  TALIX Core uses{" "}
                  <span className="core-runtime-bound-runtime" data-runtime={selected.runtimeId}>
                    {load.catalog.runtimes.find((r) => r.runtimeId === selected.runtimeId)?.label ?? selected.runtimeId}
                  </span>{" "}
                  with <span className="core-runtime-bound-model">{selected.modelId}</span>:{" "}
                  <span className="core-runtime-bound-status" data-status={selected.verified ? "verified" : selected.status}>
                    {selected.verified ? "verified" : statusWords(selected.status).toLowerCase()}
                  </span>
                  {selected.observedModel !== null && (
                    <>
                      {" "}
                      (answered as <span className="core-runtime-observed">{selected.observedModel}</span>)
                    </>
                  )}
                </p>
                <button type="button" id="core-runtime-clear" disabled={busy} onClick={() => choose(null, null)}>
                  Clear
                </button>
              </>
            )}
          </div>
          {busy && <p className="core-runtime-proving">Proving the runtime with one live answer…</p>}
          {refusal !== null && <ErrorLine className="core-runtime-refusal" sentence={refusal} />}
          <ul className="core-runtime-cards">
            {load.catalog.runtimes.map((card) => (
              <RuntimeCardView
                key={card.runtimeId}
                card={card}
                active={selected !== null && selected.runtimeId === card.runtimeId && selected.verified}
                busy={busy}
                onChoose={choose}
              />
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
