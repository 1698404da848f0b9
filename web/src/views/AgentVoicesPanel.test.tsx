// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { AgentProfilePreferenceRecord } from "../bridge/agentVoices";
import { bridgeAnswering, button, callsOf, choose, click, element, render, text, texts, type, unmount } from "../testing/dom";
import {
  AGENT_VOICES_NOT_LOADED,
  AGENT_VOICES_NOT_SAVED,
  AGENT_VOICES_NOTE,
  AGENT_VOICES_SAVED,
  AgentVoicesPanel,
} from "./AgentVoicesPanel";

afterEach(unmount);

const PHONE_RECORD: AgentProfilePreferenceRecord = {
  recordId: "profile.phone.one",
  agentId: "agent.scout",
  revision: 4,
  originDeviceId: "device.ondova.phone.one",
  voicePreferences: {
    voiceChoice: "<b>Nova</b>",
    elevenLabsVoiceId: "v-1",
    elevenLabsVoiceName: "Béa",
    elevenLabsVoiceSource: "Byok",
    textToSpeechProvider: "ElevenLabs",
    voiceRoute: null,
    premiumVoicePreferences: { OpenAI: { voiceId: "alloy", voiceName: "" }, Azure: { voiceId: "a", voiceName: "Ava" } },
  },
};

function input(container: HTMLElement, name: string) {
  return element<HTMLInputElement>(container, `[name="${name}"]`);
}

describe("agent voices panel", () => {
  it("starts an agent without a record from the defaults and saves against the shown record", async () => {
    let saved = 0;
    const invoke = bridgeAnswering({
      read_agent_profile_preferences: async () => [],
      update_agent_profile_preferences: async (args) => ({
        recordId: `profile.desktop.${++saved}`,
        agentId: args["agentId"],
        revision: saved,
        originDeviceId: "device.talix.desktop.a",
        voicePreferences: args["voicePreferences"],
      }),
    });
    const container = await render(<AgentVoicesPanel accountRef="account.42" agents={[{ id: "agent.scout", name: "Scout" }]} />);
    expect(text(container, ".agent-voices-note")).toBe(AGENT_VOICES_NOTE);
    expect(texts(container, ".agent-voices-agents button")).toEqual(["Velmarr", "Ruvek", "Scout"]);

    await click(button(container, "Velmarr"));
    expect(input(container, "voiceChoice").value).toBe("System default");
    expect(input(container, "voiceChoice").maxLength).toBe(128);
    expect(input(container, "elevenLabsVoiceId").value).toBe("");
    expect(element<HTMLSelectElement>(container, '[name="elevenLabsVoiceSource"]').value).toBe("Managed");
    expect(input(container, "textToSpeechProvider").value).toBe("Use app default");
    expect(element<HTMLSelectElement>(container, '[name="voiceRoute"]').value).toBe("AppDefault");

    await type(input(container, "elevenLabsVoiceName"), "Iris");
    await choose(element<HTMLSelectElement>(container, '[name="elevenLabsVoiceSource"]'), "Byok");
    await click(button(container, "Save voice"));
    await click(button(container, "Save voice"));
    const calls = callsOf(invoke, "update_agent_profile_preferences");
    expect(calls[0]).toEqual({
      agentId: "velmarr",
      voicePreferences: {
        voiceChoice: "System default",
        elevenLabsVoiceId: "",
        elevenLabsVoiceName: "Iris",
        elevenLabsVoiceSource: "Byok",
        textToSpeechProvider: "Use app default",
        voiceRoute: "AppDefault",
        premiumVoicePreferences: {},
      },
      expectedRecordId: null,
      expectedAccountRef: "account.42",
    });
    expect(calls[1]?.["expectedRecordId"]).toBe("profile.desktop.1");
    expect(text(container, ".agent-voices-sentence")).toBe(AGENT_VOICES_SAVED);
  });

  it("shows the phone's record as text and says when a save or a load fails", async () => {
    bridgeAnswering({
      read_agent_profile_preferences: async () => [PHONE_RECORD],
      update_agent_profile_preferences: async () => Promise.reject("profile_preferences_conflict: Preferences changed. Refresh before saving."),
    });
    const container = await render(<AgentVoicesPanel accountRef="account.42" agents={[]} />);
    await click(button(container, "agent.scout"));
    expect(input(container, "voiceChoice").value).toBe("<b>Nova</b>");
    expect(container.querySelector("b")).toBeNull();
    expect(texts(container, ".agent-voices-premium-name")).toEqual(["Saved voice", "Ava"]);
    await type(input(container, "premium:OpenAI"), "echo");
    await click(button(container, "Save voice"));
    expect(text(container, ".agent-voices-sentence")).toBe(AGENT_VOICES_NOT_SAVED);

    bridgeAnswering({ read_agent_profile_preferences: async () => Promise.reject("account_authority_denied: …") });
    await click(button(container, "Refresh voices"));
    expect(text(container, ".agent-voices-error")).toBe(AGENT_VOICES_NOT_LOADED);
  });
});
