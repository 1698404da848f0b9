// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { coreSentence, callsOf, click, element, renderArea, text, texts, unmount } from "../testing/dom";
import { phoneLinkBridge, READINESS, summary } from "../testing/phoneLink";
import { NOT_REACHABLE_STATUS } from "./PhoneReadiness";

afterEach(unmount);

const AGENTS = [
  { id: "agent.ada", name: "Ada" },
  { id: "agent.bo", name: "Bo" },
  { id: "agent.cy", name: "Cy" },
];

function toggles(container: HTMLElement): Record<string, boolean> {
  const out: Record<string, boolean> = {};
  for (const box of container.querySelectorAll<HTMLInputElement>(".phone-member-toggle")) {
    out[box.dataset.agentId!] = box.checked;
  }
  return out;
}

function toggle(container: HTMLElement, id: string): HTMLInputElement {
  return element<HTMLInputElement>(container, `.phone-member-toggle[data-agent-id="${id}"]`);
}

describe("agents in the export", () => {
  it("starts with all agents, narrows to the selected ones as switches change, and shows a refusal", async () => {
    let included: string[] | null = null;
    const store = (ids: string[]) => {
      included = ids;
      return { scoped: true, includedMemberIds: ids, updatedAt: "2026-03-01T12:00:00Z" };
    };
    const invoke = phoneLinkBridge({
      read_ondova_sync_state_summary: async () => summary({ agents: AGENTS }),
      unpair_ondova_member: async (args) =>
        store((included ?? AGENTS.map((a) => a.id)).filter((id) => id !== args.memberId)),
      pair_ondova_member: async (args) => {
        if (args.memberId === "agent.cy") throw new Error("Stored Ondova member export selection is invalid: EOF");
        return store([...(included ?? []), args.memberId as string].sort());
      },
    });
    const container = await renderArea("Phone link");
    expect(text(container, "#phone-members-scope")).toBe("All agents");
    expect(texts(container, ".phone-member-name")).toEqual(["Ada", "Bo", "Cy"]);
    expect(toggles(container)).toEqual({ "agent.ada": true, "agent.bo": true, "agent.cy": true });

    await click(toggle(container, "agent.bo"));
    expect(text(container, "#phone-members-scope")).toBe("Selected agents only");
    expect(toggles(container)).toEqual({ "agent.ada": true, "agent.bo": false, "agent.cy": true });
    await click(toggle(container, "agent.cy"));
    await click(toggle(container, "agent.bo"));
    expect(toggles(container)).toEqual({ "agent.ada": true, "agent.bo": true, "agent.cy": false });
    expect(callsOf(invoke, "unpair_ondova_member")).toEqual([{ memberId: "agent.bo" }, { memberId: "agent.cy" }]);
    expect(callsOf(invoke, "pair_ondova_member")).toEqual([{ memberId: "agent.bo" }]);

    await click(toggle(container, "agent.cy"));
    expect(text(container, "#phone-members-error")).toBe("Stored Ondova member export selection is invalid: EOF");
    expect(toggle(container, "agent.cy").checked).toBe(false);
    expect(toggle(container, "agent.cy").disabled).toBe(false);
  });
});

describe("phone link readiness", () => {
  it("shows the link's contract, route, folders and redaction rule", async () => {
    phoneLinkBridge();
    const container = await renderArea("Phone link");
    expect(text(container, "#phone-readiness-status")).toBe(READINESS.status);
    expect(text(container, "#phone-readiness-contract")).toBe("talix.continuity.v1");
    expect(text(container, "#phone-readiness-route")).toBe("/v1/continuity");
    // Regression: the protocol's contract id and route stood among the
    // readiness lines; they are under Details.
    expect(element(container, "#phone-readiness-contract").closest("details")).not.toBeNull();
    expect(element(container, "#phone-readiness-facts").textContent).not.toContain("talix.continuity.v1");
    expect(text(container, "#phone-readiness-network")).toBe("On");
    expect(text(container, "#phone-readiness-export")).toBe("/home/ada/TALIX/Ondova Sync");
    expect(text(container, "#phone-readiness-redaction")).toBe(READINESS.redactionPolicy);
  });

  it("does not say ready to pair while no phone can reach this desktop", async () => {
    const repair = "No phone-reachable Tailscale or LAN address was detected. Connect this desktop to Tailscale or a LAN, then refresh pairing.";
    const readiness = {
      ...READINESS,
      status: "TALIX OS is ready to pair and exchange signed continuity events with Ondova from this desktop.",
      pairingServer: { ...READINESS.pairingServer, phoneReady: false, serverUrl: "", transports: [], repair },
    };
    phoneLinkBridge({ read_ondova_sync_readiness: async () => readiness });
    const container = await renderArea("Phone link");
    expect(text(container, "#phone-readiness-status .phone-readiness-plain")).toBe(NOT_REACHABLE_STATUS);
    expect(coreSentence(container, "#phone-readiness-status")).toBe(readiness.status);
    expect(text(container, "#phone-reachable")).toBe("Not yet");
    expect(text(container, "#phone-repair")).toBe(repair);
  });
});
