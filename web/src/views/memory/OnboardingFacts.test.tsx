// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { coreSentence, bridgeAnswering, callsOf, click, deferred, element, render, settle, text, texts, type, unmount } from "../../testing/dom";
import { OnboardingFacts } from "./OnboardingFacts";

afterEach(unmount);

function fact(key: string, value: string, revision: number) {
  return { key, value, source: "user", confidence: 1, assertionState: "active", revision, updatedAt: "2026-12-01T00:00:00Z" };
}

function userDocument(facts: ReturnType<typeof fact>[] = []) {
  return { markdown: "# User.md\n", facts, renderedAt: "2026-12-17T10:00:00Z" };
}

function documents(facts: ReturnType<typeof fact>[] = []) {
  return { ruvek: { memoryId: "agent_doc:ruvek", markdown: "x", revision: 1, updatedAt: "2026-12-01T00:00:00Z" }, user: userDocument(facts) };
}

function answer(container: HTMLElement, key: string) {
  return element<HTMLTextAreaElement>(container, `#onboarding-${key.replace(/^onboarding_/, "")}`);
}

describe("onboarding answers", () => {
  it("opens with the answers memory holds, saves the changed ones with their source and shows the resulting facts", async () => {
    const invoke = bridgeAnswering({
      read_identity_documents: async () =>
        documents([fact("onboarding_identity", "Ada, a baker", 2), fact("favorite_color", "blue", 1), fact("onboarding_about_me_work", "Early shifts", 1)]),
      save_onboarding_profile_facts: async () => ({
        document: userDocument([
          fact("onboarding_identity", "Ada, a baker in Lisbon", 3),
          fact("onboarding_business", "B".repeat(1200), 1),
          fact("favorite_color", "blue", 1),
        ]),
        truncatedKeys: ["onboarding_business"],
      }),
    });
    const container = await render(<OnboardingFacts />);
    expect(answer(container, "onboarding_identity").value).toBe("Ada, a baker");
    expect(answer(container, "onboarding_tools").value).toBe("");
    expect(texts(container, ".onboarding-fact-list .fact-key")).toEqual(["onboarding_identity", "onboarding_about_me_work"]);
    expect(texts(container, ".onboarding-file legend")).toEqual(["About me", "About business"]);

    await type(answer(container, "onboarding_identity"), "Ada, a baker in Lisbon");
    await type(answer(container, "onboarding_business"), "B".repeat(1300));
    await type(element<HTMLInputElement>(container, "#onboarding-source"), "first-run interview");
    await click(element(container, "#onboarding-save"));

    expect(callsOf(invoke, "save_onboarding_profile_facts")).toEqual([
      {
        facts: [
          { key: "onboarding_identity", value: "Ada, a baker in Lisbon", source: "first-run interview" },
          { key: "onboarding_business", value: "B".repeat(1300), source: "first-run interview" },
        ],
      },
    ]);
    expect(text(container, "#onboarding-saved")).toBe("Answers saved.");
    // The promoted fact the answer retired is gone; facts of other kinds are not listed here.
    expect(texts(container, ".onboarding-fact-list .fact-key")).toEqual(["onboarding_identity", "onboarding_business"]);
    expect(texts(container, ".onboarding-fact-list .fact-revision")).toEqual(["3", "1"]);
    expect(text(container, "#onboarding-truncated")).toBe("Cut to 1,200 characters: Business.");
    expect(answer(container, "onboarding_business").value).toBe("B".repeat(1200));
  });

  it.each([
    { label: "nothing typed", typed: {}, sent: [] },
    { label: "the held text typed again", typed: { onboarding_identity: "Ada" }, sent: [] },
    { label: "a held answer emptied", typed: { onboarding_identity: "" }, sent: [["onboarding_identity", ""]] },
    {
      label: "a new answer beside a held one",
      typed: { onboarding_tools: "An oven" },
      sent: [["onboarding_tools", "An oven"]],
    },
  ])("sends only the answers that differ from the held facts: $label", async ({ typed, sent }) => {
    const invoke = bridgeAnswering({
      read_identity_documents: async () => documents([fact("onboarding_identity", "Ada", 1), fact("onboarding_business", "Bakery", 1)]),
      save_onboarding_profile_facts: async () => ({ document: userDocument(), truncatedKeys: [] }),
    });
    const container = await render(<OnboardingFacts />);
    for (const [key, value] of Object.entries(typed)) await type(answer(container, key), value);
    await click(element(container, "#onboarding-save"));
    expect(callsOf(invoke, "save_onboarding_profile_facts")).toEqual([
      { facts: sent.map(([key, value]) => ({ key, value, source: "onboarding interview" })) },
    ]);
  });

  const SIGNED_OUT = "memory authorization denied: no active authenticated Corvantis account";
  it.each([
    {
      label: "signed out: the first read and the save",
      read: () => Promise.reject(SIGNED_OUT),
      save: () => Promise.reject(SIGNED_OUT),
      loadError: SIGNED_OUT,
      saveError: SIGNED_OUT,
    },
    {
      label: "the save",
      read: async () => documents(),
      save: () => Promise.reject("Profile fact key must use lowercase letters, digits, or underscores."),
      loadError: null,
      saveError: "Profile fact key must use lowercase letters, digits, or underscores.",
    },
    {
      label: "a save answered with the wrong shape",
      read: async () => documents(),
      save: async () => ({ document: userDocument(), truncatedKeys: [7] }),
      loadError: null,
      saveError: "The core answered save_onboarding_profile_facts with a value that is not what it promises.",
    },
  ])("shows a refusal verbatim: $label", async ({ read, save, loadError, saveError }) => {
    bridgeAnswering({ read_identity_documents: read, save_onboarding_profile_facts: save });
    const container = await render(<OnboardingFacts />);
    expect(coreSentence(container, "#onboarding-load-error")).toBe(loadError);
    await type(answer(container, "onboarding_tools"), "An oven and a till");
    await click(element(container, "#onboarding-save"));
    expect(coreSentence(container, "#onboarding-error")).toBe(saveError);
    expect(container.querySelector("#onboarding-saved")).toBeNull();
    expect(container.querySelector(".onboarding-fact-list")).toBeNull();
  });

  it("sends one save while one is pending and keeps the button disabled until the core answers", async () => {
    const pending = deferred<unknown>();
    const invoke = bridgeAnswering({
      read_identity_documents: async () => documents(),
      save_onboarding_profile_facts: () => pending.promise,
    });
    const container = await render(<OnboardingFacts />);
    await type(answer(container, "onboarding_preferences"), "Mornings");
    const save = element<HTMLButtonElement>(container, "#onboarding-save");
    await click(save);
    await click(save);
    expect(callsOf(invoke, "save_onboarding_profile_facts")).toHaveLength(1);
    expect(save.disabled).toBe(true);
    pending.resolve({ document: userDocument([fact("onboarding_preferences", "Mornings", 1)]), truncatedKeys: [] });
    await settle();
    expect(save.disabled).toBe(false);
    expect(texts(container, ".onboarding-fact-list .fact-value")).toEqual(["Mornings"]);
    expect(container.querySelector("#onboarding-truncated")).toBeNull();
  });
});
