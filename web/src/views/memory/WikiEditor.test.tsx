// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { coreSentence, bridgeAnswering, button, callsOf, click, deferred, element, render, settle, text, texts, type, unmount } from "../../testing/dom";
import { discardUnsavedWikiEdit, WikiEditor } from "./WikiEditor";
import { localTime } from "../words";

afterEach(() => {
  unmount();
  discardUnsavedWikiEdit();
});

const HOSTILE = '# Plan\n<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>\n';
const ACCOUNT = "account:ada";

function item(id: string, revision: number, body: string, overrides: Record<string, unknown> = {}) {
  return {
    id,
    kind: "page",
    title: `Title of ${id}`,
    body,
    revision,
    versionId: `${id}.v${revision}`,
    updatedAt: `2026-12-0${revision}T00:00:00.000Z`,
    deleted: false,
    sourceVersionIds: [],
    ...overrides,
  };
}

function wiki(items: unknown[], accountRef = ACCOUNT) {
  return { accountRef, id: "wiki.default", name: "Default Wiki", items };
}

function field<T extends HTMLInputElement | HTMLTextAreaElement>(container: HTMLElement, id: string) {
  return element<T>(container, `#${id}`);
}

type Request = Record<string, unknown>;

function requestsOf(invoke: ReturnType<typeof bridgeAnswering>): Request[] {
  return callsOf(invoke, "mutate_default_wiki").map((args) => args.request as Request);
}

