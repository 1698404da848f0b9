// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, element, renderArea, settle, text, type, unmount } from "../testing/dom";
import { SIGNED_IN, SIGNED_OUT, workspaceDocument } from "../testing/workspace";

// A server message with markup must reach the screen as the same characters.
const HTML_SENTENCE = 'Service is <b>down</b> & "busy" <script>alert(1)</script>';
const ATTENTION =
  "Signed out, but local credential cleanup needs attention: Unable to delete account session from OS credential store";
const RECONNECT_ATTENTION = "Account is ready to reconnect, but 1 local cleanup step(s) need attention.";

afterEach(unmount);

function passwordField(container: HTMLElement) {
  return element<HTMLInputElement>(container, "input[name=password]");
}

describe("account sign-in form", () => {
  it("signs in with the typed handle and password and keeps no password", async () => {
    const signedIn = workspaceDocument({ account: SIGNED_IN });
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_OUT }),
      read_account_sign_in_hint: async () => "ada@example.com",
      sign_in_account: async () => signedIn,
    });
    const container = await renderArea("Accounts");
    expect(element<HTMLInputElement>(container, "input[name=handle]").value).toBe("ada@example.com");
    expect(passwordField(container).type).toBe("password");
    await type(passwordField(container), " secret with blanks ");
    await click(button(container, "Sign in"));
    expect(callsOf(invoke, "sign_in_account")).toEqual([
      { input: { handle: "ada@example.com", password: " secret with blanks " } },
    ]);
    expect(text(container, ".account-signed-in-as")).toBe("Signed in as ada@example.com (Ada)");
    expect(container.innerHTML).not.toContain("secret with blanks");
  });

  it("shows every sign-in error verbatim as text and reads the workspace again", async () => {
    const cases = [HTML_SENTENCE, "Email/username and password are required."];
    for (const sentence of cases) {
      const invoke = bridgeAnswering({
        bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_OUT }),
        sign_in_account: () => Promise.reject(sentence),
      });
      const container = await renderArea("Accounts");
      await type(element<HTMLInputElement>(container, "input[name=handle]"), "ada@example.com");
      await type(passwordField(container), "pw");
      await click(button(container, "Sign in"));
      await settle();
      const alert = element<HTMLElement>(container, ".account-sign-in-error");
      expect(alert.textContent, sentence).toBe(sentence);
      expect(alert.children.length, sentence).toBe(0);
      expect(passwordField(container).value, sentence).toBe("");
      expect(callsOf(invoke, "bootstrap_workspace").length, sentence).toBe(2);
      unmount();
    }
  });
});

describe("account sign-in, what is typed", () => {
  it("keeps the password after the service could not be reached, and clears it after a refusal", async () => {
    const cases = [
      { sentence: "Unable to reach Corvantis sign-in: Couldn't connect to server", kept: "pw kept" },
      { sentence: "Email/username and password are required.", kept: "" },
    ];
    for (const c of cases) {
      bridgeAnswering({
        bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_OUT }),
        sign_in_account: () => Promise.reject(c.sentence),
      });
      const container = await renderArea("Accounts");
      await type(element<HTMLInputElement>(container, "input[name=handle]"), "ada@example.com");
      await type(passwordField(container), "pw kept");
      await click(button(container, "Sign in"));
      await settle();
      expect(element(container, ".account-sign-in-error"), c.sentence).toBeTruthy();
      expect(passwordField(container).value, c.sentence).toBe(c.kept);
      unmount();
    }
  });

  it("puts the keyboard in the e-mail field when the form opens", async () => {
    bridgeAnswering({ bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_OUT }) });
    const container = await renderArea("Accounts");
    expect(document.activeElement).toBe(element(container, "input[name=handle]"));
  });

  // Regression: Sign in again after a refused renewal filled the e-mail and
  // left the keyboard in the e-mail field; the password is what comes next.
  it("puts the keyboard in the password field once the e-mail is filled in for the user", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_OUT }),
      read_account_sign_in_hint: async () => "ada@example.com",
    });
    const container = await renderArea("Accounts");
    await settle();
    expect(element<HTMLInputElement>(container, "input[name=handle]").value).toBe("ada@example.com");
    expect(document.activeElement).toBe(passwordField(container));
  });
});

