// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { OndovaExportStatus } from "../bridge/ondovaExport";
import { bridgeAnswering, button, callsOf, click, deferred, renderArea, settle, text, unmount } from "../testing/dom";
import { workspaceDocument } from "../testing/workspace";
import { localTime } from "./words";

const POLICY =
  "Exported Ondova sync folders omit raw secrets, bearer tokens, setup codes, API keys, OAuth payloads, and hidden/system/developer prompt fields.";
const ROOT = "/home/ada/talix/Ondova Sync";

const BEFORE: OndovaExportStatus = {
  exportRoot: ROOT,
  exists: false,
  fileCount: 0,
  latestReceipt: null,
  redactionPolicy: POLICY,
  updatedAt: "2026-03-01T10:00:00Z",
};
const AFTER = {
  ...BEFORE,
  exists: true,
  fileCount: 18,
  latestReceipt: {
    id: "ondova-export-0123456789abcdef0123456789abcdef",
    exportRoot: ROOT,
    fileCount: 18,
    agentCount: 2,
    memoryEventCount: 0,
    redactionPolicy: POLICY,
    manifest: { files: [] },
    createdAt: "2026-03-01T10:00:05Z",
  },
};

afterEach(unmount);

function facts(container: HTMLElement) {
  return {
    root: text(container, "#ondova-export-root"),
    exists: text(container, "#ondova-export-exists"),
    files: text(container, "#ondova-export-file-count"),
    latest: text(container, "#ondova-export-latest"),
    policy: text(container, "#ondova-export-policy"),
  };
}

describe("ondova export panel", () => {
  it("shows the folder's status, exports on request and shows the new receipt", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_ondova_export_status: async () => BEFORE,
      export_ondova_agent_context_folders: async () => AFTER,
    });
    const container = await renderArea("Phone link");
    expect(facts(container)).toEqual({ root: ROOT, exists: "No", files: "0", latest: "None yet", policy: POLICY });

    await click(button(container, "Export"));
    expect(facts(container)).toEqual({
      root: ROOT,
      exists: "Yes",
      files: "18",
      latest: `ondova-export-0123456789abcdef0123456789abcdef at ${localTime("2026-03-01T10:00:05Z")}: 2 agents, 18 files`,
      policy: POLICY,
    });
    expect(callsOf(invoke, "export_ondova_agent_context_folders")).toEqual([{}]);
  });

  it("keeps the button off while exporting and shows a refusal verbatim", async () => {
    const answer = deferred<unknown>();
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_ondova_export_status: async () => BEFORE,
      export_ondova_agent_context_folders: () => answer.promise,
    });
    const container = await renderArea("Phone link");
    await click(button(container, "Export"));
    expect(button(container, "Exporting…").disabled).toBe(true);
    const sentence = "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations";
    answer.reject(sentence);
    await settle();
    expect(text(container, "#ondova-export-refusal")).toBe(sentence);
    expect(button(container, "Export").disabled).toBe(false);
    expect(facts(container).files).toBe("0");
  });

  it("keeps the export's status when the first read answers after it", async () => {
    const first = deferred<unknown>();
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_ondova_export_status: () => first.promise,
      export_ondova_agent_context_folders: async () => AFTER,
    });
    const container = await renderArea("Phone link");
    await click(button(container, "Export"));
    expect(facts(container).files).toBe("18");
    first.resolve(BEFORE);
    await settle();
    expect(facts(container).files).toBe("18");
    expect(facts(container).exists).toBe("Yes");
  });

  it("refuses an answer that is not an export status", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_ondova_export_status: async () => ({ exportRoot: ROOT, exists: "yes" }),
    });
    const container = await renderArea("Phone link");
    expect(text(container, '.ondova-export [role="alert"]')).toContain("read_ondova_export_status");
  });
});
