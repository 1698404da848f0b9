// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, element, render, settle, text, texts, type, unmount } from "../testing/dom";
import { VelmarrSkills } from "./VelmarrSkills";

afterEach(unmount);

function skill(id: string, name: string, enabled: boolean, markdown: string, doctrineHash: string) {
  return {
    id, name, enabled, source: "talix-native", managedBy: "agent", triggerDescription: `Use ${name}.`, doctrineVersion: "1",
    doctrineHash, doctrinePath: `/w/skills/${id}/SKILL.md`, markdown, connectedRuntimes: ["codex"], routingSummary: "", usageSummary: [],
  };
}

const STALE = "This doctrine changed after the editor loaded it. Refresh Skills, review the latest doctrine, and apply your edit again.";

describe("Velmarr native skills", () => {
  it("switches a skill for the account and edits a doctrine against the hash it loaded", async () => {
    const refusals = [STALE];
    const invoke = bridgeAnswering({
      velmarr_native_skills: async () => [skill("audit", "Audit", true, "# Audit", "h1"), skill("brevity", "Brevity", false, "# Brief", "h2")],
      velmarr_set_native_skill_enabled: async (args) => skill("brevity", "Brevity", args.enabled as boolean, "# Brief", "h2"),
      velmarr_update_native_skill: async (args) => {
        const refusal = refusals.shift();
        if (refusal) throw refusal;
        return skill("audit", "Audit", true, args.markdown as string, "h3");
      },
    });
    const container = await render(<VelmarrSkills />);
    await settle();
    expect(texts(container, ".velmarr-skill h4")).toEqual(["Audit", "Brevity"]);
    await click(element<HTMLInputElement>(container, '[data-skill="brevity"] input[name="enabled"]'));
    expect(callsOf(invoke, "velmarr_set_native_skill_enabled")).toEqual([{ skillId: "brevity", enabled: true }]);
    expect(element(container, '[data-skill="brevity"]').getAttribute("data-enabled")).toBe("true");

    const audit = element<HTMLElement>(container, '[data-skill="audit"]');
    await click(button(audit, "Edit doctrine"));
    await type(element<HTMLTextAreaElement>(audit, 'textarea[name="doctrine"]'), "# Audit, edited");
    await click(button(audit, "Save doctrine"));
    // A stale edit is refused with the core's sentence; the text stays.
    expect(text(container, ".velmarr-skill-error")).toContain(STALE);
    expect(element<HTMLTextAreaElement>(container, '[data-skill="audit"] textarea[name="doctrine"]').value).toBe("# Audit, edited");
    await click(button(element(container, '[data-skill="audit"]'), "Save doctrine"));
    expect(callsOf(invoke, "velmarr_update_native_skill")).toEqual([
      { skillId: "audit", markdown: "# Audit, edited", baseHash: "h1" },
      { skillId: "audit", markdown: "# Audit, edited", baseHash: "h1" },
    ]);
    expect(container.querySelector('[data-skill="audit"] textarea')).toBeNull();
    expect(container.querySelector(".velmarr-skill-error")).toBeNull();
  });
});
