// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, coreSentence, renderArea, text, texts, unmount } from "../testing/dom";
import { workspaceDocument } from "../testing/workspace";
import { AUTHORITY_BUSY_PLAIN, AUTHORITY_DAMAGED_PLAIN, authorityRepair } from "./authorityWords";
import { plainError } from "./errorLine";
import { plainStartupDetail } from "./StartupStatus";

afterEach(unmount);

const DISAGREE = "account_authority_repair_required: account state and durable authority disagree";
const CHANGED = "account_authority_repair_required: durable authority revision changed during capture";

// Regression: a workspace whose account state and record of the active
// account disagree showed the core's sentence as it is in every area, with a
// "Try again" that cannot mend it (nor can a sign-in, which reads the same
// record first and refuses the same way).
describe("a damaged or unreadable record of the signed-in account", () => {
  it("reads every repair sentence of the core in plain words with its one step, and leaves other sentences alone", () => {
    const cases: ReadonlyArray<[string, "damaged" | "busy" | null]> = [
      [DISAGREE, "damaged"],
      ["account_authority_repair_required: signed-in account has no durable id", "damaged"],
      ["account_authority_repair_required: durable authority record is missing", "damaged"],
      ["account_authority_repair_required: durable authority revision is exhausted", "damaged"],
      ["account_authority_repair_required: no such table: ondova_account_authority", "damaged"],
      [CHANGED, "busy"],
      ["account_authority_repair_required: database is locked", "busy"],
      // The sentence a stopped start-up answers for every read of the workspace.
      [`TALIX OS could not finish starting. Your workspace has been preserved. ${DISAGREE}`, "damaged"],
      // Not a damaged record: their own words, or shown as they are.
      ["account_authority_changed: retry under the current account", null],
      ["account_authority_denied: request belongs to another account", null],
      ["account authority transition lock is poisoned", null],
      ["pairing_repair_required: in-memory setup code does not match its persisted hash", null],
    ];
    const plain = { damaged: AUTHORITY_DAMAGED_PLAIN, busy: AUTHORITY_BUSY_PLAIN } as const;
    const action = { damaged: "Check again", busy: "Try again" } as const;
    for (const [sentence, kind] of cases) {
      const repair = authorityRepair(sentence);
      expect(repair?.kind ?? null, sentence).toBe(kind);
      expect(repair?.action ?? null, sentence).toBe(kind === null ? null : action[kind]);
      if (kind === null) continue;
      expect(plainError(sentence), sentence).toBe(plain[kind]);
      expect(plainStartupDetail(sentence), sentence).toBe(plain[kind]);
    }
    // The words never send the user to a sign-in that refuses in this state.
    expect(AUTHORITY_DAMAGED_PLAIN).toContain("signing in or out cannot repair it");
  });

  it("says a failed workspace read in plain words with one button that reads again, the core's sentence under Details", async () => {
    const cases: ReadonlyArray<{ sentence: string; plain: string; buttons: string[] }> = [
      { sentence: DISAGREE, plain: AUTHORITY_DAMAGED_PLAIN, buttons: ["Check again"] },
      { sentence: CHANGED, plain: AUTHORITY_BUSY_PLAIN, buttons: ["Try again"] },
      // Any other failure keeps its sentence and its "Try again".
      { sentence: "workspace_root: cannot open /home/ada", plain: "workspace_root: cannot open /home/ada", buttons: ["Try again"] },
    ];
    for (const c of cases) {
      const invoke = bridgeAnswering({ bootstrap_workspace: () => Promise.reject(c.sentence) });
      const container = await renderArea("Workspace");
      expect(coreSentence(container, "#workspace-error[role=alert]"), c.sentence).toBe(c.sentence);
      const plain = container.querySelector("#workspace-error .error-plain")?.textContent ?? text(container, "#workspace-error");
      expect(plain, c.sentence).toBe(c.plain);
      expect(texts(container, ".workspace-failed button"), c.sentence).toEqual(c.buttons);
      expect(container.querySelector(".account-notice"), c.sentence).toBeNull();

      // The button reads the workspace again, and shows it once it reads.
      invoke.mockImplementation(async (name: string) => (name === "bootstrap_workspace" ? workspaceDocument() : null));
      await click(button(container, c.buttons[0]!));
      expect(callsOf(invoke, "bootstrap_workspace"), c.sentence).toHaveLength(2);
      expect(container.querySelector("#workspace-error"), c.sentence).toBeNull();
      expect(text(container, "#workspace-root-path"), c.sentence).toBe("/home/ada/TALIX OS");
      unmount();
    }
  });

  it("leaves a signed-out refusal of the read to the account notice and its sign-in, with no second button", async () => {
    const refusal = "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations";
    bridgeAnswering({ bootstrap_workspace: () => Promise.reject(refusal) });
    const container = await renderArea("Workspace");
    expect(texts(container, ".workspace-failed button")).toEqual([]);
    expect(texts(container, ".account-notice button")).toEqual(["Sign in"]);
    expect(text(container, ".account-notice .error-original")).toBe(refusal);
  });
});
