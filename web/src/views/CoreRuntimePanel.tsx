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
import { codeWords, localTime } from "./words";

// A tool's state as the catalog words it; the code stays in data-status.
const STATUS_WORDS: Readonly<Record<string, string>> = { available: "Ready", unavailable: "Not ready" };

function statusWords(status: string): string {
  return codeWords(status, STATUS_WORDS);
}

type Load = { state: "reading" } | { state: "read"; catalog: RuntimeCatalog } | { state: "failed"; sentence: string };

/** A live test of one tool that did not pass, as the core refused it. */
type FailedTest = { runtimeId: string; sentence: string };

/**
 * The one state a card shows and its sentence, from the catalog entry, the
 * proved choice and the last live test of this tool: a tool found and
 * signed in whose live test just failed is not "Ready", and a tool that is
 * not signed in says which sign-in it has in its sentence only.
 */
export function cardState(
  card: RuntimeCard,
  active: boolean,
  failed: string | null,
): { status: string; word: string; sentence: string } {
  if (active) return { status: "active", word: "Active", sentence: `TALIX Core runs on ${card.label}; a live answer proved it.` };
  if (failed !== null) return { status: "test-failed", word: "Not ready", sentence: failed };
  if (card.status === "available")
    return {
      status: card.status,
      word: statusWords(card.status),
      sentence: `${card.label} is installed and signed in. Choose a model and use it as TALIX Core: one live answer activates it.`,
    };
  return { status: card.status, word: statusWords(card.status), sentence: card.message };
}

function RuntimeCardView({
  card,
  active,
  failed,
  busy,
  onChoose,
}: {
  card: RuntimeCard;
  /** This tool is TALIX Core and its live answer proved it. */
  active: boolean;
  /** The refusal of this tool's last live test, if it did not pass. */
  failed: string | null;
  busy: boolean;
  onChoose: (runtimeId: string, modelId: string) => void;
}) {
  const [picked, setPicked] = useState<string | null>(null);
  // A catalog read again may list other models: a pick no longer listed
  // falls back to the first model.
  const model = card.models.some((m) => m.modelId === picked) ? (picked as string) : (card.models[0]?.modelId ?? "");
  const state = cardState(card, active, failed);
  return (
    <li className="core-runtime-card" data-runtime={card.runtimeId} data-status={state.status}>
      <h3>{card.label}</h3>
      <dl className="facts">
        <div>
          <dt>Installed</dt>
          <dd className="core-runtime-installed">{card.installed ? "Yes" : "No"}</dd>
        </div>
        {/* Not signed in as TALIX Core needs, the sentence below names the
            sign-in the tool has (none, an API key, another kind): a "No"
            here would contradict a tool that is signed in another way. */}
        {card.authenticated && (
          <div>
            <dt>Signed in</dt>
            <dd className="core-runtime-signed-in">Yes</dd>
          </div>
        )}
        <div>
          <dt>Status</dt>
          <dd className="core-runtime-status">{state.word}</dd>
        </div>
        <div>
          <dt>Checked</dt>
          <dd className="core-runtime-checked">{localTime(card.checkedAt)}</dd>
        </div>
      </dl>
      {failed !== null && !active ? (
        <ErrorLine className="core-runtime-message core-runtime-refusal" sentence={state.sentence} />
      ) : (
        <p className="core-runtime-message">{state.sentence}</p>
      )}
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
  const [failedTest, setFailedTest] = useState<FailedTest | null>(null);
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
    setFailedTest(null);
    chooseRuntime(runtimeId, modelId).then(
      (catalog) => {
        if (!live.current) return;
        setBusy(false);
        setLoad({ state: "read", catalog });
      },
      (reason: unknown) => {
        if (!live.current) return;
        setBusy(false);
        // A tool's failed live test is said on its card, in place of the
        // "Ready" the catalog still reports; a failed Clear is said here.
        if (runtimeId === null) setRefusal(errorSentence(reason));
        else setFailedTest({ runtimeId, sentence: errorSentence(reason) });
      },
    );
  };

  const selected = load.state === "read" ? load.catalog.selected : null;
  // The refusal of a tool's last live test: the one just answered, or the
  // one the core kept from an earlier visit of this area.
  const failedOf = (runtimeId: string): string | null => {
    if (failedTest !== null && failedTest.runtimeId === runtimeId) return failedTest.sentence;
    if (load.state !== "read") return null;
    const kept = load.catalog.liveTests.find((t) => t.runtimeId === runtimeId);
    return kept !== undefined && !kept.passed ? (kept.message ?? null) : null;
  };
  // The bound model as the card's picker names it ("Fable"), its id under Details.
  const boundModel =
    selected === null || load.state !== "read"
      ? null
      : (load.catalog.runtimes.find((r) => r.runtimeId === selected.runtimeId)?.models.find((m) => m.modelId === selected.modelId)
          ?.label ?? selected.modelId);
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
                  with{" "}
                  <span className="core-runtime-bound-model" data-model={selected.modelId}>
                    {boundModel}
                  </span>
                  :{" "}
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
                failed={failedOf(card.runtimeId)}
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
