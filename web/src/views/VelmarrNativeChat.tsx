// Velmarr's native chat: the user picks who answers (the account's provider
// or one of the coding tools on this computer) and one of the models that
// route takes, and, for Codex and Claude Code, may share one JPEG image with
// the message. The answer streams in as conversation events; the turn is
// over when its call settles, whatever events arrived. A refusal is shown
// as the core words it. The same route and model can be made the one that
// answers the account's phone messages to Velmarr. The chat is folded to a
// line naming who answers until it is opened.
import { useEffect, useRef, useState } from "react";
import { errorSentence, listen } from "../bridge/talix";
import { readModels, type VelmarrModel } from "../bridge/velmarrBackends";
import {
  CONVERSATION_EVENT,
  conversationEvent,
  nativeTurn,
  readNativeRoutes,
  setExecutionSelection,
  type ImageSource,
  type NativeMessage,
  type NativeRoute,
} from "../bridge/velmarrNative";
import { ErrorLine } from "./errorLine";
import { Fold } from "./Fold";
import { ReadAloudButton } from "./ReadAloudButton";
import { providerName } from "./receiptWords";

// The routes before the core has listed them (and if it cannot).
const ROUTES: ReadonlyArray<[string, string]> = [
  ["provider", "Connected provider"],
  ["claude-code", "Claude Code"],
  ["codex", "Codex"],
  ["grok-cli", "Grok CLI"],
  ["dizido", "Dizido"],
];

/** The models a route takes, its own default first: what the route lists, else the catalog's models of that runtime. */
export function routeModels(
  routeId: string,
  route: NativeRoute | undefined,
  catalog: readonly VelmarrModel[],
): Array<{ id: string; label: string }> {
  const out: Array<{ id: string; label: string }> = [];
  const add = (id: string, label: string) => {
    if (!out.some((m) => m.id === id)) out.push({ id, label });
  };
  const labelOf = (id: string) => catalog.find((m) => m.id === id)?.label ?? id;
  if (route?.modelId != null) add(route.modelId, route.modelLabel ?? labelOf(route.modelId));
  for (const id of route?.availableModelIds ?? []) add(id, labelOf(id));
  if (routeId !== "provider" && (route?.availableModelIds.length ?? 0) === 0) {
    for (const m of catalog) if (m.runtime === routeId) add(m.id, m.label);
  }
  return out;
}

function routeLabel(routeId: string): string {
  return ROUTES.find(([id]) => id === routeId)?.[1] ?? routeId;
}

const IMAGE_ROUTES = new Set(["claude-code", "codex"]);

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error("The image could not be read."));
    reader.readAsDataURL(file);
  });
}

