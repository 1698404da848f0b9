// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "../App";
import {
  MALFORMED_ACCOUNT_CONNECTION_SENTENCE,
  MALFORMED_SIGN_IN_HINT_SENTENCE,
  REPAIR_READY_MESSAGE,
} from "../bridge/commands";
import { bridgeAnswering, button, click, render, settle, text, unmount } from "../testing/dom";
import { SIGNED_IN, SIGNED_OUT, workspaceDocument } from "../testing/workspace";
import { AREAS } from "./areas";
import { AccountArea, CONNECTED_PLAIN } from "./AccountArea";
import { localTime } from "./words";

// Markup-like text, quotes and a line break: it must reach the screen as the
// same characters, never as markup.
const TRICKY = 'account_authority_changed: <retry> under the "current" account & x\nsecond line';
const DISABLED =
  "TALIX OS account commands are disabled because this process does not own the single-instance authority guard.";
const CONNECTED = {
  status: "connected",
  message: "Corvantis account session verified. Runtime sign-ins are checked separately in Velmarr settings.",
  checkedAt: "2026-12-16T21:50:00Z",
};

afterEach(unmount);

describe("AccountArea sign-in hint", () => {
  it("shows the hint, its absence, or the core's refusal verbatim", async () => {
    const cases = [
      { label: "address", answer: async () => "ada@example.com", hint: "Previous sign-in address: ada@example.com" },
      { label: "none", answer: async () => null, hint: "No previous sign-in address is known." },
    ];
    for (const c of cases) {
      bridgeAnswering({ read_account_sign_in_hint: c.answer });
      const container = await render(<AccountArea />);
      expect(text(container, ".account-hint"), c.label).toBe(c.hint);
      expect(container.querySelector("[role=alert]"), c.label).toBeNull();
      unmount();
    }

    const failures = [
      { label: "refused", answer: () => Promise.reject(DISABLED), sentence: DISABLED },
      { label: "malformed", answer: async () => 42, sentence: MALFORMED_SIGN_IN_HINT_SENTENCE },
    ];
    for (const f of failures) {
      bridgeAnswering({ read_account_sign_in_hint: f.answer });
      const container = await render(<AccountArea />);
      expect(text(container, ".account-hint-error"), f.label).toBe(f.sentence);
      expect(container.querySelector(".account-hint"), f.label).toBeNull();
      unmount();
    }
  });
});

describe("AccountArea connection check", () => {
  it("shows the answer's status, message and time", async () => {
    const cases = [
      { answer: CONNECTED, label: "Connected" },
      {
        answer: {
          status: "signed_out",
          message:
            "Sign in to your Corvantis account to use Velmarr and account services. Your local files are preserved.",
          checkedAt: "2026-12-16T21:51:07Z",
        },
        label: "Signed out",
      },
    ];
    for (const c of cases) {
      const invoke = bridgeAnswering({
        read_account_sign_in_hint: async () => null,
        check_account_connection: async () => c.answer,
      });
      const container = await render(<AccountArea />);
      expect(container.querySelector(".account-connection-result")).toBeNull();
      await click(button(container, "Check connection"));
      expect(invoke).toHaveBeenCalledWith("check_account_connection", {});
      expect(text(container, ".account-status"), c.label).toBe(c.label);
      // The connected answer's "Velmarr settings" is no page of this program:
      // the plain words name the Velmarr area's Runtimes, the answer stays under Details.
      expect(text(container, ".account-message-text"), c.label).toBe(c.label === "Connected" ? CONNECTED_PLAIN : c.answer.message);
      expect(text(container, ".account-message-original"), c.label).toBe(c.label === "Connected" ? c.answer.message : null);
      expect(text(container, ".account-message-text"), c.label).not.toContain("Velmarr settings");
      expect(text(container, ".account-checked-at"), c.label).toBe(localTime(c.answer.checkedAt));
      unmount();
    }
  });

  it("shows a refused or malformed check verbatim and replaces it with the next answer", async () => {
    const failures = [
      { label: "refused", answer: () => Promise.reject(new Error(TRICKY)), sentence: TRICKY },
      { label: "unknown status", answer: async () => ({ ...CONNECTED, status: "fine" }), sentence: MALFORMED_ACCOUNT_CONNECTION_SENTENCE },
      { label: "no time", answer: async () => ({ status: "connected", message: "m" }), sentence: MALFORMED_ACCOUNT_CONNECTION_SENTENCE },
    ];
    for (const f of failures) {
      const invoke = bridgeAnswering({ read_account_sign_in_hint: async () => null, check_account_connection: f.answer });
      const container = await render(<AccountArea />);
      await click(button(container, "Check connection"));
      expect(text(container, ".account-check-error"), f.label).toBe(f.sentence);
      expect(container.querySelector("retry"), f.label).toBeNull();
      expect(container.querySelector(".account-connection-result"), f.label).toBeNull();

      invoke.mockImplementation(async () => CONNECTED);
      await click(button(container, "Check connection"));
      expect(container.querySelector(".account-check-error"), f.label).toBeNull();
      expect(text(container, ".account-message-original"), f.label).toBe(CONNECTED.message);
      unmount();
    }
  });

  it("does not start a second check while one is running", async () => {
    let answer: (value: unknown) => void = () => {};
    const invoke = bridgeAnswering({
      read_account_sign_in_hint: async () => null,
      check_account_connection: () => new Promise((resolve) => (answer = resolve)),
    });
    const container = await render(<AccountArea />);
    await click(button(container, "Check connection"));
    expect(button(container, "Check connection").disabled).toBe(true);
    await click(button(container, "Check connection"));
    expect(invoke.mock.calls.filter(([name]) => name === "check_account_connection")).toHaveLength(1);
    await act(async () => answer(CONNECTED));
    await settle();
    expect(button(container, "Check connection").disabled).toBe(false);
    expect(text(container, ".account-status")).toBe("Connected");
  });
});

