// @vitest-environment jsdom
// The composer's attachments over the bridge: a file chosen in the shell's
// dialog becomes a chip with its name and size and goes with the turn as its
// path; a chip the core refused holds the send back until it is removed; a
// send the core refuses (a file gone since) puts the reason on the chip; a
// sent file opens again from its message; a file goes alone; a chip removed
// while it reads stops its read; a text paste is the core's to read (text
// at the caret, or a text file's chip past a message); a pasted picture
// without a name gets one.
import { act } from "react";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, deferred, element, renderArea, settle, text, texts, type, unmount, type Answer } from "../../testing/dom";
import { conversation, message, outcome, providerModel, snapshot, summary } from "../../testing/ruvek";
import { forgetOpenConversation } from "./RuvekChat";
import { messageAttachments, passesMessageLimit, pastedName, sizeLabel } from "../../bridge/ruvekAttachments";

afterEach(() => {
  unmount();
  forgetOpenConversation();
});

const PATH = "/home/me/Documents/plan.md";

function chat(answers: Record<string, Answer>) {
  return bridgeAnswering({
    read_ruvek_runtime_snapshot: async () => snapshot(),
    list_ruvek_models: async () => [providerModel("gpt-test", "GPT Test")],
    create_ruvek_conversation: async () => summary(),
    read_ruvek_conversation: async () => conversation(),
    "shell:dialog.open": async () => PATH,
    ...answers,
  });
}

const chip = (over: object = {}) => ({ name: "plan.md", kind: "text", mediaType: "text/markdown", size: 2048, redactions: 0, error: null, ...over });

