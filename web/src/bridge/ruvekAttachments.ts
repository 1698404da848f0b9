// Files attached to a Ruvek message: a file the shell's dialog chose travels
// to the core as its path; a dropped or pasted file, or a picture the shell
// read from the clipboard, as its name and bytes, bounded here as the core
// bounds them. The core reads each once, for its chip (a removed chip stops
// its read), and sends that read while the file is unchanged. The core
// decides each file's kind and says what is wrong.
import { invoke } from "./talix";

/** The largest file any kind may be (an image's limit). */
export const ATTACHMENT_BYTE_LIMIT = 10 * 1024 * 1024;
/** Attachments one message may carry. */
export const MESSAGE_ATTACHMENT_LIMIT = 10;

export type RuvekAttachmentSource =
  | { readonly path: string }
  | { readonly name: string; readonly data: string }
  /** A paste the core read from the clipboard and keeps under `pasted`. */
  | { readonly name: string; readonly pasted: string };

export interface RuvekAttachmentCheck {
  readonly name: string;
  readonly kind: string | null;
  readonly mediaType: string | null;
  readonly size: number | null;
  readonly redactions: number;
  /** Why the file cannot go, as the core says it; null when it can. */
  readonly error: string | null;
  /**
   * How a text goes with the message: whole, or (too long for the model's
   * context) as the passages that answer the message; null when the core
   * does not say (a picture).
   */
  readonly delivery: AttachmentDelivery | null;
}

export type AttachmentDelivery = "whole" | "retrieved";

/** What a sent message keeps of each attachment (its metadata's "attachments"). */
export interface RuvekAttachmentSummary {
  readonly attachmentId: string;
  readonly name: string;
  readonly kind: string;
  readonly mediaType: string;
  readonly size: number;
  readonly redactions: number;
}

export interface RuvekAttachmentContent extends RuvekAttachmentSummary {
  readonly text?: string;
  /** base64, for an image: the picture, or its preview when it was larger than asked */
  readonly data?: string;
  /** The type of `data` when it is a preview (otherwise `mediaType`). */
  readonly dataMediaType?: string;
}

function text(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

function count(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function malformed(command: string): Error {
  return new Error(`The core answered ${command} with a value that is not what it promises.`);
}

export function readAttachmentCheck(value: unknown): RuvekAttachmentCheck {
  const o = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const name = text(o.name);
  if (name === null) throw malformed("inspect_ruvek_attachment");
  return {
    name,
    kind: text(o.kind),
    mediaType: text(o.mediaType),
    size: count(o.size),
    redactions: count(o.redactions) ?? 0,
    error: text(o.error),
    delivery: o.delivery === "whole" || o.delivery === "retrieved" ? o.delivery : null,
  };
}

/** The attachments a message's metadata lists; none when it lists none or they are not in shape. */
export function messageAttachments(metadata: unknown): RuvekAttachmentSummary[] {
  if (typeof metadata !== "object" || metadata === null) return [];
  const listed = (metadata as Record<string, unknown>).attachments;
  if (!Array.isArray(listed)) return [];
  const out: RuvekAttachmentSummary[] = [];
  for (const item of listed) {
    if (typeof item !== "object" || item === null) continue;
    const o = item as Record<string, unknown>;
    const attachmentId = text(o.attachmentId);
    const name = text(o.name);
    const kind = text(o.kind);
    if (attachmentId === null || name === null || kind === null) continue;
    out.push({ attachmentId, name, kind, mediaType: text(o.mediaType) ?? "", size: count(o.size) ?? 0, redactions: count(o.redactions) ?? 0 });
  }
  return out;
}

/**
 * Reads a file for its chip; `readId` names the read, so the chip's removal
 * can stop it. `conversationId` is the conversation it is attached in (null:
 * a new one), whose model decides whether it goes whole.
 */
export async function inspectRuvekAttachment(
  source: RuvekAttachmentSource,
  readId?: string,
  conversationId: string | null = null,
): Promise<RuvekAttachmentCheck> {
  const input: Record<string, unknown> = { ...source };
  if (readId !== undefined) input.readId = readId;
  if (conversationId !== null) input.conversationId = conversationId;
  return readAttachmentCheck(await invoke("inspect_ruvek_attachment", { input }));
}

/** Stops the chip's read (the chip was removed); nothing when it is over. */
export async function cancelRuvekAttachmentRead(readId: string): Promise<void> {
  await invoke("cancel_ruvek_attachment_read", { readId });
}

/** Characters (code points) a message holds. */
export const MESSAGE_CHARACTER_LIMIT = 100_000;

/** Whether pasted text holds more than a message may, counted without copying it. */
export function passesMessageLimit(text: string): boolean {
  // A code point is one or two UTF-16 units.
  if (text.length <= MESSAGE_CHARACTER_LIMIT) return false;
  if (text.length > 2 * MESSAGE_CHARACTER_LIMIT) return true;
  let count = 0;
  for (let at = 0; at < text.length; at++) {
    const unit = text.charCodeAt(at);
    if (unit >= 0xd800 && unit <= 0xdbff && at + 1 < text.length) {
      const next = text.charCodeAt(at + 1);
      if (next >= 0xdc00 && next <= 0xdfff) at++;
    }
    if (++count > MESSAGE_CHARACTER_LIMIT) return true;
  }
  return false;
}

/** What a text paste became: text for the composer, or a text file's chip (a source to send when it may go). */
export type ClipboardPaste =
  | { readonly kind: "text"; readonly text: string }
  | { readonly kind: "file"; readonly source: RuvekAttachmentSource | null; readonly check: RuvekAttachmentCheck };

/**
 * The clipboard's text, read by the core, not by the page: the web view's
 * own read of a long paste holds the page's thread for as long as it takes
 * (some 126 ms for 16 MiB). Text that fits a message comes back for the
 * composer; more stays in the core as a text file, and only its chip
 * crosses the bridge.
 */
export async function pasteFromClipboard(conversationId: string | null = null): Promise<ClipboardPaste> {
  const input: Record<string, unknown> = { name: "pasted.txt", clipboard: true };
  // As for any chip, the conversation's own model decides whether it goes whole.
  if (conversationId !== null) input.conversationId = conversationId;
  const value = await invoke("inspect_ruvek_attachment", { input });
  const o = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const pastedText = text(o.text);
  if (pastedText !== null) return { kind: "text", text: pastedText };
  const check = readAttachmentCheck(value);
  const pasted = text(o.pasted);
  return { kind: "file", source: pasted === null ? null : { name: check.name, pasted }, check };
}

/**
 * A sent attachment opened again; a picture larger than `maxSide` pixels
 * comes as a preview that fits, made by the core.
 */
export async function readRuvekAttachment(attachmentId: string, maxSide?: number): Promise<RuvekAttachmentContent> {
  const value = await invoke("read_ruvek_attachment", maxSide === undefined ? { attachmentId } : { attachmentId, maxSide });
  const o = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const [summary] = messageAttachments({ attachments: [o] });
  if (summary === undefined) throw malformed("read_ruvek_attachment");
  return { ...summary, text: text(o.text) ?? undefined, data: text(o.data) ?? undefined, dataMediaType: text(o.dataMediaType) ?? undefined };
}

/** The file the shell's dialog chose; null when the user closed it. */
export async function chooseAttachmentFile(): Promise<string | null> {
  const chosen = await invoke("shell:dialog.open", { title: "Attach a file" });
  if (chosen === null || chosen === undefined) return null;
  if (typeof chosen !== "string") throw malformed("shell:dialog.open");
  return chosen;
}

/** The file's bytes in base64, encoded by the browser off the page's thread, so a large file never stalls a frame. */
function base64Of(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = typeof reader.result === "string" ? reader.result : "";
      resolve(url.slice(url.indexOf(",") + 1));
    };
    reader.onerror = () => reject(new Error("The file could not be read; attach it again."));
    reader.readAsDataURL(file);
  });
}