describe("application frame", () => {
  it("opens the account area from the navigation, with the workspace's account state", async () => {
    bridgeAnswering({
      read_workspace_repair_status: async () => ({ required: false, message: REPAIR_READY_MESSAGE, details: [] }),
      read_account_sign_in_hint: async () => "ada@example.com",
      bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_IN }),
    });
    const container = await render(<App search="" />);
    await click(button(container, "Accounts"));
    expect(text(container, "#area-title")).toBe("Accounts");
    expect(container.querySelector(".area-unbuilt")).toBeNull();
    expect(text(container, ".account-hint")).toBe("Previous sign-in address: ada@example.com");
    expect(text(container, ".account-state-summary")).toBe("Signed in as ada@example.com");
    // Regression: the status read as the stored code and the account id
    // stood among the facts; the code and the id are under Details.
    expect(text(container, ".account-state-status")).toBe("Signed in");
    expect(text(container, ".account-state-email")).toBe("ada@example.com");
    expect(text(container, ".account-state-account-id")).toBe("7");
    expect(container.querySelector(".account-state-account-id")?.closest("details")).not.toBeNull();
    expect(text(container, ".account-state-status-code")).toBe(SIGNED_IN.status);
    expect(text(container, ".account-state-message")).toBe(SIGNED_IN.message);
  });

  it("shows the signed-out account state, or why the workspace could not be read", async () => {
    const cases = [
      {
        label: "signed out",
        answer: async () => workspaceDocument({ account: SIGNED_OUT }),
        check: (container: HTMLElement) => {
          expect(text(container, ".account-state-summary")).toBe("Not signed in");
          expect(container.querySelector(".account-state-signed-in")).toBeNull();
          expect(text(container, ".account-state-signed-in-flag")).toBe("No");
          expect(container.querySelector(".account-state-email")).toBeNull();
          expect(text(container, ".account-state-message")).toBe(SIGNED_OUT.message);
        },
      },
      {
        label: "refused",
        answer: () => Promise.reject(TRICKY),
        check: (container: HTMLElement) => {
          expect(text(container, ".account-state #workspace-error")).toBe(TRICKY);
          expect(container.querySelector(".account-state-summary")).toBeNull();
        },
      },
    ];
    for (const c of cases) {
      bridgeAnswering({
        read_workspace_repair_status: async () => ({ required: false, message: REPAIR_READY_MESSAGE, details: [] }),
        read_account_sign_in_hint: async () => null,
        bootstrap_workspace: c.answer,
      });
      const container = await render(<App search="" />);
      await click(button(container, "Accounts"));
      c.check(container);
      unmount();
    }
  });
});

describe("a renewal the service refused", () => {
  // Regression: Check connection said "Reconnect required" while the same
  // page still said the workspace was ready and no other area said anything.
  it("reads the account again and every area says so once, with Sign in again", async () => {
    // The core marks the account while it answers the check; reads before it see it signed in.
    let refused = false;
    const ended = { ...SIGNED_IN, status: "reconnect_required", message: "Your Corvantis session has ended. Sign in again to continue." };
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ account: refused ? ended : SIGNED_IN }),
      check_account_connection: async () => (refused = true) && ({
        status: "reconnect_required",
        message: "Your Corvantis session has expired or was revoked. Sign in again.",
        checkedAt: "2026-12-16T21:50:00Z",
      }),
    });
    const container = await render(<App search="" />);
    await click(button(container, "Accounts"));
    await settle();
    expect(text(container, ".account-status")).toBe("Reconnect required");
    expect(invoke.mock.calls.filter(([name]) => name === "bootstrap_workspace").length).toBeGreaterThanOrEqual(2);
    expect(text(container, ".account-session")).not.toContain(SIGNED_IN.message);
    expect(text(container, ".account-reconnect-required button")).toBe("Sign in again");
    // Regression: Account state read "Not signed in (last as …)" directly
    // above "Signed in: Yes".
    expect(text(container, ".account-state-summary")).toBe("Not signed in (last as ada@example.com)");
    expect(container.querySelector(".account-state-signed-in")).toBeNull();
    expect(text(container, ".account-state-status")).toBe("Signed out: sign in again to continue");

    for (const area of AREAS) {
      if (area.id === "accounts") continue;
      await click(button(container, area.label));
      await settle();
      const notices = container.querySelectorAll(".account-notice");
      expect(notices.length, area.label).toBe(1);
      expect(notices[0]?.querySelector("button")?.textContent, area.label).toBe("Sign in again");
    }
  });
});

