// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { LocalMachineDiscovery } from "../bridge/machines";
import { bridgeAnswering, button, callsOf, click, deferred, element, renderArea, text, texts, unmount } from "../testing/dom";
import { MACHINE_BUILD, receipt, workspaceDocument } from "../testing/workspace";

const OFFLINE = { ...MACHINE_BUILD, status: "configured" };

const DISCOVERY: LocalMachineDiscovery = {
  machineId: "machine-this-computer",
  hostname: "box-7",
  os: "Debian GNU/Linux 12 (bookworm)",
  services: [
    {
      key: "dizido",
      label: "Dizido Agent",
      runtime: "Dizido",
      installed: true,
      binaryPath: "/usr/bin/dizido",
      version: "Dizido Agent 0.9.1",
      installDirectory: null,
      profiles: ["default"],
      units: [{ name: "dizido-web.service", description: "web ui", activeState: "active", subState: "running", running: true }],
      endpoints: [
        { url: "http://127.0.0.1:9119", host: "127.0.0.1", port: 9119, listening: true, source: "unit description", unit: "dizido-web.service" },
      ],
      status: "running",
      evidence: ["binary /usr/bin/dizido"],
    },
    {
      key: "talix-voice",
      label: "TALIX Voice Service",
      runtime: "TALIX",
      installed: false,
      binaryPath: null,
      version: null,
      installDirectory: null,
      profiles: [],
      units: [],
      endpoints: [],
      status: "not installed",
      evidence: [],
    },
  ],
  dashboards: [
    {
      id: "dashboard-local-dizido-http-127-0-0-1-9119",
      name: "Dizido Agent Dashboard — this machine",
      runtime: "Dizido",
      url: "http://127.0.0.1:9119",
      routeMode: "direct",
      status: "ready",
      evidence: [],
      serviceKey: "dizido",
    },
  ],
  status: "1 of 2 declared services installed, 1 running, 1 dashboard found",
  checkedAt: "2026-01-06T00:00:00Z",
  proof: "mode=read-only local machine discovery\n",
};

afterEach(unmount);

describe("machine status checks", () => {
  it("shows Checking… while the check runs, then the status, time and proof", async () => {
    const answer = deferred<unknown>();
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ machines: [OFFLINE] }),
      run_status_check: () => answer.promise,
      discover_local_machine: async () => DISCOVERY,
    });
    const container = await renderArea("Machines");
    const check = button(container, "Check status of Build Box");
    expect(check.textContent).toBe("Check status");
    expect(container.querySelector(".machine-check-proof")).toBeNull();

    await click(check);
    expect(check.textContent).toBe("Checking…");
    expect(check.disabled).toBe(true);
    expect(callsOf(invoke, "run_status_check")).toEqual([{ machineId: "machine-build" }]);

    const proof = "ssh_target=build-host\nmode=read-only ssh probe\nsudo=false\npassword_used=false\nhostname=build";
    answer.resolve(
      workspaceDocument({
        machines: [{ ...OFFLINE, status: "online" }],
        receipts: [receipt(9, { action: "Machine Status Check", target: "Build Box", result: "ssh reachable", proof })],
      }),
    );
    await click(document.body);
    expect(button(container, "Check status of Build Box").textContent).toBe("Check status");
    expect(text(container, ".machine-status")).toBe("Online");
    expect(text(container, ".machine-check-result")).toBe("ssh reachable");
    expect(text(container, ".machine-check-time")).toBe("2026-01-06T00:00:09Z");
    expect(text(container, ".machine-check-proof-text")).toBe(proof);
  });

  it("shows the core's sentence when the check is refused", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ machines: [OFFLINE] }),
      run_status_check: async () => Promise.reject("Unknown machine id: machine-build"),
      discover_local_machine: async () => DISCOVERY,
    });
    const container = await renderArea("Machines");
    await click(button(container, "Check status of Build Box"));
    expect(text(container, ".machine-check-error")).toBe("Unknown machine id: machine-build");
    expect(button(container, "Check status of Build Box").disabled).toBe(false);
  });
});

describe("this computer", () => {
  it("shows the cached discovery, and Refresh asks for a new one", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      discover_local_machine: async (args) =>
        args.refresh ? { ...DISCOVERY, status: "no declared local services found" } : DISCOVERY,
    });
    const container = await renderArea("Machines");
    expect(callsOf(invoke, "discover_local_machine")).toEqual([{ refresh: false }]);
    expect(text(container, ".this-computer-host")).toBe("box-7");
    expect(text(container, ".this-computer-os")).toBe("Debian GNU/Linux 12 (bookworm)");
    expect(text(container, ".this-computer-summary")).toBe(DISCOVERY.status);
    expect(texts(container, ".local-service-status")).toEqual(["running", "not installed"]);
    expect(text(container, ".local-service-version")).toBe("Dizido Agent 0.9.1");
    expect(texts(container, ".local-service-units li")).toEqual(["dizido-web.service: active (running)"]);
    expect(texts(container, ".local-service-endpoints li")).toEqual([
      "http://127.0.0.1:9119 listening (unit description)",
    ]);
    expect(element<HTMLAnchorElement>(container, ".local-service-dashboards a").href).toBe("http://127.0.0.1:9119/");
    expect(texts(container, ".local-service-evidence li")).toEqual(["binary /usr/bin/dizido"]);

    await click(button(container, "Refresh"));
    expect(callsOf(invoke, "discover_local_machine")).toEqual([{ refresh: false }, { refresh: true }]);
    expect(text(container, ".this-computer-summary")).toBe("no declared local services found");
  });

  it("names the command when the answer has the wrong form", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      discover_local_machine: async () => ({ ...DISCOVERY, services: [{ key: "dizido" }] }),
    });
    const container = await renderArea("Machines");
    expect(text(container, ".this-computer-error")).toContain("discover_local_machine answered in an unexpected form");
  });
});
