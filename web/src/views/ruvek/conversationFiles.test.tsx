// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { exportFileName } from "../../bridge/ruvek";
import { bridgeAnswering, button, callsOf, click, deferred, element, emitEvent, renderArea, text, unmount } from "../../testing/dom";
import { conversation, message, snapshot, summary } from "../../testing/ruvek";
import { nextZoom, zoomKey } from "../../window/zoom";
import { forgetOpenConversation } from "./RuvekChat";

afterEach(() => {
  unmount();
  forgetOpenConversation();
});

function filesBridge(extra: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {}) {
  let conversations = [summary({ conversationId: "conv-1", title: "Trip: Porto/Lisbon" })];
  return bridgeAnswering({
    read_ruvek_runtime_snapshot: async () => snapshot({ conversations }),
    read_ruvek_conversation: async ({ conversationId }) => {
      const found = conversations.find((c) => c.conversationId === conversationId)!;
      return conversation({ summary: found, messages: [message({ messageId: `${String(conversationId)}-m1`, content: "hi" })] });
    },
    import_ruvek_conversation: async () => {
      const added = summary({ conversationId: "conv-2", title: "Imported trip" });
      conversations = [added, ...conversations];
      return added;
    },
    ...extra,
  });
}

describe("exporting a conversation", () => {
  it("asks for the file in the save dialog, shows the progress and says when it is done", async () => {
    const written = deferred<unknown>();
    const invoke = filesBridge({
      "shell:dialog.save": async () => "/home/me/Trip.json",
      export_ruvek_conversation: () => written.promise,
    });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip: Porto/Lisbon"));
    await click(element(container, "#ruvek-title-export"));
    await click(element(container, "#ruvek-export-json"));
    expect(callsOf(invoke, "shell:dialog.save")).toEqual([
      {
        title: "Export conversation as JSON",
        defaultName: "Trip Porto Lisbon.json",
        filters: [{ name: "Conversation export (JSON)", extensions: ["json"] }],
      },
    ]);
    expect(callsOf(invoke, "export_ruvek_conversation")).toEqual([
      { input: { conversationId: "conv-1", format: "json", path: "/home/me/Trip.json", leaveOutCredentials: true } },
    ]);
    await emitEvent("ruvek://export-progress", { conversationId: "conv-1", written: 256, total: 1000 });
    const bar = element<HTMLProgressElement>(container, "#ruvek-export-progress");
    expect(bar.max).toBe(1000);
    expect(bar.value).toBe(256);
    // Another conversation's export moves nothing here.
    await emitEvent("ruvek://export-progress", { conversationId: "conv-9", written: 900, total: 1000 });
    expect(element<HTMLProgressElement>(container, "#ruvek-export-progress").value).toBe(256);
    await act(async () => {
      written.resolve({
        conversationId: "conv-1",
        path: "/home/me/Trip.json",
        format: "json",
        messages: 1000,
        bytes: 9,
        credentialsLeftOut: true,
        credentialsReplaced: 2,
      });
    });
    expect(container.querySelector("#ruvek-export-progress")).toBeNull();
    expect(text(container, "#ruvek-export-done")).toBe("Exported. 2 credentials were replaced by [redacted].");
  });

  it("leaves credentials out unless the box is cleared, and says what it did", async () => {
    const invoke = filesBridge({
      "shell:dialog.save": async () => "/home/me/Trip.md",
      export_ruvek_conversation: async (args) => {
        const input = (args as { input: { leaveOutCredentials: boolean } }).input;
        return {
          conversationId: "conv-1",
          path: "/home/me/Trip.md",
          format: "markdown",
          messages: 3,
          bytes: 9,
          credentialsLeftOut: input.leaveOutCredentials,
          credentialsReplaced: 0,
        };
      },
    });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip: Porto/Lisbon"));
    await click(element(container, "#ruvek-title-export"));
    expect(element<HTMLInputElement>(container, "#ruvek-export-leave-out").checked).toBe(true);
    await click(element(container, "#ruvek-export-markdown"));
    expect(text(container, "#ruvek-export-done")).toBe("Exported. No credentials were found to leave out.");
    await click(element(container, "#ruvek-title-export"));
    await click(element(container, "#ruvek-export-leave-out"));
    await click(element(container, "#ruvek-export-markdown"));
    expect(callsOf(invoke, "export_ruvek_conversation").map((c) => (c as { input: { leaveOutCredentials: boolean } }).input.leaveOutCredentials)).toEqual([true, false]);
    expect(text(container, "#ruvek-export-done")).toBe("Exported, with credentials as typed.");
  });

  it("writes nothing when the dialog is cancelled, and shows the core's sentence when the export fails", async () => {
    let answer: string | null = null;
    const invoke = filesBridge({
      "shell:dialog.save": async () => answer,
      export_ruvek_conversation: () => Promise.reject("Could not write /ro/x.md: Permission denied"),
    });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip: Porto/Lisbon"));
    await click(element(container, "#ruvek-title-export"));
    await click(element(container, "#ruvek-export-markdown"));
    expect(callsOf(invoke, "export_ruvek_conversation")).toEqual([]);
    answer = "/ro/x.md";
    await click(element(container, "#ruvek-title-export"));
    await click(element(container, "#ruvek-export-markdown"));
    expect(callsOf(invoke, "export_ruvek_conversation")).toEqual([
      { input: { conversationId: "conv-1", format: "markdown", path: "/ro/x.md", leaveOutCredentials: true } },
    ]);
    expect(text(container, "#ruvek-export-error")).toBe("Could not write /ro/x.md: Permission denied");
  });
});

