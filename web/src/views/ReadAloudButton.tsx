import { useState } from "react";
import { AUDIO_NOT_LOADED, readAloud, type VoiceAgentId } from "../bridge/voice";
import { errorSentence } from "../bridge/talix";
import { audioContext, playStream } from "./wavPlayback";

/**
 * Read aloud for one agent reply: asks the core for the audio, plays it as it
 * arrives and shows the core's fallback notice or refusal.
 */
export function ReadAloudButton({ agentId, text }: { agentId: VoiceAgentId; text: string }) {
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const speak = async () => {
    setBusy(true);
    try {
      // Made at the click, so the audio output is ready while the speech is made.
      const context = audioContext();
      const audio = await readAloud(agentId, text);
      setNote(audio.fellBack ? audio.notice : null);
      await playStream(audio.body, audio.mimeType, AUDIO_NOT_LOADED, context);
    } catch (e) {
      setNote(errorSentence(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <button type="button" className="read-aloud" disabled={busy} onClick={() => void speak()}>
        Read aloud
      </button>
      {note && (
        <span className="read-aloud-note" role="status">
          {note}
        </span>
      )}
    </>
  );
}
