// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, deferred, element, emitEvent, renderArea, text, texts, unmount } from "../testing/dom";
import { workspaceDocument } from "../testing/workspace";

afterEach(unmount);

const NAS = {
  address: "10.77.0.20",
  hostname: "nas",
  hostnameSource: "mDNS",
  openPorts: [22, 3001],
  evidence: ["tcp/22 SSH", "tcp/3001 OpenHands/dashboard"],
};

function result(scanId: string, overrides: Record<string, unknown> = {}) {
  return {
    scanId,
    localAddress: "10.77.0.1",
    subnet: "10.77.0.0/24",
    status: "complete",
    scannedHosts: 253,
    totalHosts: 253,
    candidates: [NAS, { address: "10.77.0.30", hostname: null, hostnameSource: null, openPorts: [80], evidence: ["tcp/80 HTTP"] }],
    proof: "mode=local /24 TCP discovery",
    timestamp: "2026-01-01T00:00:00Z",
    ...overrides,
  };
}

function progress(scanId: string, status: string, scanned: number, found: number) {
  return { scanId, status, scannedHosts: scanned, totalHosts: 253, candidateCount: found };
}

describe("local network scan", () => {
  it("shows progress from its own scan's events, lists the hosts and fills the machine form", async () => {
    const answer = deferred<unknown>();
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      scan_local_network: () => answer.promise,
    });
    const container = await renderArea("Machines");
    await click(button(container, "Scan the local network"));
    const scanId = String(callsOf(invoke, "scan_local_network")[0]?.["scanId"]);
    expect(scanId).toMatch(/^[A-Za-z0-9._-]{1,100}$/);

    await emitEvent("local-network-scan-progress", progress(scanId, "scanning", 40, 1));
    expect(text(container, ".scan-progress-text")).toBe("Scanned 40 of 253 hosts, 1 found");
    // another scan's event changes nothing
    await emitEvent("local-network-scan-progress", progress("other", "scanning", 200, 9));
    expect(text(container, ".scan-progress-text")).toBe("Scanned 40 of 253 hosts, 1 found");

    await emitEvent("local-network-scan-progress", progress(scanId, "complete", 253, 2));
    answer.resolve(result(scanId));
    await emitEvent("local-network-scan-progress", progress(scanId, "complete", 253, 2));
    expect(texts(container, ".scan-address")).toEqual(["10.77.0.20", "10.77.0.30"]);
    expect(texts(container, ".scan-name")).toEqual(["nas via mDNS", "Unnamed"]);
    expect(texts(container, "[data-scan-address='10.77.0.20'] li")).toEqual(["tcp/22 SSH", "tcp/3001 OpenHands/dashboard"]);

    await click(button(container, "Add 10.77.0.20 as machine"));
    expect(element<HTMLInputElement>(container, "#machine-name").value).toBe("nas");
    expect(element<HTMLInputElement>(container, "#machine-ssh-host").value).toBe("10.77.0.20");
  });

  it("says Cancelling until the scan answers cancelled", async () => {
    const answer = deferred<unknown>();
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      scan_local_network: () => answer.promise,
      cancel_local_network_scan: async (args) => ({ cancelled: true, ok: true, scanId: args["scanId"] }),
    });
    const container = await renderArea("Machines");
    await click(button(container, "Scan the local network"));
    const scanId = String(callsOf(invoke, "scan_local_network")[0]?.["scanId"]);
    expect(button(container, "Cancel").disabled).toBe(true);
    await emitEvent("local-network-scan-progress", progress(scanId, "scanning", 0, 0));
    await click(button(container, "Cancel"));
    expect(callsOf(invoke, "cancel_local_network_scan")).toEqual([{ scanId }]);
    expect(button(container, "Cancelling…").disabled).toBe(true);
    await emitEvent("local-network-scan-progress", progress(scanId, "cancelling", 60, 0));
    expect(button(container, "Cancelling…")).toBeTruthy();
    answer.resolve(result(scanId, { status: "cancelled", scannedHosts: 70, candidates: [] }));
    await emitEvent("local-network-scan-progress", progress(scanId, "cancelled", 70, 0));
    expect(element(container, ".scan-result").getAttribute("data-scan-status")).toBe("cancelled");
    expect(text(container, ".scan-summary")).toBe("Scan cancelled: 70 of 253 hosts scanned on 10.77.0.0/24, 0 found");
    expect(container.textContent).not.toContain("Cancelling…");
  });

  it("shows why the network is unavailable, from the proof", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      scan_local_network: async (args) =>
        result(String(args["scanId"]), {
          status: "local network unavailable",
          localAddress: "",
          subnet: "",
          scannedHosts: 0,
          totalHosts: 0,
          candidates: [],
          proof:
            "mode=local /24 TCP discovery\nsudo=false\npassword_used=false\nresult=local network unavailable\n" +
            "error=The active address 8.8.8.8 is not a private LAN IPv4 route.",
        }),
    });
    const container = await renderArea("Machines");
    await click(button(container, "Scan the local network"));
    expect(text(container, ".scan-unavailable")).toBe(
      "Local network unavailable: The active address 8.8.8.8 is not a private LAN IPv4 route.",
    );
  });
});
