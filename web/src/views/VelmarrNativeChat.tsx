// Velmarr's native chat: the user picks who answers (the account's provider
// or one of the coding tools on this computer) and, for Codex and Claude
// Code, may share one JPEG image with the message. The answer streams in as
// conversation events; the turn is over when its call settles, whatever
// events arrived.
import { useEffect, useRef, useState } from "react";
import { errorSentence, listen } from "../bridge/talix";
import {
  CONVERSATION_EVENT,
  conversationEvent,
  nativeTurn,
  type ImageSource,
  type NativeMessage,
} from "../bridge/velmarrNative";
import { ErrorLine } from "./errorLine";

const ROUTES: ReadonlyArray<[string, string]> = [
  ["provider", "Connected provider"],
  ["claude-code", "Claude Code"],
  ["codex", "Codex"],
  ["grok-cli", "Grok CLI"],
  ["dizido", "Dizido"],
];

const IMAGE_ROUTES = new Set(["claude-code", "codex"]);

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error("The image could not be read."));
    reader.readAsDataURL(file);
  });
}

export function VelmarrNativeChat({ conversationId }: { conversationId: string }) {
  const [route, setRoute] = useState("provider");
  const [modelId, setModelId] = useState("");
  const [draft, setDraft] = useState("");
  const [image, setImage] = useState<{ source: ImageSource; dataUrl: string; name: string } | null>(null);
  const [messages, setMessages] = useState<NativeMessage[]>([]);
  const [answer, setAnswer] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The answer as it grows; kept in a ref so the settle handler sees it all.
  const growing = useRef("");

  useEffect(
    () =>
      listen(CONVERSATION_EVENT, (payload) => {
        const event = conversationEvent(payload);
        if (event === null || event.conversationId !== conversationId) return;
        if (event.type === "started") {
          growing.current = "";
          setAnswer("");
        } else if (event.type === "delta" && event.delta !== null) {
          growing.current += event.delta;
          setAnswer(growing.current);
        } else if (event.type === "error") {
          setError(event.message ?? "Velmarr could not answer.");
        }
      }),
    [conversationId],
  );

  const send = () => {
    const content = draft.trim();
    if (content.length === 0 || busy) return;
    const asked: NativeMessage[] = [...messages, { role: "user", content }];
    setMessages(asked);
    setDraft("");
    setError(null);
    setAnswer(null);
    setBusy(true);
    growing.current = "";
    const shared = image !== null && IMAGE_ROUTES.has(route) ? { source: image.source, dataUrl: image.dataUrl } : null;
    nativeTurn({ conversationId, messages: asked, runtimeId: route, modelId: modelId.trim() === "" ? null : modelId.trim(), image: shared })
      .then(
        () => {
          if (growing.current.length > 0) setMessages([...asked, { role: "assistant", content: growing.current }]);
        },
        (reason: unknown) => setError(errorSentence(reason)),
      )
      .finally(() => {
        setBusy(false);
        setAnswer(null);
        setImage(null);
      });
  };

  const pick = (file: File | undefined) => {
    if (file === undefined) return setImage(null);
    readAsDataUrl(file).then(
      (dataUrl) => setImage({ source: "attachment", dataUrl, name: file.name }),
      (reason: unknown) => setError(errorSentence(reason)),
    );
  };

  return (
    <section className="velmarr-native-chat" aria-label="Native chat">
      <label>
        Answered by
        <select name="route" value={route} onChange={(event) => setRoute(event.target.value)}>
          {ROUTES.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <label>
        Model
        <input name="modelId" value={modelId} placeholder="the route's own" onChange={(event) => setModelId(event.target.value)} />
      </label>
      <ol className="velmarr-native-messages">
        {messages.map((message, index) => (
          <li key={index} data-role={message.role}>
            {message.content}
          </li>
        ))}
        {answer !== null && (
          <li data-role="assistant" className="velmarr-native-streaming">
            {answer}
          </li>
        )}
      </ol>
      {error !== null && <ErrorLine className="velmarr-native-error" sentence={error} />}
      <form onSubmit={(event) => (event.preventDefault(), send())}>
        <textarea name="message" value={draft} onChange={(event) => setDraft(event.target.value)} />
        {IMAGE_ROUTES.has(route) && (
          <label>
            Share an image (JPEG)
            <input name="image" type="file" accept="image/jpeg" onChange={(event) => pick(event.target.files?.[0])} />
          </label>
        )}
        {image !== null && IMAGE_ROUTES.has(route) && <p className="velmarr-native-image">{image.name}</p>}
        <button type="submit" disabled={busy}>
          Send
        </button>
      </form>
    </section>
  );
}
