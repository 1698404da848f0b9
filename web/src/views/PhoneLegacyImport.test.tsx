// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { coreSentence, button, callsOf, click, element, renderArea, settle, text, type, unmount } from "../testing/dom";
import { phoneLinkBridge, READINESS, summary } from "../testing/phoneLink";
import { LEGACY_IMPORT_LIMIT_BYTES } from "./PhoneLegacyImport";

afterEach(unmount);

const DENIED = "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations";

function field(container: HTMLElement): HTMLTextAreaElement {
  return element<HTMLTextAreaElement>(container, "#phone-legacy-text");
}

async function chooseFile(container: HTMLElement, file: File) {
  const input = element<HTMLInputElement>(container, "#phone-legacy-file");
  Object.defineProperty(input, "files", { value: [file], configurable: true });
  await act(async () => {
    input.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await settle();
}

describe("earlier-format import", () => {
  it("refuses what is not one JSON object, or what the core refuses, keeping the text as typed", async () => {
    const invoke = phoneLinkBridge({
      import_ondova_sync_payload: async () => {
        throw new Error(DENIED);
      },
    });
    const container = await renderArea("Phone link");
    const cases = [
      { typed: "", error: "Paste the payload or choose its file first." },
      { typed: "{\"agents\": [", error: /^This is not valid JSON: / },
      { typed: "[1, 2]", error: "The payload must be one JSON object, as Ondova exported it." },
      { typed: "null", error: "The payload must be one JSON object, as Ondova exported it." },
      { typed: "{\"syncMode\": \"legacy\"}", error: DENIED },
    ];
    for (const c of cases) {
      await type(field(container), c.typed);
      await click(button(container, "Import"));
      // A signed-out refusal is the area's one notice rather than a line of its own.
      const shown = coreSentence(container, c.error === DENIED ? "#phone-account-notice" : "#phone-legacy-error");
      if (typeof c.error === "string") expect(shown, c.typed).toBe(c.error);
      else expect(shown, c.typed).toMatch(c.error);
      expect(field(container).value, c.typed).toBe(c.typed);
    }
    expect(callsOf(invoke, "import_ondova_sync_payload")).toEqual([{ payload: { syncMode: "legacy" } }]);
  });

  it("imports a chosen file and shows what came in, with the sync counts updated", async () => {
    const payload = { agents: [{ id: "agent.ada", name: "Ada" }], conversationCount: 6 };
    const invoke = phoneLinkBridge({
      import_ondova_sync_payload: async () => ({
        state: {},
        summary: summary({ conversations: 6, agents: [{ id: "agent.ada", name: "Ada" }] }),
        redactionPolicy: READINESS.redactionPolicy,
      }),
    });
    const container = await renderArea("Phone link");
    await chooseFile(container, new File([JSON.stringify(payload)], "ondova-sync.json", { type: "application/json" }));
    expect(field(container).value).toBe(JSON.stringify(payload));
    await click(button(container, "Import"));
    expect(callsOf(invoke, "import_ondova_sync_payload")).toEqual([{ payload }]);
    expect(text(container, "#phone-legacy-result")).toBe(
      `Imported: 1 agents, 6 conversations, 12 memory events. ${READINESS.redactionPolicy}`,
    );
    expect(text(container, "#phone-sync-conversations")).toBe("6");
    expect(text(container, ".phone-member-name")).toBe("Ada");
  });

  it("refuses a file over the size limit without reading it", async () => {
    const invoke = phoneLinkBridge();
    const container = await renderArea("Phone link");
    await type(field(container), "{\"kept\": true}");
    const big = new File(["{}"], "huge.json");
    Object.defineProperty(big, "size", { value: LEGACY_IMPORT_LIMIT_BYTES + 1 });
    await chooseFile(container, big);
    expect(coreSentence(container, "#phone-legacy-error")).toBe("This file is larger than 16 MB and is not an Ondova sync payload.");
    expect(field(container).value).toBe("{\"kept\": true}");
    expect(callsOf(invoke, "import_ondova_sync_payload")).toEqual([]);
  });
});