describe("Ruvek attachments", () => {
  it("attaches a chosen file as a chip and sends it with the turn by its path", async () => {
    const invoke = chat({
      inspect_ruvek_attachment: async () => chip(),
      execute_ruvek_turn: async () => outcome(),
    });
    const container = await renderArea("Ruvek");
    await click(button(container, "Attach file"));
    expect(callsOf(invoke, "shell:dialog.open")).toEqual([{ title: "Attach a file" }]);
    // Named by its chip, so removing the chip can stop the read.
    expect(callsOf(invoke, "inspect_ruvek_attachment")).toEqual([{ input: { path: PATH, readId: expect.stringMatching(/^ruvek-turn-/) } }]);
    expect(texts(container, ".ruvek-attachment-name")).toEqual(["plan.md"]);
    expect(text(container, ".ruvek-attachment-chip .ruvek-attachment-size")).toBe("2.0 KiB");
    await type(element(container, "#ruvek-composer"), "Summarise this");
    await click(button(container, "Send"));
    const [call] = callsOf(invoke, "execute_ruvek_turn");
    expect((call!.input as Record<string, unknown>).attachments).toEqual([{ path: PATH }]);
    expect(container.querySelector(".ruvek-attachment-chip")).toBeNull();
  });

  it("holds the send back while a chip is refused, and sends once it is removed", async () => {
    const refusal = "This model does not read images; choose another model or remove the image";
    const invoke = chat({
      inspect_ruvek_attachment: async () => chip({ name: "photo.png", kind: "image", error: refusal }),
      execute_ruvek_turn: async () => outcome(),
    });
    const container = await renderArea("Ruvek");
    await click(button(container, "Attach file"));
    expect(text(container, ".ruvek-attachment-error")).toBe(refusal);
    await type(element(container, "#ruvek-composer"), "What is this?");
    await click(button(container, "Send"));
    expect(callsOf(invoke, "execute_ruvek_turn")).toEqual([]);
    await click(button(container, "Remove photo.png"));
    await click(button(container, "Send"));
    const [call] = callsOf(invoke, "execute_ruvek_turn");
    expect((call!.input as Record<string, unknown>).attachments).toBeUndefined();
  });

  it("asks how a chip's file goes of the conversation it will be sent in, again when that changes", async () => {
    const invoke = chat({ inspect_ruvek_attachment: async () => chip() });
    const container = await renderArea("Ruvek");
    await click(button(container, "Attach file"));
    await click(button(container, "Trip plans"));
    const asked = callsOf(invoke, "inspect_ruvek_attachment").map((c) => (c.input as Record<string, unknown>).conversationId);
    // A new conversation's (none named), then the one opened.
    expect(asked).toEqual([undefined, "conv-1"]);
  });

  it("puts the reason a send was refused on the chip of the file", async () => {
    let gone = false;
    const invoke = chat({
      inspect_ruvek_attachment: async () => (gone ? chip({ error: "The file is no longer there" }) : chip()),
      execute_ruvek_turn: async () => {
        gone = true;
        throw new Error("plan.md: The file is no longer there");
      },
    });
    const container = await renderArea("Ruvek");
    await click(button(container, "Attach file"));
    await type(element(container, "#ruvek-composer"), "Summarise this");
    await click(button(container, "Send"));
    expect(callsOf(invoke, "inspect_ruvek_attachment").length).toBe(2);
    expect(text(container, ".ruvek-attachment-error")).toBe("The file is no longer there");
    // The words stay in the composer, nothing half sent.
    expect(element<HTMLTextAreaElement>(container, "#ruvek-composer").value).toBe("Summarise this");
  });

  it("sends a file alone as its message, the new conversation named after it", async () => {
    const invoke = chat({ inspect_ruvek_attachment: async () => chip(), execute_ruvek_turn: async () => outcome() });
    const container = await renderArea("Ruvek");
    await click(button(container, "Attach file"));
    await click(button(container, "Send"));
    const [call] = callsOf(invoke, "execute_ruvek_turn");
    expect(call!.input).toMatchObject({ content: "", title: "plan.md", attachments: [{ path: PATH }] });
  });

  it("stops the read of a chip removed while it reads", async () => {
    const reading = deferred<unknown>();
    const invoke = chat({ inspect_ruvek_attachment: () => reading.promise, cancel_ruvek_attachment_read: async () => null });
    const container = await renderArea("Ruvek");
    await click(button(container, "Attach file"));
    expect(texts(container, ".ruvek-attachment-name")).toEqual(["Reading…"]);
    await click(button(container, "Remove attachment"));
    const [inspected] = callsOf(invoke, "inspect_ruvek_attachment");
    const readId = (inspected!.input as { readId: string }).readId;
    expect(callsOf(invoke, "cancel_ruvek_attachment_read")).toEqual([{ readId }]);
    expect(container.querySelector(".ruvek-attachment-chip")).toBeNull();
    // Its late answer brings nothing back.
    reading.resolve(chip());
    await settle();
    expect(container.querySelector(".ruvek-attachment-chip")).toBeNull();
  });

  // Regression: a paste of a few MiB froze the window in the message box, and
  // Send then refused it; then the page still read the paste itself, which
  // held it for over 100 ms at 16 MiB. The core reads the clipboard: text
  // that fits a message goes in at the caret, more comes back as a chip.
  it.each([
    ["text that fits a message", { name: "pasted.txt", text: "and " }, "Before and after", [] as string[]],
    ["more than a message holds", chip({ name: "pasted.txt", size: 409_600, pasted: "paste-key-1" }), "Before after", ["pasted.txt"]],
    ["more than a file may be", { name: "pasted.txt", error: "The file is larger than the 10 MiB any attachment may be" }, "Before after", ["pasted.txt"]],
  ])("leaves the paste of %s to the core", async (_label, answer, composed, chips) => {
    const invoke = chat({ inspect_ruvek_attachment: async () => answer, execute_ruvek_turn: async () => outcome() });
    const container = await renderArea("Ruvek");
    const composer = element<HTMLTextAreaElement>(container, "#ruvek-composer");
    await type(composer, "Before after");
    composer.setSelectionRange(7, 7);
    const event = new Event("paste", { bubbles: true, cancelable: true });
    const taken = () => {
      throw new Error("the page took the paste's text");
    };
    Object.defineProperty(event, "clipboardData", { value: { files: [], items: [], types: [], getData: taken } });
    await act(async () => composer.dispatchEvent(event));
    await settle();
    expect(event.defaultPrevented).toBe(true);
    expect(callsOf(invoke, "inspect_ruvek_attachment")).toEqual([{ input: { name: "pasted.txt", clipboard: true } }]);
    expect(composer.value).toBe(composed);
    expect(texts(container, ".ruvek-attachment-name")).toEqual(chips);
    if (!("pasted" in answer)) return;
    // Sent by the key the core keeps it under: its text never crosses the bridge.
    await click(button(container, "Send"));
    const [call] = callsOf(invoke, "execute_ruvek_turn");
    expect((call!.input as Record<string, unknown>).attachments).toEqual([{ name: "pasted.txt", pasted: "paste-key-1" }]);
  });

  it("opens a sent attachment again from its message", async () => {
    const attachments = [{ attachmentId: "ruvek.attachment.1", name: "plan.md", kind: "text", mediaType: "text/markdown", size: 12, redactions: 0 }];
    const invoke = chat({
      read_ruvek_runtime_snapshot: async () => snapshot({ conversations: [summary({ title: "Trip plans" })] }),
      read_ruvek_conversation: async () => conversation({ messages: [message({ metadata: { source: "ruvek.native", attachments } })] }),
      read_ruvek_attachment: async () => ({ ...attachments[0], text: "# step one" }),
    });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    await click(button(container, "Open plan.md"));
    expect(callsOf(invoke, "read_ruvek_attachment")).toEqual([{ attachmentId: "ruvek.attachment.1", maxSide: expect.any(Number) }]);
    expect(text(container, ".ruvek-attachment-text")).toBe("# step one");
  });

  it("opens a sent picture as the preview the core scaled to the pane", async () => {
    const attachments = [{ attachmentId: "ruvek.attachment.2", name: "map.png", kind: "image", mediaType: "image/webp", size: 255_000, redactions: 0 }];
    const invoke = chat({
      read_ruvek_runtime_snapshot: async () => snapshot({ conversations: [summary({ title: "Trip plans" })] }),
      read_ruvek_conversation: async () => conversation({ messages: [message({ metadata: { source: "ruvek.native", attachments } })] }),
      read_ruvek_attachment: async () => ({ ...attachments[0], width: 16384, height: 16384, data: "iVBORw0KGgo=", dataMediaType: "image/png", dataWidth: 700, dataHeight: 700 }),
    });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    await click(button(container, "Open map.png"));
    const [asked] = callsOf(invoke, "read_ruvek_attachment");
    // No more pixels than the pane draws, bounded.
    expect(asked!.maxSide).toBeGreaterThanOrEqual(64);
    expect(asked!.maxSide).toBeLessThanOrEqual(4096);
    expect(element<HTMLImageElement>(container, ".ruvek-attachment-image").getAttribute("src")).toBe("data:image/png;base64,iVBORw0KGgo=");
  });
});

