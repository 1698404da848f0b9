// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, choose, click, element, renderArea, text, type, unmount, type Answer } from "../testing/dom";
import { conversation, providerModel, settings, snapshot, summary } from "../testing/ruvek";
import { forgetOpenConversation } from "./ruvek/RuvekChat";
import { generationFieldOf, generationValue } from "../bridge/ruvekGeneration";

afterEach(() => {
  unmount();
  forgetOpenConversation();
});

const DEFAULTS = settings({ temperature: 0.7, topP: null, maxOutputTokens: 512 });
const NOTES = { temperature: null, topP: "Anthropic takes top-p only without a temperature: with both set, top-p is not sent.", maxOutputTokens: null };

function area(answers: Record<string, Answer> = {}, over: Record<string, unknown> = {}) {
  return bridgeAnswering({
    read_ruvek_runtime_snapshot: async () =>
      snapshot({ settings: DEFAULTS, generationNotes: NOTES, maxOutputTokensCeiling: 4096, ...over }),
    list_ruvek_models: async () => [providerModel("gpt-test", "GPT Test"), providerModel("gpt-big")],
    read_ruvek_conversation: async () => conversation({ summary: summary({ temperature: 0.2 }) }),
    ...answers,
  });
}

const field = (container: HTMLElement, id: string) => element<HTMLInputElement>(container, `#${id}`);

describe("what each sampling field sends and which refusal is its own", () => {
  it.each([
    ["", null],
    ["  ", null],
    ["0", 0],
    [" 1.5 ", 1.5],
    [".5", 0.5],
    ["2e0", 2],
    ["-0.1", -0.1],
    ["warm", "warm"],
    ["1,5", "1,5"],
    ["0x10", "0x10"],
  ])("%j is sent as %j", (typed, sent) => {
    expect(generationValue(typed)).toBe(sent);
  });

  it.each([
    ["Ruvek temperature must be a number between 0 and 2", "temperature"],
    ["Ruvek top-p must be a number between 0 and 1", "topP"],
    ["Ruvek maximum answer length must be a whole number of tokens between 1 and 4096", "maxOutputTokens"],
    ["Ruvek maximum answer length of 9000 tokens is more than the model's context of 4096 tokens", "maxOutputTokens"],
    ["Ruvek tool concurrency must be between 1 and 32", null],
    ["Unable to load Ruvek conversation: no rows returned", null],
  ])("%s belongs to %s", (sentence, key) => {
    expect(generationFieldOf(sentence)).toBe(key);
  });
});

describe("Ruvek settings: the account's sampling defaults", () => {
  async function openSettings(container: HTMLElement) {
    await click(element(container, "#ruvek-section-settings"));
  }

  it("shows the stored defaults, each range and the provider's note, and saves what was typed", async () => {
    const invoke = area({ update_ruvek_runtime_settings: async ({ input }) => settings(input as Record<string, unknown>) });
    const container = await renderArea("Ruvek");
    await openSettings(container);
    expect(field(container, "ruvek-settings-temperature").value).toBe("0.7");
    expect(field(container, "ruvek-settings-topP").value).toBe("");
    expect(field(container, "ruvek-settings-maxOutputTokens").value).toBe("512");
    expect(text(container, "#ruvek-settings-maxOutputTokens-hint")).toBe("1 to 4096; empty: the provider's default");
    expect(text(container, "#ruvek-settings-topP-note")).toBe(NOTES.topP);
    expect(container.querySelector("#ruvek-settings-temperature-note")).toBeNull();
    expect(field(container, "ruvek-settings-topP").getAttribute("aria-describedby")).toBe("ruvek-settings-topP-hint ruvek-settings-topP-note");

    await type(field(container, "ruvek-settings-temperature"), "");
    await type(field(container, "ruvek-settings-topP"), "0.9");
    await type(field(container, "ruvek-settings-maxOutputTokens"), " 2048 ");
    await click(button(container, "Save settings"));
    const [call] = callsOf(invoke, "update_ruvek_runtime_settings");
    expect(call!.input).toMatchObject({ temperature: null, topP: 0.9, maxOutputTokens: 2048, allowCustomModel: false });
    expect(text(container, "#ruvek-settings-done")).toBe("Settings saved.");
  });

  it.each([
    ["temperature", "3", "Ruvek temperature must be a number between 0 and 2"],
    ["topP", "most", "Ruvek top-p must be a number between 0 and 1"],
    ["maxOutputTokens", "9000", "Ruvek maximum answer length of 9000 tokens is more than the model's context of 4096 tokens"],
  ])("shows the refusal of %s beside it and keeps every typed value", async (key, typed, sentence) => {
    const invoke = area({ update_ruvek_runtime_settings: () => Promise.reject(sentence) });
    const container = await renderArea("Ruvek");
    await openSettings(container);
    await type(field(container, "ruvek-settings-maxContextMessages"), "30");
    await type(field(container, `ruvek-settings-${key}`), typed);
    await click(button(container, "Save settings"));
    expect(callsOf(invoke, "update_ruvek_runtime_settings")[0]!.input).toMatchObject({ [key]: key === "topP" ? "most" : Number(typed) });
    expect(text(container, `#ruvek-settings-${key}-error`)).toBe(sentence);
    expect(field(container, `ruvek-settings-${key}`).getAttribute("aria-invalid")).toBe("true");
    expect(container.querySelector("#ruvek-settings-error")).toBeNull();
    expect(container.querySelectorAll(".form-error")).toHaveLength(1);
    expect(field(container, `ruvek-settings-${key}`).value).toBe(typed);
    expect(field(container, "ruvek-settings-maxContextMessages").value).toBe("30");
    // Mending the field takes its sentence away.
    await type(field(container, `ruvek-settings-${key}`), "1");
    expect(container.querySelector(`#ruvek-settings-${key}-error`)).toBeNull();
  });

  it("keeps another refusal on the form's own line", async () => {
    const sentence = "Ruvek tool concurrency must be between 1 and 32";
    area({ update_ruvek_runtime_settings: () => Promise.reject(sentence) });
    const container = await renderArea("Ruvek");
    await openSettings(container);
    await click(button(container, "Save settings"));
    expect(text(container, "#ruvek-settings-error")).toBe(sentence);
    expect(container.querySelectorAll(".ruvek-generation-field .form-error")).toHaveLength(0);
  });

  it("keeps the defaults when the chat's model picker changes the model", async () => {
    const invoke = area({ update_ruvek_runtime_settings: async ({ input }) => settings(input as Record<string, unknown>) });
    const container = await renderArea("Ruvek");
    await choose(element(container, "#ruvek-chat-model"), "gpt-big");
    expect(callsOf(invoke, "update_ruvek_runtime_settings")[0]!.input).toMatchObject({
      model: "gpt-big",
      temperature: 0.7,
      topP: null,
      maxOutputTokens: 512,
    });
  });
});

