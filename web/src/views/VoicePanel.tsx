import { useState } from "react";
import { acknowledge, classifyIntent, warmReflex, type ReflexAcknowledgement, type ReflexIntent } from "../bridge/local";
import { errorSentence } from "../bridge/talix";
import { TextAreaField } from "./fields";
import { useOneAtATime } from "./LocalModelCard";

interface Reaction {
  readonly intent: ReflexIntent;
  readonly acknowledgement: ReflexAcknowledgement | null;
  readonly acknowledgementError: string | null;
}

/**
 * The voice front end's quick reaction, tried by hand: a transcript goes to
 * the built-in model, which names its intent; the acknowledgement phrase for
 * that intent follows. Warm loads the model ahead of the first transcript.
 */
export function VoicePanel() {
  const [transcript, setTranscript] = useState("");
  const [reaction, setReaction] = useState<Reaction | null>(null);
  const [warmed, setWarmed] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const action = useOneAtATime();

  const classify = () =>
    action.start(async () => {
      setError(null);
      setReaction(null);
      let intent: ReflexIntent;
      try {
        intent = await classifyIntent(transcript);
      } catch (e) {
        setError(errorSentence(e));
        return;
      }
      try {
        setReaction({ intent, acknowledgement: await acknowledge(intent.intent), acknowledgementError: null });
      } catch (e) {
        setReaction({ intent, acknowledgement: null, acknowledgementError: errorSentence(e) });
      }
    });
  const warm = () =>
    action.start(async () => {
      setError(null);
      setWarmed(false);
      try {
        await warmReflex();
        setWarmed(true);
      } catch (e) {
        setError(errorSentence(e));
      }
    });

  return (
    <section className="voice-panel" aria-labelledby="voice-panel-title">
      <h2 id="voice-panel-title">Voice reflex</h2>
      <form
        aria-label="Voice reflex"
        onSubmit={(e) => {
          e.preventDefault();
          classify();
        }}
      >
        <TextAreaField id="voice-transcript" label="Transcript" value={transcript} onChange={setTranscript} rows={2} disabled={action.busy} />
        <div className="form-actions">
          <button type="submit" className="primary" id="voice-classify" disabled={action.busy}>
            Classify
          </button>
          <button type="button" id="voice-warm" disabled={action.busy} onClick={warm}>
            Warm
          </button>
        </div>
      </form>
      {action.busy && <p aria-busy="true">Waiting for the built-in model…</p>}
      {warmed && <p id="voice-warmed">The built-in model is loaded and ready.</p>}
      {reaction !== null && (
        <dl className="facts voice-reaction" id="voice-reaction">
          <dt>Intent</dt>
          <dd id="voice-intent">{reaction.intent.intent}</dd>
          <dt>Time</dt>
          <dd id="voice-elapsed">{reaction.intent.elapsedMs} ms</dd>
          <dt>Model</dt>
          <dd id="voice-model">{reaction.intent.modelId}</dd>
          <dt>Phrase</dt>
          <dd id="voice-phrase">
            {reaction.acknowledgement !== null ? reaction.acknowledgement.text : reaction.acknowledgementError}
          </dd>
        </dl>
      )}
      {error !== null && (
        <p className="form-error" id="voice-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