describe("the connection block", () => {
  it("asks again after a sign-out, so it never says connected beside the sign-in form", async () => {
    let signedIn = true;
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_IN }),
      check_account_connection: async () =>
        signedIn
          ? { status: "connected", message: "Corvantis account session verified. Runtime sign-ins are checked separately in Velmarr settings.", checkedAt: "2026-12-16T21:50:00Z" }
          : { status: "signed_out", message: "Sign in to your Corvantis account to use Velmarr and account services. Your local files are preserved.", checkedAt: "2026-12-16T21:51:00Z" },
      sign_out_account: async () => {
        signedIn = false;
        return workspaceDocument({ account: SIGNED_OUT });
      },
    });
    const container = await renderArea("Accounts");
    expect(text(container, ".account-status")).toBe("Connected");
    await click(button(container, "Sign out"));
    await settle();
    expect(element(container, ".account-sign-in-form")).toBeTruthy();
    expect(text(container, ".account-status")).toBe("Signed out");
    expect(callsOf(invoke, "check_account_connection")).toHaveLength(2);
  });
});

describe("signed-in account panel", () => {
  it("signs out or reconnects and shows the returned account message verbatim", async () => {
    const cases = [
      { action: "Sign out", command: "sign_out_account", message: ATTENTION, hint: null },
      { action: "Reconnect", command: "reconnect_account", message: RECONNECT_ATTENTION, hint: "ada@example.com" },
    ];
    for (const c of cases) {
      let signedOut = false;
      const invoke = bridgeAnswering({
        bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_IN }),
        read_account_sign_in_hint: async () => (signedOut ? c.hint : "ada@example.com"),
        [c.command]: async () => {
          signedOut = true;
          return workspaceDocument({ account: { ...SIGNED_OUT, message: c.message } });
        },
      });
      const container = await renderArea("Accounts");
      await click(button(container, c.action));
      await settle();
      expect(callsOf(invoke, c.command), c.action).toEqual([{}]);
      expect(text(container, ".account-session .account-session-message"), c.action).toBe(c.message);
      expect(element<HTMLInputElement>(container, "input[name=handle]").value, c.action).toBe(c.hint ?? "");
      unmount();
    }
  });

  it("keeps the account when sign-out is refused and shows why", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_IN }),
      sign_out_account: () => Promise.reject(HTML_SENTENCE),
    });
    const container = await renderArea("Accounts");
    await click(button(container, "Sign out"));
    expect(text(container, ".account-session-error")).toBe(HTML_SENTENCE);
    expect(text(container, ".account-signed-in-email")).toBe("ada@example.com");
  });

  it("asks to sign in again when the session could not be renewed, and both ways out work", async () => {
    const REFUSED = {
      ...SIGNED_IN,
      status: "reconnect_required",
      message: "Your Corvantis session has ended. Sign in again to continue.",
    };
    const cases = [
      { action: "Sign in again", command: "reconnect_account", hint: "ada@example.com" },
      { action: "Sign out", command: "sign_out_account", hint: null },
    ];
    for (const c of cases) {
      let signedOut = false;
      const invoke = bridgeAnswering({
        bootstrap_workspace: async () => workspaceDocument({ account: signedOut ? SIGNED_OUT : REFUSED }),
        read_account_sign_in_hint: async () => (signedOut ? c.hint : null),
        [c.command]: async () => {
          signedOut = true;
          return workspaceDocument({ account: SIGNED_OUT });
        },
      });
      const container = await renderArea("Accounts");
      // The account is not called signed in above the notice that it is not.
      expect(text(container, ".account-signed-in-as"), c.action).toBe("Last signed in as ada@example.com (Ada)");
      const alert = element<HTMLElement>(container, ".account-reconnect-required");
      expect(alert.getAttribute("role"), c.action).toBe("alert");
      expect(text(container, ".account-reconnect-required .account-session-message"), c.action).toBe(REFUSED.message);
      // One way to sign in again, not a second "Reconnect" beside it.
      expect(container.querySelectorAll(".account-session button").length, c.action).toBe(2);
      await click(button(container, c.action));
      await settle();
      expect(callsOf(invoke, c.command), c.action).toEqual([{}]);
      expect(element<HTMLInputElement>(container, "input[name=handle]").value, c.action).toBe(c.hint ?? "");
      unmount();
    }
  });

  it("reads the account again on opening, so a session that ended meanwhile shows", async () => {
    let reads = 0;
    bridgeAnswering({
      bootstrap_workspace: async () => {
        reads += 1;
        return workspaceDocument({
          account: reads === 1 ? SIGNED_IN : { ...SIGNED_IN, status: "reconnect_required", message: "Ended." },
        });
      },
    });
    const container = await renderArea("Accounts");
    await settle();
    expect(text(container, ".account-reconnect-required .account-session-message")).toBe("Ended.");
  });
});
