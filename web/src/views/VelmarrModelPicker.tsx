// Velmarr's model picker: the models by label and role, the one in use
// marked, and a choice that moves the account (or, given a thread, that
// thread) to another model. A thread also chooses between fixed routing and
// adaptive routing, where each turn picks its model. A thread's switch runs
// a silent activation turn: the picker says "Switching models" and the
// thread's status line then shows the reply or the rollback line.
import { useCallback, useEffect, useState } from "react";
import { errorSentence } from "../bridge/talix";
import { readModels, type VelmarrModel } from "../bridge/velmarrBackends";
import { setModel, setModelPolicy } from "../bridge/velmarrNative";
import { ErrorLine } from "./errorLine";

export function VelmarrModelPicker({
  sessionId,
  currentModelId,
  onChanged,
  titled = true,
}: {
  sessionId?: string;
  currentModelId?: string;
  onChanged?: () => void;
  /** Whether the picker shows its own heading; false inside a fold that names it. */
  titled?: boolean;
}) {
  const [models, setModels] = useState<VelmarrModel[] | null>(null);
  const [chosen, setChosen] = useState<string | null>(currentModelId ?? null);
  useEffect(() => setChosen(currentModelId ?? null), [currentModelId]);
  const [message, setMessage] = useState<{ error: boolean; text: string } | null>(null);
  useEffect(() => {
    readModels().then(setModels, (reason: unknown) => setMessage({ error: true, text: errorSentence(reason) }));
  }, []);
  const use = useCallback(
    (model: VelmarrModel) => {
      setMessage(null);
      setModel(model.id, sessionId).then(
        () => {
          if (sessionId === undefined) {
            setChosen(model.id);
            setMessage({ error: false, text: `${model.label} chosen.` });
          } else {
            // The thread keeps its model until the activation turn succeeds.
            setMessage({ error: false, text: "Switching models" });
          }
          onChanged?.();
        },
        (reason: unknown) => setMessage({ error: true, text: errorSentence(reason) }),
      );
    },
    [sessionId, onChanged],
  );
  const route = (policy: "fixed" | "adaptive") => {
    if (sessionId === undefined) return;
    setMessage(null);
    setModelPolicy(sessionId, policy).then(
      () => setMessage({ error: false, text: policy === "adaptive" ? "Adaptive model routing enabled" : "Fixed model routing enabled" }),
      (reason: unknown) => setMessage({ error: true, text: errorSentence(reason) }),
    );
  };
  return (
    <section className="velmarr-model-picker" aria-label="Model picker">
      {titled && <h3>{sessionId === undefined ? "Default model" : "Model for this thread"}</h3>}
      {models !== null && (
        <ul>
          {models.map((model) => (
            <li key={model.id} data-model={model.id} data-current={model.id === chosen}>
              <span className="velmarr-model-label">{model.label}</span> <span className="velmarr-model-role">{model.role}</span>
              <button type="button" disabled={model.id === chosen} onClick={() => use(model)}>
                Use {model.label}
              </button>
            </li>
          ))}
        </ul>
      )}
      {sessionId !== undefined && (
        <p>
          <button type="button" onClick={() => route("fixed")}>
            Fixed routing
          </button>
          <button type="button" onClick={() => route("adaptive")}>
            Adaptive routing
          </button>
        </p>
      )}
      {message !== null &&
        (message.error ? (
          <ErrorLine className="velmarr-model-error" sentence={message.text} />
        ) : (
          <p className="velmarr-model-chosen">{message.text}</p>
        ))}
    </section>
  );
}