describe("importing a conversation", () => {
  it("opens the imported conversation, and says why a file was refused", async () => {
    let refuse = false;
    const invoke = filesBridge({
      "shell:dialog.open": async () => "/home/me/Trip.json",
      import_ruvek_conversation: async () => {
        if (refuse) throw "This conversation file is incomplete or damaged, so nothing was imported";
        return summary({ conversationId: "conv-2", title: "Imported trip" });
      },
    });
    const container = await renderArea("Ruvek");
    await click(element(container, "#ruvek-import"));
    expect(callsOf(invoke, "import_ruvek_conversation")).toEqual([
      { input: { path: "/home/me/Trip.json", importId: expect.any(String) } },
    ]);
    expect(callsOf(invoke, "read_ruvek_conversation").at(-1)).toMatchObject({ conversationId: "conv-2" });
    refuse = true;
    await click(element(container, "#ruvek-import"));
    expect(text(container, "#ruvek-import-error")).toBe(
      "This conversation file is incomplete or damaged, so nothing was imported",
    );
  });
});

describe("a long import", () => {
  it("shows the messages written, and Stop ends it with nothing kept", async () => {
    const written = deferred<unknown>();
    const invoke = filesBridge({
      "shell:dialog.open": async () => "/home/me/Long.json",
      import_ruvek_conversation: () => written.promise,
      cancel_ruvek_conversation_import: async () => {
        written.reject("Import stopped. Nothing was kept.");
        return null;
      },
    });
    const container = await renderArea("Ruvek");
    await click(element(container, "#ruvek-import"));
    const [call] = callsOf(invoke, "import_ruvek_conversation") as [{ input: { importId: string } }];
    const importId = call.input.importId;
    expect(importId).not.toBe("");
    // Until the core has counted the file the bar runs without a measure.
    expect(element<HTMLProgressElement>(container, "#ruvek-import-progress").hasAttribute("value")).toBe(false);
    await emitEvent("ruvek://import-progress", { importId, written: 120, total: 600 });
    let bar = element<HTMLProgressElement>(container, "#ruvek-import-progress");
    expect([bar.value, bar.max]).toEqual([120, 600]);
    // Another import's events move nothing here.
    await emitEvent("ruvek://import-progress", { importId: "import-other", written: 590, total: 600 });
    bar = element<HTMLProgressElement>(container, "#ruvek-import-progress");
    expect(bar.value).toBe(120);
    await click(element(container, "#ruvek-import-stop"));
    expect(callsOf(invoke, "cancel_ruvek_conversation_import")).toEqual([{ importId }]);
    expect(container.querySelector("#ruvek-import-progress")).toBeNull();
    expect(container.querySelector("#ruvek-import-stop")).toBeNull();
    expect(text(container, "#ruvek-import-done")).toBe("Import stopped. Nothing was kept.");
    expect(container.querySelector("#ruvek-import-error")).toBeNull();
    // Nothing was opened: the conversation shown is still none of the import.
    expect(callsOf(invoke, "read_ruvek_conversation").some((c) => (c as { conversationId: string }).conversationId === "conv-2")).toBe(false);
  });

  it("opens the conversation when it ends before Stop is pressed", async () => {
    const written = deferred<unknown>();
    const invoke = filesBridge({
      "shell:dialog.open": async () => "/home/me/Long.json",
      import_ruvek_conversation: () => written.promise,
    });
    const container = await renderArea("Ruvek");
    await click(element(container, "#ruvek-import"));
    const [call] = callsOf(invoke, "import_ruvek_conversation") as [{ input: { importId: string } }];
    await emitEvent("ruvek://import-progress", { importId: call.input.importId, written: 600, total: 600 });
    await act(async () => {
      written.resolve(summary({ conversationId: "conv-2", title: "Imported trip" }));
    });
    expect(container.querySelector("#ruvek-import-progress")).toBeNull();
    expect(text(container, "#ruvek-import-done")).toBe("Imported.");
    expect(callsOf(invoke, "read_ruvek_conversation").at(-1)).toMatchObject({ conversationId: "conv-2" });
    expect(callsOf(invoke, "cancel_ruvek_conversation_import")).toEqual([]);
  });
});

