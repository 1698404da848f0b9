// The attachments of the Ruvek composer and of sent messages: a chip per
// file with its name, size and what is wrong with it, and a sent file opened
// again in place (its text, or its picture).
import { useState } from "react";
import { errorSentence } from "../../bridge/talix";
import {
  readRuvekAttachment,
  sizeLabel,
  type AttachmentDelivery,
  type RuvekAttachmentCheck,
  type RuvekAttachmentContent,
  type RuvekAttachmentSource,
  type RuvekAttachmentSummary,
} from "../../bridge/ruvekAttachments";

/** How a chip says its text goes with the message. */
export const DELIVERY_WORDS: Readonly<Record<AttachmentDelivery, string>> = {
  whole: "Sent whole",
  retrieved: "Too long to send whole — the parts that answer your message are sent",
};

export interface ComposerAttachment {
  readonly key: string;
  /** Absent for a dropped file refused before it was read. */
  readonly source: RuvekAttachmentSource | null;
  /** Absent while the core reads it. */
  readonly check: RuvekAttachmentCheck | null;
}

export function AttachmentChips({ items, onRemove }: { items: readonly ComposerAttachment[]; onRemove: (key: string) => void }) {
  if (items.length === 0) return null;
  return (
    <ul className="ruvek-attachment-chips" id="ruvek-attachment-chips">
      {items.map((item) => {
        const error = item.check?.error ?? null;
        return (
          <li key={item.key} className={`ruvek-attachment-chip${error !== null ? " is-refused" : ""}`} data-attachment-key={item.key}>
            <span className="ruvek-attachment-name">{item.check?.name ?? "Reading…"}</span>{" "}
            <span className="ruvek-attachment-size">{sizeLabel(item.check?.size ?? null)}</span>
            {item.check !== null && error === null && item.check.delivery !== null && (
              <span className="ruvek-attachment-delivery"> · {DELIVERY_WORDS[item.check.delivery]}</span>
            )}
            {item.check !== null && item.check.redactions > 0 && (
              <span className="ruvek-attachment-note"> · {item.check.redactions === 1 ? "1 credential" : `${item.check.redactions} credentials`} left out</span>
            )}
            <button type="button" className="ruvek-attachment-remove" aria-label={`Remove ${item.check?.name ?? "attachment"}`} onClick={() => onRemove(item.key)}>
              Remove
            </button>
            {error !== null && (
              <p className="ruvek-attachment-error" role="alert">
                {error}
              </p>
            )}
          </li>
        );
      })}
    </ul>
  );
}

/** The pixels a picture opened in the transcript is drawn in, at most: the pane's width on this screen. */
export function previewSide(): number {
  const pane = document.querySelector(".ruvek-chat-scroll")?.clientWidth ?? 0;
  const width = pane > 0 ? pane : window.innerWidth;
  return Math.max(64, Math.min(4096, Math.ceil(width * (window.devicePixelRatio || 1))));
}

function OpenedAttachment({ content }: { content: RuvekAttachmentContent }) {
  if (content.kind === "image" && content.data !== undefined) {
    const type = content.dataMediaType ?? content.mediaType;
    return <img className="ruvek-attachment-image" alt={content.name} src={`data:${type};base64,${content.data}`} />;
  }
  return <pre className="ruvek-attachment-text">{content.text ?? ""}</pre>;
}

export function MessageAttachments({ items }: { items: readonly RuvekAttachmentSummary[] }) {
  const [opened, setOpened] = useState<Record<string, RuvekAttachmentContent | string>>({});
  if (items.length === 0) return null;
  const toggle = async (id: string) => {
    if (opened[id] !== undefined) {
      setOpened(({ [id]: _, ...rest }) => rest);
      return;
    }
    try {
      const content = await readRuvekAttachment(id, previewSide());
      setOpened((now) => ({ ...now, [id]: content }));
    } catch (error) {
      setOpened((now) => ({ ...now, [id]: errorSentence(error) }));
    }
  };
  return (
    <ul className="ruvek-message-attachments">
      {items.map((a) => {
        const shown = opened[a.attachmentId];
        return (
          <li key={a.attachmentId} className="ruvek-message-attachment" data-attachment-id={a.attachmentId}>
            <button type="button" className="ruvek-attachment-open" onClick={() => void toggle(a.attachmentId)}>
              {shown === undefined ? "Open" : "Close"} {a.name}
            </button>{" "}
            <span className="ruvek-attachment-size">{sizeLabel(a.size)}</span>
            {typeof shown === "string" && <p className="ruvek-attachment-error">{shown}</p>}
            {shown !== undefined && typeof shown !== "string" && <OpenedAttachment content={shown} />}
          </li>
        );
      })}
    </ul>
  );
}
