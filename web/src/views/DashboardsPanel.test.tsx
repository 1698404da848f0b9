// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { DashboardProfile } from "../bridge/commands";
import { bridgeAnswering, button, callsOf, click, deferred, element, renderArea, text, texts, unmount } from "../testing/dom";
import { MACHINE_BUILD, workspaceDocument } from "../testing/workspace";

const TAILSCALE_OPTION = "Through Tailscale Serve (reachable from every device of your tailnet)";
const TUNNEL_OPTION = "Through an SSH tunnel from this computer";
const LINK = "https://login.tailscale.com/f/serve?node=n1";

const SAVED: DashboardProfile = {
  id: "dashboard-1",
  name: "Dizido Config",
  runtime: "Dizido",
  hostId: MACHINE_BUILD.id,
  url: "http://127.0.0.1:9119/",
  routeMode: "needs-tunnel",
  source: "discovery",
  status: "saved",
  updatedAt: "2026-02-02T00:00:00Z",
};

const DISCOVERY = {
  machineId: MACHINE_BUILD.id,
  machineName: MACHINE_BUILD.name,
  status: "agentic systems found",
  systems: [
    {
      id: "dizido-main",
      runtime: "Dizido",
      name: "Dizido main",
      rootPath: "/home/ada/.dizido",
      status: "installed",
      confidence: 90,
      evidence: ["folder /home/ada/.dizido"],
      agents: [{ name: "main", runtime: "Dizido", path: "/home/ada/.dizido/profiles/main" }],
    },
  ],
  dashboards: [
    {
      name: "Dizido Config",
      runtime: "Dizido",
      url: "http://127.0.0.1:9119/",
      routeMode: "needs-tunnel",
      status: "local-only",
      evidence: ["listener 127.0.0.1:9119"],
    },
  ],
  proof: "ssh_target=build-host",
};

function labelTexts(container: HTMLElement, selector: string) {
  return [...container.querySelectorAll(selector)].map((l) => l.textContent);
}

afterEach(unmount);

describe("agent systems", () => {
  it("discovers on the chosen machine, shows systems and saves a found dashboard", async () => {
    const probe = deferred<unknown>();
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      discover_agent_systems: () => probe.promise,
      save_dashboard: async () => workspaceDocument({ dashboards: [SAVED] }),
    });
    const container = await renderArea("Machines");
    expect(text(container, ".dashboards-none")).toBe("No saved dashboards yet.");
    await click(button(container, "Discover agent systems"));
    expect(text(container, ".agent-discovery-progress")).toBe("Discovering on Build Box…");
    expect(callsOf(invoke, "discover_agent_systems")).toEqual([{ machineId: "machine-build" }]);

    probe.resolve({ state: workspaceDocument(), discovery: DISCOVERY });
    await click(element(container, "#agent-discovery-title"));
    expect(container.querySelector(".agent-discovery-progress")).toBeNull();
    expect(text(container, ".agent-system h4")).toBe("Dizido main");
    expect(text(container, ".agent-system-confidence")).toBe("confidence 90");
    expect(texts(container, ".agent-system-agents li")).toEqual(["main (/home/ada/.dizido/profiles/main)"]);
    expect(texts(container, ".agent-system-evidence li")).toEqual(["folder /home/ada/.dizido"]);

    await click(button(container, "Save dashboard Dizido Config"));
    expect(callsOf(invoke, "save_dashboard")).toEqual([
      {
        input: {
          name: "Dizido Config",
          runtime: "Dizido",
          hostId: "machine-build",
          url: "http://127.0.0.1:9119/",
          routeMode: "needs-tunnel",
          source: "discovery",
        },
      },
    ]);
    expect(texts(container, ".dashboard h4")).toEqual(["Dizido Config"]);
    expect(text(container, ".dashboard-route")).toBe("needs-tunnel");
  });
});