describe("a conversation's own answer settings", () => {
  async function openPanel(container: HTMLElement) {
    await click(button(container, "Trip plans"));
    const toggle = element<HTMLButtonElement>(container, "#ruvek-title-generation");
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    await click(toggle);
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
  }

  it("shows its own values over the defaults an empty field follows, and saves them with its id", async () => {
    const invoke = area({
      update_ruvek_runtime_settings: async ({ input }) => summary({ ...(input as object), conversationId: "conv-1" }),
    });
    const container = await renderArea("Ruvek");
    await openPanel(container);
    expect(field(container, "ruvek-generation-temperature").value).toBe("0.2");
    expect(field(container, "ruvek-generation-topP").value).toBe("");
    expect(field(container, "ruvek-generation-topP").placeholder).toBe("the provider's default");
    expect(field(container, "ruvek-generation-maxOutputTokens").placeholder).toBe("the default (512)");
    expect(text(container, "#ruvek-generation-topP-note")).toBe(NOTES.topP);

    await type(field(container, "ruvek-generation-maxOutputTokens"), "64");
    const readsBefore = callsOf(invoke, "read_ruvek_conversation").length;
    await click(button(container, "Save"));
    expect(callsOf(invoke, "update_ruvek_runtime_settings")).toEqual([
      { input: { conversationId: "conv-1", temperature: 0.2, topP: null, maxOutputTokens: 64 } },
    ]);
    expect(text(container, "#ruvek-generation-done")).toBe("Saved for this conversation.");
    expect(callsOf(invoke, "read_ruvek_conversation").length).toBeGreaterThan(readsBefore);

    await click(button(container, "Use the defaults"));
    expect(callsOf(invoke, "update_ruvek_runtime_settings")[1]).toEqual({
      input: { conversationId: "conv-1", temperature: null, topP: null, maxOutputTokens: null },
    });
    for (const key of ["temperature", "topP", "maxOutputTokens"]) expect(field(container, `ruvek-generation-${key}`).value).toBe("");
    expect(text(container, "#ruvek-generation-done")).toBe("This conversation follows the defaults.");
  });

  it("shows a refusal beside its field and loses nothing typed", async () => {
    const sentence = "Ruvek maximum answer length must be a whole number of tokens between 1 and 4096";
    area({ update_ruvek_runtime_settings: () => Promise.reject(sentence) });
    const container = await renderArea("Ruvek");
    await openPanel(container);
    await type(field(container, "ruvek-generation-topP"), "0.5");
    await type(field(container, "ruvek-generation-maxOutputTokens"), "12.5");
    await click(button(container, "Save"));
    expect(text(container, "#ruvek-generation-maxOutputTokens-error")).toBe(sentence);
    expect(container.querySelector("#ruvek-generation-error")).toBeNull();
    expect(field(container, "ruvek-generation-topP").value).toBe("0.5");
    expect(field(container, "ruvek-generation-maxOutputTokens").value).toBe("12.5");
    // A clear that is refused keeps the fields as typed too.
    await click(button(container, "Use the defaults"));
    expect(field(container, "ruvek-generation-topP").value).toBe("0.5");
  });
});
