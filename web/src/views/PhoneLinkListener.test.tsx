// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { PairingServer, TransportSetupResult } from "../bridge/phoneLink";
import { element, coreSentence, bridgeAnswering, button, callsOf, click, deferred, renderArea, settle, text, texts, unmount } from "../testing/dom";
import { workspaceDocument } from "../testing/workspace";

afterEach(unmount);

const NOT_READY: PairingServer = {
  port: 1456,
  bindHost: "127.0.0.1",
  serverUrl: "",
  localhostUrl: "http://127.0.0.1:1456",
  emulatorUrl: "http://10.0.2.2:1456",
  lanUrls: [],
  allUrls: [],
  transports: [],
  phoneReady: false,
  repair:
    "No phone-reachable Tailscale or LAN address was detected. Connect this desktop to Tailscale or a LAN, then refresh pairing.",
};

const READY: PairingServer = {
  ...NOT_READY,
  serverUrl: "https://desk.tail1234.ts.net",
  allUrls: ["https://desk.tail1234.ts.net", "http://100.64.0.7:1456"],
  transports: [{ kind: "tailscale", priority: 0, baseUrl: "https://desk.tail1234.ts.net", tlsRequired: true }],
  phoneReady: true,
  repair: null,
};

const CONFIGURED: TransportSetupResult = {
  outcome: "configured",
  changed: true,
  ready: true,
  message:
    "Tailscale Serve now routes encrypted tailnet HTTPS to the TALIX loopback pairing listener. Secure phone pairing is ready.",
  diagnostics: ["listener=loopback", "serve_config=created-for-talix", "exposure=tailnet-https-only"],
  server: READY,
};

function facts(container: HTMLElement) {
  return {
    address: text(container, "#phone-listener-address"),
    reachable: text(container, "#phone-reachable"),
    serverUrl: text(container, "#phone-server-url"),
    repair: text(container, "#phone-repair"),
  };
}

describe("phone link listener", () => {
  it("shows the listener, runs the Serve setup busy, then shows its outcome and the new record", async () => {
    const setup = deferred<unknown>();
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_ondova_sync_readiness: async () => ({ networkServiceEnabled: true, pairingServer: NOT_READY }),
      configure_ondova_tailscale_serve: () => setup.promise,
    });
    const container = await renderArea("Phone link");
    expect(facts(container)).toEqual({
      address: "127.0.0.1:1456",
      reachable: "Not yet",
      serverUrl: "None yet",
      repair: NOT_READY.repair,
    });
    expect(text(container, "#phone-transports-none")).toBe("None proven yet");
    // The label and its value say one thing once, not "Phone reachable: Phone reachable".
    expect(element(container, "#phone-reachable").previousElementSibling?.textContent).toBe("Reachable from a phone");

    const run = button(container, "Set up Tailscale Serve");
    await click(run);
    expect(run.disabled).toBe(true);
    expect(run.getAttribute("aria-busy")).toBe("true");
    expect(run.textContent).toBe("Setting up Tailscale Serve…");

    setup.resolve(CONFIGURED);
    await settle();
    expect(run.disabled).toBe(false);
    expect(text(container, "#phone-setup-message")).toBe(CONFIGURED.message);
    expect(text(container, "#phone-setup-outcome")).toBe("configured");
    expect(texts(container, "#phone-setup-diagnostics li")).toEqual(CONFIGURED.diagnostics);
    expect(facts(container)).toEqual({
      address: "127.0.0.1:1456",
      reachable: "Yes",
      serverUrl: "https://desk.tail1234.ts.net",
      repair: null,
    });
    expect(texts(container, "#phone-transports li")).toEqual(["https://desk.tail1234.ts.net (tailscale)"]);
    expect(callsOf(invoke, "configure_ondova_tailscale_serve")).toEqual([{}]);
  });

  it("shows refusals and malformed answers as sentences", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_ondova_sync_readiness: async () => ({ pairingServer: { ...NOT_READY, phoneReady: "yes" } }),
      configure_ondova_tailscale_serve: async () => {
        throw new Error("account_authority_denied: sign in with a confirmed Corvantis account before continuity operations");
      },
    });
    const container = await renderArea("Phone link");
    expect(text(container, ".phone-listener-error")).toBe(
      "The core answered read_ondova_sync_readiness with a value that is not what TALIX OS expects.",
    );
    await click(button(container, "Set up Tailscale Serve"));
    // Signed out: the area's one notice says so, the refusal under Details.
    expect(container.querySelector(".phone-setup-error")).toBeNull();
    expect(coreSentence(container, "#phone-account-notice")).toBe(
      "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations",
    );
  });

  it("runs the setup even when the record cannot be read yet, and shows the record the setup made", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_ondova_sync_readiness: () => Promise.reject("Command read_ondova_sync_readiness not found"),
      configure_ondova_tailscale_serve: async () => CONFIGURED,
    });
    const container = await renderArea("Phone link");
    expect(text(container, ".phone-listener-error")).toBe("Command read_ondova_sync_readiness not found");
    await click(button(container, "Set up Tailscale Serve"));
    expect(text(container, ".phone-listener-error")).toBe(null);
    expect(text(container, "#phone-reachable")).toBe("Yes");
    expect(text(container, "#phone-setup-outcome")).toBe("configured");
  });

  it("brackets an IPv6 listener address", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_ondova_sync_readiness: async () => ({ pairingServer: { ...NOT_READY, bindHost: "::1", port: 40123 } }),
    });
    const container = await renderArea("Phone link");
    expect(text(container, "#phone-listener-address")).toBe("[::1]:40123");
  });
});
