import { useState } from "react";
import { playAudio, readAloud, type VoiceAgentId } from "../bridge/voice";
import { errorSentence } from "../bridge/talix";

/**
 * Read aloud for one agent reply: asks the core for the audio, plays it with
 * its own MIME type and shows the core's fallback notice or refusal.
 */
export function ReadAloudButton({ agentId, text }: { agentId: VoiceAgentId; text: string }) {
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const speak = async () => {
    setBusy(true);
    try {
      const audio = await readAloud(agentId, text);
      setNote(audio.fellBack ? audio.notice : null);
      await playAudio(audio);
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