describe("attachment helpers", () => {
  it.each([
    ["100,000 letters", "a".repeat(100_000), false],
    ["100,001 letters", "a".repeat(100_001), true],
    // Each of these is two UTF-16 units, one character.
    ["100,000 faces", "\u{1F600}".repeat(100_000), false],
    ["100,000 faces and a letter", "\u{1F600}".repeat(100_000) + "a", true],
  ])("counts %s as beyond a message: %s", (_label, pasted, beyond) => {
    expect(passesMessageLimit(pasted)).toBe(beyond);
  });

  it.each([
    [0, "0 bytes"],
    [1023, "1023 bytes"],
    [1536, "1.5 KiB"],
    [10 * 1024 * 1024, "10.0 MiB"],
  ])("labels %i bytes as %s", (size, label) => {
    expect(sizeLabel(size)).toBe(label);
  });

  it("reads only well-formed attachment entries from a message's metadata", () => {
    const good = { attachmentId: "a", name: "n.txt", kind: "text", mediaType: "text/plain", size: 3, redactions: 0 };
    expect(messageAttachments({ attachments: [good, { name: "no id" }, 7, null] })).toEqual([good]);
    expect(messageAttachments(null)).toEqual([]);
    expect(messageAttachments({ attachments: "nope" })).toEqual([]);
  });
});