describe("saved dashboards", () => {
  it("names the tailnet exposure before the repair is chosen and sends the chosen repair", async () => {
    const repair = deferred<unknown>();
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ dashboards: [SAVED] }),
      resolve_dashboard_route: () => repair.promise,
    });
    const container = await renderArea("Machines");
    expect(labelTexts(container, ".dashboard-repair label")).toEqual([TAILSCALE_OPTION, TUNNEL_OPTION]);
    expect(text(container, ".dashboard-repair-note")).toContain("every device of your tailnet");
    expect(element<HTMLButtonElement>(container, ".dashboard-repair-run").disabled).toBe(true);
    // No operator state: no grant offered.
    expect(container.querySelector(".dashboard-repair-grant")).toBeNull();

    await click(element(container, "input[value=tunnel]"));
    await click(element(container, ".dashboard-repair-run"));
    expect(text(container, ".dashboard-repair-progress")).toBe("Repairing route… up to 30 s");
    expect(callsOf(invoke, "resolve_dashboard_route")).toEqual([
      { dashboardId: "dashboard-1", forceSessionTunnel: true },
    ]);
    const repaired = { ...SAVED, routeMode: "session-tunnel", status: "session tunnel active" };
    repair.resolve(
      workspaceDocument({
        dashboards: [{ ...repaired, routeMode: "direct" }],
        receipts: [
          {
            id: "receipt-9",
            timestamp: "2026-02-02T00:00:01Z",
            action: "Resolve Dashboard Route",
            target: "Dizido Config",
            result: "session tunnel active",
            proof: "ssh_target=build-host",
          },
        ],
      }),
    );
    await click(element(container, "#dashboards-title"));
    expect(text(container, ".dashboard-proof summary")).toBe("session tunnel active");
    expect(container.querySelector(".dashboard-repair")).toBeNull();
  });

  it("offers the grant and shows the enable link of a Serve setup state", async () => {
    const operator: DashboardProfile = {
      ...SAVED,
      routeMode: "tailscale-operator-required",
      source: `discovery\ntailscale_enable_url=${LINK}`,
    };
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ dashboards: [operator] }),
      resolve_dashboard_route: async () => workspaceDocument({ dashboards: [operator] }),
    });
    const container = await renderArea("Machines");
    expect(element<HTMLAnchorElement>(container, ".dashboard-enable a").href).toBe(LINK);
    await click(button(container, "Grant it with the stored sudo password"));
    expect(callsOf(invoke, "resolve_dashboard_route")).toEqual([
      { dashboardId: "dashboard-1", grantTailscaleOperator: true },
    ]);
  });

  it("opens a dashboard in a window or here, and hides it when the area is left", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ dashboards: [{ ...SAVED, routeMode: "direct" }] }),
      open_dashboard_window: async () => ({
        action: "opened",
        label: "dashboard-0123456789ab",
        ok: true,
        routeMode: "direct",
        title: "Dizido Config",
        url: SAVED.url,
      }),
      mount_dashboard_webview: async () => ({
        action: "created",
        label: "dashboard-embed-0123456789ab",
        ok: true,
        routeMode: "direct",
        title: "Dizido Config",
        url: SAVED.url,
      }),
      hide_dashboard_webview: async () => ({ action: "hidden", labels: [], ok: true }),
    });
    const container = await renderArea("Machines");
    await click(button(container, "Open in window"));
    expect(callsOf(invoke, "open_dashboard_window")).toEqual([
      { url: SAVED.url, dashboardId: "dashboard-1", title: "Dizido Config" },
    ]);
    expect(text(container, ".dashboard-shown")).toBe(" opened");
    await click(button(container, "Show here"));
    const [mounted] = callsOf(invoke, "mount_dashboard_webview");
    expect(mounted).toMatchObject({ url: SAVED.url, dashboardId: "dashboard-1", title: "Dizido Config" });
    expect(Object.keys(mounted!.bounds as object)).toEqual(["x", "y", "width", "height"]);
    expect(text(container, ".dashboard-shown")).toBe(" created");
    expect(callsOf(invoke, "hide_dashboard_webview")).toEqual([]);

    await click(button(container, "Projects"));
    expect(callsOf(invoke, "hide_dashboard_webview")).toEqual([{}]);
  });
});