describe("default wiki editor", () => {
  it("edits a page over its revision, lists the new version and shows an old one as text", async () => {
    let stored = [item("page-plan", 1, HOSTILE), item("source-a", 1, "from a file", { kind: "source" })];
    let history = [item("page-plan", 1, HOSTILE)];
    const invoke = bridgeAnswering({
      read_default_wiki: async () => wiki(stored),
      read_wiki_versions: async () => history,
      mutate_default_wiki: async (args) => {
        const r = args.request as { id: string; title: string; body: string; expectedRevision: number };
        const next = item(r.id, r.expectedRevision + 1, r.body, { title: r.title.trim() });
        stored = [next, stored[1]!];
        history = [next, ...history];
        return wiki(stored);
      },
    });
    const container = await render(<WikiEditor />);
    expect(text(container, "#wiki-title")).toBe("Default Wiki");
    expect(texts(container, ".wiki-item-title")).toEqual(["Title of page-plan", "Title of source-a"]);

    await click(button(container, "Open page-plan"));
    expect(field<HTMLTextAreaElement>(container, "wiki-item-body").value).toBe(HOSTILE);
    expect(text(container, "#wiki-revision")).toBe("Revision 1");
    await click(element(container, "#wiki-versions-show"));
    expect(callsOf(invoke, "read_wiki_versions")).toEqual([{ accountRef: ACCOUNT, itemId: "page-plan" }]);
    expect(texts(container, ".wiki-version-label")).toEqual([`Revision 1 (${localTime("2026-12-01T00:00:00.000Z")}): Title of page-plan`]);

    await type(field<HTMLInputElement>(container, "wiki-item-title"), "  Plan  ");
    await type(field<HTMLTextAreaElement>(container, "wiki-item-body"), "# Plan\nsecond\n");
    await click(element(container, "#wiki-save"));
    const [sent] = requestsOf(invoke);
    expect(sent).toEqual({
      accountRef: ACCOUNT,
      requestId: expect.stringMatching(/^wiki-save-[0-9a-f]{32}$/),
      id: "page-plan",
      expectedRevision: 1,
      action: "save",
      kind: "page",
      title: "  Plan  ",
      body: "# Plan\nsecond\n",
      sourceVersionIds: [],
    });
    // The open versions follow the save, and the editor shows what the core stored.
    expect(text(container, "#wiki-save-saved")).toBe("Page saved.");
    expect(text(container, "#wiki-revision")).toBe("Revision 2");
    expect(field<HTMLInputElement>(container, "wiki-item-title").value).toBe("Plan");
    expect(texts(container, ".wiki-version-label")).toEqual([
      `Revision 2 (${localTime("2026-12-02T00:00:00.000Z")}): Plan`,
      `Revision 1 (${localTime("2026-12-01T00:00:00.000Z")}): Title of page-plan`,
    ]);

    await click(button(container, "View revision 1"));
    expect(text(container, "#wiki-version-heading")).toBe("Revision 1: Title of page-plan");
    expect(text(container, "#wiki-version-body")).toBe(HOSTILE);
    expect(container.querySelector("img, script")).toBeNull();

    // A second save names the revision the first one left, under a new request id.
    await type(field<HTMLTextAreaElement>(container, "wiki-item-body"), "third");
    await click(element(container, "#wiki-save"));
    const [first, second] = requestsOf(invoke);
    expect(second).toMatchObject({ expectedRevision: 2, body: "third" });
    expect(second!.requestId).not.toBe(first!.requestId);
  });

  it("creates a new page over revision 0 and keeps a source's kind and references when saving it", async () => {
    const source = item("source-a", 4, "from a file", { kind: "source", sourceVersionIds: [] });
    const page = item("page-links", 2, "cites", { sourceVersionIds: ["source-a.v4"] });
    const stored = new Map<string, unknown>([
      [page.id, page],
      [source.id, source],
    ]);
    const invoke = bridgeAnswering({
      read_default_wiki: async () => wiki([...stored.values()]),
      mutate_default_wiki: async (args) => {
        const r = args.request as { id: string; expectedRevision: number; title: string; body: string; kind: string };
        stored.set(r.id, item(r.id, r.expectedRevision + 1, r.body, { title: r.title, kind: r.kind }));
        return wiki([...stored.values()]);
      },
    });
    const container = await render(<WikiEditor />);
    await click(element(container, "#wiki-new"));
    expect(text(container, "#wiki-revision")).toBe("Not saved yet");
    expect(container.querySelector("#wiki-versions-show")).toBeNull();
    await type(field<HTMLInputElement>(container, "wiki-item-title"), "Groceries");
    await type(field<HTMLTextAreaElement>(container, "wiki-item-body"), "- bread");
    await click(element(container, "#wiki-save"));

    await click(button(container, "Open page-links"));
    await click(element(container, "#wiki-save"));
    await click(button(container, "Open source-a"));
    await click(element(container, "#wiki-save"));

    const [created, cited, filed] = requestsOf(invoke);
    expect(created).toMatchObject({ expectedRevision: 0, kind: "page", title: "Groceries", body: "- bread", sourceVersionIds: [] });
    expect(created!.id).toMatch(/^page-[0-9a-f]{32}$/);
    expect(cited).toMatchObject({ id: "page-links", expectedRevision: 2, kind: "page", sourceVersionIds: ["source-a.v4"] });
    expect(filed).toMatchObject({ id: "source-a", expectedRevision: 4, kind: "source", sourceVersionIds: [] });
    expect(texts(container, ".wiki-item-title")).toContain("Groceries");
  });

  it("sends one save per click burst and opens no other item while it is pending", async () => {
    const pending = deferred<unknown>();
    const invoke = bridgeAnswering({
      read_default_wiki: async () => wiki([item("page-a", 1, "a"), item("page-b", 1, "b")]),
      mutate_default_wiki: async () => pending.promise,
    });
    const container = await render(<WikiEditor />);
    await click(button(container, "Open page-a"));
    await type(field<HTMLTextAreaElement>(container, "wiki-item-body"), "a2");
    await click(element(container, "#wiki-save"));
    await click(element(container, "#wiki-save"));
    expect(requestsOf(invoke)).toHaveLength(1);
    expect(button(container, "Open page-b").disabled).toBe(true);
    expect(element<HTMLButtonElement>(container, "#wiki-new").disabled).toBe(true);
    pending.resolve(wiki([item("page-a", 2, "a2"), item("page-b", 1, "b")]));
    await settle();
    expect(text(container, "#wiki-revision")).toBe("Revision 2");
    expect(button(container, "Open page-b").disabled).toBe(false);
  });

  it.each([
    {
      case: "the page moved on meanwhile",
      refusal: "wiki expected revision is stale",
      after: wiki([item("page-plan", 5, "someone else's text")]),
      note: "Wiki read again: this item is now at revision 5. Your text is kept; saving writes it over that revision.",
      next: { accountRef: ACCOUNT, expectedRevision: 5 },
    },
    {
      case: "another account signed in meanwhile",
      refusal: "Wiki account changed; refresh before saving",
      after: wiki([], "account:bea"),
      note: "Wiki read again: this item is not stored for the signed-in account. Your text is kept; saving creates it.",
      next: { accountRef: "account:bea", expectedRevision: 0 },
    },
  ])("shows the refusal when $case verbatim, keeps the typed text and saves again after a refresh", async ({ refusal, after, note, next }) => {
    let reads = 0;
    let saves = 0;
    const invoke = bridgeAnswering({
      read_default_wiki: async () => (++reads === 1 ? wiki([item("page-plan", 4, "old")]) : after),
      mutate_default_wiki: async (args) => {
        saves += 1;
        if (saves === 1) return Promise.reject(refusal);
        const r = args.request as { accountRef: string; expectedRevision: number; body: string };
        return wiki([item("page-plan", r.expectedRevision + 1, r.body)], r.accountRef);
      },
    });
    const container = await render(<WikiEditor />);
    await click(button(container, "Open page-plan"));
    await type(field<HTMLInputElement>(container, "wiki-item-title"), "My title");
    await type(field<HTMLTextAreaElement>(container, "wiki-item-body"), "my long careful edit");
    await click(element(container, "#wiki-save"));
    expect(text(container, "#wiki-save-error")).toBe(refusal);
    expect(field<HTMLInputElement>(container, "wiki-item-title").value).toBe("My title");
    expect(field<HTMLTextAreaElement>(container, "wiki-item-body").value).toBe("my long careful edit");

    await click(element(container, "#wiki-refresh"));
    expect(reads).toBe(2);
    expect(text(container, "#wiki-refreshed")).toBe(note);
    expect(container.querySelector("#wiki-save-error")).toBeNull();
    expect(container.querySelector("#wiki-refresh")).toBeNull();
    expect(field<HTMLTextAreaElement>(container, "wiki-item-body").value).toBe("my long careful edit");

    await click(element(container, "#wiki-save"));
    const requests = requestsOf(invoke);
    expect(requests[0]).toMatchObject({ accountRef: ACCOUNT, expectedRevision: 4, body: "my long careful edit" });
    expect(requests[1]).toMatchObject({ ...next, id: "page-plan", title: "My title", body: "my long careful edit" });
    expect(text(container, "#wiki-save-saved")).toBe("Page saved.");
    expect(container.querySelector("#wiki-refreshed")).toBeNull();
  });

  it.each([
    ["the first read", "read_default_wiki", "memory authorization denied: no active authenticated Corvantis account", "#wiki-error"],
    ["the versions", "read_wiki_versions", "Wiki account changed; refresh before reading", "#wiki-versions-error"],
  ])("shows a refusal of %s verbatim", async (_, command, refusal, where) => {
    bridgeAnswering({
      read_default_wiki: async () => wiki([item("page-plan", 2, "x")]),
      [command]: async () => Promise.reject(refusal),
    });
    const container = await render(<WikiEditor />);
    if (command === "read_wiki_versions") {
      await click(button(container, "Open page-plan"));
      await click(element(container, "#wiki-versions-show"));
      expect(container.querySelector(".wiki-versions")).toBeNull();
    } else {
      expect(container.querySelector(".wiki-items, #wiki-new")).toBeNull();
    }
    expect(coreSentence(container, where)).toBe(refusal);
  });
  // Regression: the memory area mounts the editor again after an import,
  // which dropped an edit not saved yet.
  it("keeps an unsaved edit when it is mounted again, for its account only, until it is saved", async () => {
    let account = ACCOUNT;
    let stored = [item("page-plan", 1, "old body")];
    // Each mount gets its bridge anew (unmount takes it away).
    const mount = () => {
      const invoke = bridgeAnswering({
        read_default_wiki: async () => wiki(stored, account),
        mutate_default_wiki: async (args) => {
          const r = args.request as { id: string; title: string; body: string; expectedRevision: number };
          stored = [item(r.id, r.expectedRevision + 1, r.body, { title: r.title })];
          return wiki(stored, account);
        },
      });
      return { invoke, mounted: render(<WikiEditor />) };
    };
    let container = await mount().mounted;
    await click(button(container, "Open page-plan"));
    await type(field<HTMLTextAreaElement>(container, "wiki-item-body"), "typed before the import");
    unmount();

    const second = mount();
    container = await second.mounted;
    expect(field<HTMLTextAreaElement>(container, "wiki-item-body").value).toBe("typed before the import");
    expect(text(container, "#wiki-revision")).toBe("Revision 1");
    await click(element(container, "#wiki-save"));
    expect(requestsOf(second.invoke).map((r) => [r.body, r.expectedRevision])).toEqual([["typed before the import", 1]]);
    unmount();

    // Saved: a new mount starts with no item open.
    container = await mount().mounted;
    expect(container.querySelector("#wiki-item-body")).toBeNull();
    await click(button(container, "Open page-plan"));
    await type(field<HTMLTextAreaElement>(container, "wiki-item-body"), "typed for ada");
    unmount();

    // Another account signed in meanwhile: the text is not shown to it.
    account = "account:bob";
    container = await mount().mounted;
    expect(container.querySelector("#wiki-item-body")).toBeNull();
    unmount();
    account = ACCOUNT;
    container = await mount().mounted;
    expect(container.querySelector("#wiki-item-body")).toBeNull();
  });
});