describe("the file name a save dialog proposes", () => {
  it.each([
    ["Trip: Porto/Lisbon", "markdown", "Trip Porto Lisbon.md"],
    ["../../etc/passwd", "json", ".. .. etc passwd.json"],
    ["..", "json", "Conversation.json"],
    ["   ", "markdown", "Conversation.md"],
    ["a\u0000b\nc", "json", "a b c.json"],
  ] as const)("%j as %s is %j", (title, format, name) => {
    expect(exportFileName(title, format)).toBe(name);
  });
});

describe("the zoom keys", () => {
  const key = (k: string, more: Partial<{ ctrlKey: boolean; altKey: boolean; metaKey: boolean; isComposing: boolean }> = {}) => ({
    key: k,
    ctrlKey: true,
    altKey: false,
    metaKey: false,
    isComposing: false,
    ...more,
  });
  it.each([
    [key("+"), "in"],
    [key("="), "in"],
    [key("-"), "out"],
    [key("0"), "reset"],
    [key("0", { ctrlKey: false }), null],
    [key("+", { altKey: true }), null],
    [key("=", { isComposing: true }), null],
    [key("n"), null],
  ] as const)("%j zooms %s", (press, action) => {
    expect(zoomKey(press)).toBe(action);
  });
  it.each([
    [1, "in", 1.1],
    [1, "out", 0.9],
    [3, "in", 3],
    [0.5, "out", 0.5],
    [1.3, "out", 1.25],
    [1.3, "in", 1.5],
    [2.5, "reset", 1],
  ] as const)("from %d, %s goes to %d", (from, action, to) => {
    expect(nextZoom(from, action)).toBe(to);
  });

  it("asks the shell for the next step on Ctrl+plus and keeps pressing in order", async () => {
    let level = 1;
    const invoke = filesBridge({
      "shell:window.zoom": async () => level,
      "shell:window.set_zoom": async ({ level: next }) => (level = next as number),
    });
    await renderArea("Ruvek");
    for (const k of ["+", "+", "-", "0"]) {
      await act(async () => {
        window.dispatchEvent(new KeyboardEvent("keydown", { key: k, ctrlKey: true, bubbles: true, cancelable: true }));
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
    }
    expect(callsOf(invoke, "shell:window.set_zoom")).toEqual([{ level: 1.1 }, { level: 1.25 }, { level: 1.1 }, { level: 1 }]);
  });
});
