// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, deferred, element, render, settle, text, texts, type, unmount } from "../testing/dom";
import { START_FRESH_BUSY, WorkspaceResetPanel } from "./WorkspaceResetPanel";
import { App } from "../App";
import { REPAIR_READY_MESSAGE, REPAIR_STARTED_SAFELY_MESSAGE, type WorkspaceRepairStatus } from "../bridge/commands";

afterEach(unmount);

const TYPE_RESET = "Type RESET exactly to start fresh.";
const RECEIPT = {
  receiptId: "receipt.start-fresh.abc",
  status: "completed",
  backupPath: "/data/users/default/backups/start-fresh-20260315T091542Z-0a1b2c3d/talix-before-reset.sqlite3",
  backupSha256: "a".repeat(64),
  backupByteLength: 4096,
  sqliteIntegrity: "ok",
  cleared: [
    { scope: "Continuity ledger, projections, pairing/trust, sessions, cursors, cached messages and contacts", rowCount: 12 },
    { scope: "Local Memory and TALIX Node records, cognition queues, graph, embeddings, and imported Ondova memory", rowCount: 3 },
  ],
  preserved: ["Phone-side Ondova data", "Timestamped reset backups"],
  clearRuvek: false,
  clearMemory: true,
  resetAt: "2026-03-15T09:15:42Z",
};

describe("Start fresh", () => {
  it("passes the typed word and the boxes, shows the core's refusal, and the receipt after the busy line", async () => {
    const answer = deferred<unknown>();
    const invoke = bridgeAnswering({
      start_fresh_app: async (args) => {
        const input = args["input"] as { confirmation: string };
        if (input.confirmation !== "RESET") throw TYPE_RESET;
        return answer.promise;
      },
    });
    const page = await render(<WorkspaceResetPanel />);

    await type(element(page, "#start-fresh-word"), "reset");
    await click(button(page, "Start fresh"));
    expect(text(page, "#workspace-reset-sentence")).toBe(TYPE_RESET);
    expect(page.querySelector("#start-fresh-receipt")).toBeNull();

    await type(element(page, "#start-fresh-word"), "RESET");
    await click(element(page, "#start-fresh-memory"));
    await click(button(page, "Start fresh"));
    expect(text(page, "#workspace-reset-busy")).toBe(START_FRESH_BUSY);
    expect(button(page, "Start fresh").disabled).toBe(true);
    expect(callsOf(invoke, "start_fresh_app")[1]).toEqual({
      input: { confirmation: "RESET", clearRuvek: false, clearMemory: true },
    });

    answer.resolve(RECEIPT);
    await settle();
    expect(page.querySelector("#workspace-reset-busy")).toBeNull();
    expect(page.querySelector("#workspace-reset-sentence")).toBeNull();
    expect(text(page, "#start-fresh-backup")).toBe(RECEIPT.backupPath);
    expect(text(page, "#start-fresh-sha256")).toBe(RECEIPT.backupSha256);
    expect(texts(page, "#start-fresh-cleared li")).toEqual([
      `${RECEIPT.cleared[0]!.scope}: 12 rows`,
      `${RECEIPT.cleared[1]!.scope}: 3 rows`,
    ]);
    expect(texts(page, "#start-fresh-kept li")).toEqual(RECEIPT.preserved);
  });
});

// Regression: after a Start fresh that finished, the status line went on
// saying "…remains pending · Start-up notes (1)" while the start-up status
// read ready: the line kept what the start page had read. It reads the
// status again once Start fresh is done.
describe("the status line after Start fresh", () => {
  it("says what the start-up status says once Start fresh has finished", async () => {
    let status: WorkspaceRepairStatus = { required: true, message: REPAIR_STARTED_SAFELY_MESSAGE, details: ["session_cleanup_pending"] };
    bridgeAnswering({
      read_workspace_repair_status: async () => status,
      start_fresh_app: async () => {
        status = { required: false, message: REPAIR_READY_MESSAGE, details: [] };
        return RECEIPT;
      },
    });
    const page = await render(<App search="" />);
    await click(button(page, "Continue to TALIX OS"));
    expect(text(page, ".frame-status > span")).toBe(REPAIR_STARTED_SAFELY_MESSAGE);
    expect(text(page, ".frame-status summary")).toBe("Start-up notes (1)");

    await click(element(page, "#nav-settings"));
    await type(element(page, "#start-fresh-word"), "RESET");
    await click(button(page, "Start fresh"));
    expect(text(page, "#start-fresh-backup")).toBe(RECEIPT.backupPath);
    expect(text(page, ".frame-status > span")).toBe(REPAIR_READY_MESSAGE);
    expect(page.querySelector(".frame-status")!.className).toContain("frame-status-ready");
    expect(page.querySelector(".frame-status summary")).toBeNull();
  });
});