export function VelmarrNativeChat({ conversationId, accountRef = null }: { conversationId: string; accountRef?: string | null }) {
  const [route, setRoute] = useState("provider");
  const [modelId, setModelId] = useState("");
  const [routes, setRoutes] = useState<NativeRoute[] | null>(null);
  const [catalog, setCatalog] = useState<VelmarrModel[]>([]);
  useEffect(() => {
    let live = true;
    // The provider route is labelled with the provider's stored id ("openai"): shown by its name.
    readNativeRoutes().then((r) => live && setRoutes(r.map((route) => ({ ...route, label: providerName(route.label) }))), () => undefined);
    readModels().then((m) => live && setCatalog(m), () => undefined);
    return () => {
      live = false;
    };
  }, []);
  const chosenRoute = routes?.find((r) => r.id === route);
  const models = routeModels(route, chosenRoute, catalog);
  // The route's own default until the user picks another of its models.
  useEffect(() => {
    setModelId((current) => (models.some((m) => m.id === current) ? current : (models[0]?.id ?? "")));
  }, [route, models.map((m) => m.id).join("\n")]);
  const [draft, setDraft] = useState("");
  const [image, setImage] = useState<{ source: ImageSource; dataUrl: string; name: string } | null>(null);
  const [messages, setMessages] = useState<NativeMessage[]>([]);
  const [answer, setAnswer] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [forMessages, setForMessages] = useState<{ error: boolean; text: string } | null>(null);
  const chooseForMessages = () => {
    if (accountRef === null || modelId === "") return;
    const label = chosenRoute?.label ?? route;
    setForMessages(null);
    setExecutionSelection(route, modelId, accountRef).then(
      () => setForMessages({ error: false, text: `Phone messages to Velmarr are answered by ${label} with ${modelId}.` }),
      (reason: unknown) => setForMessages({ error: true, text: errorSentence(reason) }),
    );
  };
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
    nativeTurn({ conversationId, messages: asked, runtimeId: route, modelId: modelId === "" ? null : modelId, image: shared })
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

  const said = messages.length > 0 ? ` · ${messages.length} ${messages.length === 1 ? "message" : "messages"}` : "";
  return (
    <Fold id="velmarr-native-chat-fold" title="Chat with Velmarr" titleId="velmarr-native-chat-title"
      summary={`Answered by ${chosenRoute?.label ?? routeLabel(route)}${modelId === "" ? "" : ` with ${modelId}`}${said}`}>
      <section className="velmarr-native-chat" aria-labelledby="velmarr-native-chat-title">
        <div className="field">
          <label htmlFor="velmarr-native-route">Answered by</label>
          <select id="velmarr-native-route" name="route" value={route} onChange={(event) => setRoute(event.target.value)}>
            {(routes === null ? ROUTES : routes.map((r): [string, string] => [r.id, r.label])).map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
          {chosenRoute !== undefined && !chosenRoute.ready && <p className="field-hint">{chosenRoute.detail}</p>}
        </div>
        <div className="field">
          <label htmlFor="velmarr-native-model">Model</label>
          <select id="velmarr-native-model" name="modelId" value={modelId} disabled={models.length === 0}
            onChange={(event) => setModelId(event.target.value)}>
            {models.map((m) => (
              <option key={m.id} value={m.id}>
                {m.label === m.id ? m.id : `${m.label} (${m.id})`}
              </option>
            ))}
          </select>
          {models.length === 0 && <p className="field-hint">This route lists no model to choose.</p>}
        </div>
        <p>
          <button type="button" id="velmarr-native-for-messages" disabled={accountRef === null || modelId === ""}
            onClick={chooseForMessages}>
            Answer phone messages with this model
          </button>
        </p>
        {forMessages !== null &&
          (forMessages.error ? (
            <ErrorLine className="velmarr-native-for-messages-error" sentence={forMessages.text} />
          ) : (
            <p className="velmarr-native-for-messages" role="status">{forMessages.text}</p>
          ))}
        <ol className="velmarr-native-messages">
          {messages.map((message, index) => (
            <li key={index} data-role={message.role}>
              <span className="velmarr-native-content">{message.content}</span>
              {message.role === "assistant" && message.content.trim() !== "" && (
                <>
                  {" "}
                  <ReadAloudButton agentId="agent.velmarr" text={message.content} />
                </>
              )}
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
          <div className="field">
            <label htmlFor="velmarr-native-message">Message</label>
            <textarea id="velmarr-native-message" name="message" value={draft} onChange={(event) => setDraft(event.target.value)} />
          </div>
          {IMAGE_ROUTES.has(route) && (
            <div className="field">
              <label htmlFor="velmarr-native-image">Share an image (JPEG)</label>
              <input id="velmarr-native-image" name="image" type="file" accept="image/jpeg"
                onChange={(event) => pick(event.target.files?.[0])} />
            </div>
          )}
          {image !== null && IMAGE_ROUTES.has(route) && <p className="velmarr-native-image">{image.name}</p>}
          <button type="submit" className="primary" disabled={busy}>
            Send
          </button>
        </form>
      </section>
    </Fold>
  );
}