export const TOO_LARGE_TO_ATTACH = "The file is larger than the 10 MiB any attachment may be";

/** The name a pasted picture gets, which has none of its own ("image/png" → "Pasted image.png"). */
export function pastedName(mediaType: string): string {
  const subtype = /^image\/([a-z0-9.+-]+)$/i.exec(mediaType)?.[1]?.toLowerCase();
  const extension = subtype === undefined ? null : subtype === "jpeg" ? "jpg" : subtype.replace(/^x-|\+.*$/g, "");
  return extension === null || extension === "" ? "Pasted file" : `Pasted image.${extension}`;
}

/**
 * The files a paste carries. A file copied in a file manager arrives in
 * `files`; a picture copied from a page or a screenshot tool arrives only as
 * an item of kind "file", with no path and, mostly, no name: it gets one
 * from its type.
 */
export function pastedFiles(data: Pick<DataTransfer, "files" | "items">): File[] {
  if (data.files.length > 0) return Array.from(data.files);
  const out: File[] = [];
  // A paste event made by a script may carry no item list at all.
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind !== "file") continue;
    const file = item.getAsFile();
    if (file === null) continue;
    out.push(file.name === "" ? new File([file], pastedName(file.type || item.type), { type: file.type || item.type }) : file);
  }
  return out;
}

/** The picture on the desktop's clipboard, read by the shell; null when it holds none. */
export async function clipboardPicture(): Promise<{ readonly name: string; readonly data: string } | string | null> {
  const read = await invoke("shell:clipboard.read_image");
  if (read === null || read === undefined) return null;
  const o = (typeof read === "object" ? read : {}) as Record<string, unknown>;
  const name = text(o.name);
  const data = text(o.data);
  if (name === null || data === null) throw malformed("shell:clipboard.read_image");
  if ((data.length / 4) * 3 > ATTACHMENT_BYTE_LIMIT) return TOO_LARGE_TO_ATTACH;
  return { name, data };
}

/** A dropped or pasted file as the core takes it; a file over the limit is refused here, unread. */
export async function droppedSource(file: File): Promise<RuvekAttachmentSource | string> {
  if (file.size > ATTACHMENT_BYTE_LIMIT) return TOO_LARGE_TO_ATTACH;
  return { name: file.name === "" ? "pasted" : file.name, data: await base64Of(file) };
}

/** "12 bytes", "3.4 KiB", "2.0 MiB" */
export function sizeLabel(size: number | null): string {
  if (size === null) return "";
  if (size < 1024) return `${size} bytes`;
  if (size < 1024 * 1024) return `${(size / 1024).toFixed(1)} KiB`;
  return `${(size / (1024 * 1024)).toFixed(1)} MiB`;
}