describe("Wipe everything", () => {
  const SHARED = 'The user "bob@example.com" of this computer still holds data of that account.';
  const MEMORY_KEY = "The key to the protected memory of bob@example.com";
  const TOKEN_KEY = "The key to the provider sign-ins of bob@example.com";
  const PEL_KEY = "The Pel API key of the reflex gates";
  it("lists the keyring entries it could not delete and why others stayed, and restarts on request", async () => {
    const invoke = bridgeAnswering({
      wipe_everything: async () => ({
        receiptId: "receipt.wipe-everything.x",
        status: "wipe_scheduled_on_relaunch",
        backupPath: "/data/users/TALIX_OS-wipe-backups/wipe-x/talix-before-wipe.sqlite3",
        backupSha256: "b".repeat(64),
        backupByteLength: 4096,
        sqliteIntegrity: "ok",
        credentialEntriesDeleted: 5,
        credentialEntriesFailed: ["TALIX_OS_MACHINE_SUDO: the keyring is locked"],
        credentialEntriesKept: [
          { service: "TALIX_OS_MEMORY_FIELD_CIPHER", user: "memory-fields-account.8", reason: SHARED, entry: MEMORY_KEY },
          { service: "TALIX_OS_PROVIDER_TOKEN_CIPHER", user: "account:8:provider-oauth", reason: SHARED, entry: TOKEN_KEY },
          { service: "TALIX_OS_TYPESAFE_PEL", user: "user_api_key", reason: "Other local users of this computer still use it.", entry: PEL_KEY },
          // The same key named twice (the core lists each entry) is one line.
          { service: "TALIX_OS_TYPESAFE_PEL", user: "user_api_key", reason: "Other local users of this computer still use it.", entry: PEL_KEY },
        ],
        workspaceRoot: "/data/users/default",
        requestedAt: "2026-03-15T09:15:42Z",
      }),
      restart_app: async () => {
        throw "TALIX OS could not restart itself; close it and open it again.";
      },
    });
    const page = await render(<WorkspaceResetPanel />);
    await type(element(page, "#wipe-word"), "WIPE");
    await click(button(page, "Wipe everything"));
    expect(callsOf(invoke, "wipe_everything")).toEqual([{ input: { confirmation: "WIPE" } }]);
    // The keyring's own words for what could not be deleted are under Details.
    expect(text(page, "#wipe-failed-count")).toBe(
      "1 keyring entry could not be deleted. You can delete it in your desktop's keyring; its name is under Details.",
    );
    expect(texts(page, "details #wipe-failed li")).toEqual(["TALIX_OS_MACHINE_SUDO: the keyring is locked"]);
    // Regression: the list gave only the reasons, which named the account
    // by its reference ("account.8"); each line now says which key stayed
    // and why, in words.
    expect(texts(page, "#wipe-kept li")).toEqual([
      `${MEMORY_KEY}: ${SHARED}`,
      `${TOKEN_KEY}: ${SHARED}`,
      `${PEL_KEY}: Other local users of this computer still use it.`,
    ]);
    // A second wipe is not offered once one is scheduled.
    expect(button(page, "Wipe everything").disabled).toBe(true);

    await click(button(page, "Restart"));
    expect(callsOf(invoke, "restart_app")).toHaveLength(1);
    expect(text(page, "#workspace-reset-sentence")).toBe("TALIX OS could not restart itself; close it and open it again.");
  });
});
