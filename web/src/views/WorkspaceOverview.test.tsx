// @vitest-environment jsdom
import { StrictMode } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "../App";
import { malformedAppStateSentence } from "../bridge/commands";
import { bridgeAnswering, button, callsOf, click, render, renderArea, text, texts, unmount } from "../testing/dom";
import { PROJECT_SITE, SIGNED_IN, receipt, workspaceDocument } from "../testing/workspace";
import { localTime } from "./words";

const GARDEN = { ...PROJECT_SITE, id: `project-${"e5cf0c34".repeat(4)}`, name: "Garden" };

const TRICKY = 'workspace_root: <b>cannot</b> open "/home/ada" & more\nsecond line';

afterEach(unmount);

describe("workspace overview", () => {
  it("reads the workspace once and shows its folder, account, provider and newest receipts", async () => {
    const receipts = Array.from({ length: 12 }, (_, i) => receipt(12 - i));
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () =>
        workspaceDocument({
          rootPath: "/home/ada/TALIX <OS>",
          account: SIGNED_IN,
          provider: {
            configured: true,
            provider: "openai",
            method: "api_key",
            oauthError: null,
            status: "verified",
            assistantAvailable: false,
            stateRevision: 4,
            updatedAt: "2026-02-01T09:00:00Z",
          },
          receipts,
        }),
    });
    const container = await renderArea("Workspace");

    expect(text(container, "#workspace-root-path")).toBe("/home/ada/TALIX <OS>");
    expect(texts(container, ".overview-folders li")).toEqual(workspaceDocument().folders);
    expect(text(container, ".overview-account")).toBe("Signed in as ada@example.com");
    expect(texts(container, ".overview-provider dt")).toEqual([
      "Status",
      "Provider",
      "Method",
      "Configured",
      "Assistant available",
      "Updated at",
    ]);
    expect(texts(container, ".overview-provider dd")).toEqual(["Verified", "OpenAI", "API key", "Yes", "No", localTime("2026-02-01T09:00:00Z")]);
    const rows = [...container.querySelectorAll(".overview-receipts tbody tr")].map((r) =>
      [...r.querySelectorAll("td")].map((td) => td.textContent),
    );
    expect(rows).toHaveLength(10);
    expect(rows[0]).toEqual([localTime(receipts[0]!.timestamp), "Action 12", "target 12", "OK"]);
    expect(rows[9]![1]).toBe("Action 3");

    expect(container.querySelectorAll(".overview-receipts .receipt-codes").length).toBe(0);

    // The document is read for the frame, not for each visit of an area.
    await click(button(container, "Agents"));
    await click(button(container, "Workspace"));
    expect(callsOf(invoke, "bootstrap_workspace")).toEqual([{}]);
  });

  // Regression: the newest receipts showed the core's codes ("cleanup_failed"
  // at every sign-out, "sign_in_required", "stored_unverified") and the
  // account as "account.7". They read as words, the account by its e-mail,
  // with the codes under Details.
  it("shows the receipts' results and targets in words, their codes under Details", async () => {
    const cases = [
      { target: "account.7", result: "cleanup_failed", shown: ["ada@example.com", "Not finished yet; it is tried again"] },
      { target: "account.7", result: "cleaned", shown: ["ada@example.com", "Cleaned up"] },
      { target: "account.7", result: "sign_in_required", shown: ["ada@example.com", "Signed out; sign in again to continue"] },
      { target: "openai", result: "stored_unverified", shown: ["OpenAI", "Key stored, not tested yet"] },
      { target: "account.12", result: "verified", shown: ["another account", "Verified"] },
      { target: "Kitchen display", result: "policy updated in native preview contract", shown: ["Kitchen display", "policy updated in native preview contract"] },
      // Regression: a saved project's receipt read "project.saved", its
      // target the project's id, and a sign-in's states "active", "pending".
      { action: "project.saved", target: GARDEN.id, result: "succeeded", shown: ["Project saved", "Garden", "Done"] },
      { action: "project.saved", target: `project-${"0".repeat(32)}`, result: "succeeded", shown: ["Project saved", "a project", "Done"] },
      { target: "account.7", result: "active", shown: ["ada@example.com", "Active"] },
      { target: "account.7", result: "pending", shown: ["ada@example.com", "Waiting"] },
    ];
    bridgeAnswering({
      bootstrap_workspace: async () =>
        workspaceDocument({
          account: SIGNED_IN,
          projects: [GARDEN],
          receipts: cases.map((c, i) => receipt(i + 1, { action: c.action ?? `Action ${i + 1}`, target: c.target, result: c.result })),
        }),
    });
    const container = await renderArea("Workspace");
    const rows = [...container.querySelectorAll(".overview-receipts tbody tr")];
    expect(rows).toHaveLength(cases.length);
    rows.forEach((row, i) => {
      const c = cases[i]!;
      const action = row.querySelector(".receipt-action")?.textContent;
      const target = row.querySelector(".receipt-target")?.textContent;
      const result = row.querySelector(".receipt-result")?.firstChild?.textContent;
      expect(c.action === undefined ? [target, result] : [action, target, result], c.result).toEqual(c.shown);
      const details = row.querySelector(".receipt-codes code")?.textContent ?? null;
      if (c.action !== undefined) expect(details).toBe(`${c.action} · ${c.target}`);
      else if (c.target.startsWith("account.") || c.result.includes("_") || c.target === "openai")
        expect(details, c.result).toContain(c.result.includes("_") ? c.result : c.target);
      else expect(details, c.result).toBeNull();
    });
  });

  it("reads the workspace once also when React mounts the frame twice", async () => {
    const invoke = bridgeAnswering({ bootstrap_workspace: async () => workspaceDocument() });
    const container = await render(
      <StrictMode>
        <App search="" />
      </StrictMode>,
    );
    expect(text(container, "#workspace-root-path")).toBe("/home/ada/TALIX OS");
    expect(callsOf(invoke, "bootstrap_workspace")).toEqual([{}]);
  });

  it("says when there is no provider setup and nobody is signed in", async () => {
    bridgeAnswering({ bootstrap_workspace: async () => workspaceDocument() });
    const container = await renderArea("Workspace");
    expect(text(container, ".overview-account")).toBe("Not signed in");
    expect(text(container, ".overview-account-message")).toBe(workspaceDocument().account.message);
    expect(text(container, ".overview-provider-none")).toBe("The workspace reports no provider setup.");
  });

  it("shows a failed read verbatim and reads again on request", async () => {
    const failures: Array<{ label: string; answer: () => Promise<unknown>; sentence: string }> = [
      { label: "refused", answer: () => Promise.reject(TRICKY), sentence: TRICKY },
      {
        label: "malformed",
        answer: async () => ({ ...workspaceDocument(), rootPath: 7 }),
        sentence: malformedAppStateSentence("bootstrap_workspace", "AppState.rootPath"),
      },
    ];
    for (const f of failures) {
      const invoke = bridgeAnswering({ bootstrap_workspace: f.answer });
      const container = await renderArea("Workspace");
      expect(text(container, "#workspace-error[role=alert]"), f.label).toBe(f.sentence);
      expect(container.querySelector("#workspace-error b"), f.label).toBeNull();
      expect(container.querySelector("#workspace-root-path"), f.label).toBeNull();

      invoke.mockImplementation(async (name: string) =>
        name === "bootstrap_workspace" ? workspaceDocument() : null,
      );
      await click(button(container, "Try again"));
      expect(container.querySelector("#workspace-error"), f.label).toBeNull();
      expect(text(container, "#workspace-root-path"), f.label).toBe("/home/ada/TALIX OS");
      unmount();
    }
  });
});