// Regression: a picture pasted from the clipboard (a screenshot, an image
// copied from a page) did nothing: it comes as an item of kind "file" with
// no name and no path, never in the paste's file list.
describe("a paste into the composer", () => {
  const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const item = (kind: string, mediaType: string, file: File | null) => ({ kind, type: mediaType, getAsFile: () => file });
  // jsdom's Blob has no arrayBuffer(); its FileReader reads the same bytes.
  const own = Object.getOwnPropertyDescriptor(Blob.prototype, "arrayBuffer");
  beforeAll(() => {
    Object.defineProperty(Blob.prototype, "arrayBuffer", {
      configurable: true,
      value(this: Blob) {
        return new Promise<ArrayBuffer>((resolve, reject) => {
          const reader = new FileReader();
          reader.onload = () => resolve(reader.result as ArrayBuffer);
          reader.onerror = () => reject(reader.error);
          reader.readAsArrayBuffer(this);
        });
      },
    });
  });
  afterAll(() => {
    if (own === undefined) delete (Blob.prototype as { arrayBuffer?: unknown }).arrayBuffer;
    else Object.defineProperty(Blob.prototype, "arrayBuffer", own);
  });
  async function paste(target: Element, items: ReturnType<typeof item>[], files: File[] = []): Promise<boolean> {
    const event = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(event, "clipboardData", { value: { files, items, types: items.map((i) => i.type), getData: () => "" } });
    await act(async () => {
      target.dispatchEvent(event);
    });
    // The bytes are read before the core is asked.
    for (let i = 0; i < 50 && target.ownerDocument.querySelector(".ruvek-attachment-chip") === null && event.defaultPrevented; i++)
      await act(async () => {
        await new Promise((resolve) => setTimeout(resolve, 10));
      });
    await settle();
    return event.defaultPrevented;
  }

  it.each([
    ["a nameless picture", [item("file", "image/png", new File([PNG], "", { type: "image/png" }))], [], "Pasted image.png"],
    ["a picture with its name", [item("file", "image/png", new File([PNG], "shot.png", { type: "image/png" }))], [], "shot.png"],
    ["a copied file", [], [new File([PNG], "photo.png", { type: "image/png" })], "photo.png"],
  ])("attaches %s as a chip, sent as its bytes", async (_name, items, files, name) => {
    const invoke = chat({ inspect_ruvek_attachment: async (args) => chip({ name: (args.input as { name: string }).name, kind: "image" }) });
    const container = await renderArea("Ruvek");
    expect(await paste(element(container, "#ruvek-composer"), items, files)).toBe(true);
    expect(callsOf(invoke, "inspect_ruvek_attachment")).toEqual([{ input: { name, data: btoa(String.fromCharCode(...PNG)), readId: expect.stringMatching(/^ruvek-turn-/) } }]);
    expect(texts(container, ".ruvek-attachment-name")).toEqual([name]);
  });

  // The web view hands a copied picture to the page as an empty paste: when
  // the core finds no text on the clipboard, the shell reads its picture.
  it.each([
    ["a picture", { name: "Pasted image.png", data: "iVBORw0KGgo=" }, ["Pasted image.png"], 1],
    ["nothing", null, [], 0],
  ])("an empty paste asks the shell for the clipboard's picture and attaches %s", async (_name, read, chips, inspected) => {
    const invoke = chat({
      "shell:clipboard.read_image": async () => read,
      inspect_ruvek_attachment: async (args) => {
        const input = args.input as { name: string; clipboard?: boolean };
        return input.clipboard === true ? { name: input.name, text: "" } : chip({ name: input.name, kind: "image" });
      },
    });
    const container = await renderArea("Ruvek");
    await paste(element(container, "#ruvek-composer"), []);
    expect(callsOf(invoke, "shell:clipboard.read_image")).toHaveLength(1);
    const pictures = callsOf(invoke, "inspect_ruvek_attachment").filter((c) => !("clipboard" in (c.input as object)));
    expect(pictures).toHaveLength(inspected);
    if (read !== null) expect(pictures[0]).toEqual({ input: { ...read, readId: expect.stringMatching(/^ruvek-turn-/) } });
    expect(texts(container, ".ruvek-attachment-name")).toEqual(chips);
  });

  it("names a picture by its type", () => {
    const names: Array<[string, string]> = [
      ["image/png", "Pasted image.png"],
      ["image/jpeg", "Pasted image.jpg"],
      ["image/svg+xml", "Pasted image.svg"],
      ["image/x-icon", "Pasted image.icon"],
      ["application/octet-stream", "Pasted file"],
      ["", "Pasted file"],
    ];
    for (const [mediaType, name] of names) expect(pastedName(mediaType), mediaType).toBe(name);
  });
});
