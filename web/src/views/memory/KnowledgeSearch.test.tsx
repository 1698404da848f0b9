// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, deferred, element, render, settle, text, texts, type, unmount } from "../../testing/dom";
import { KnowledgeSearch } from "./KnowledgeSearch";

afterEach(unmount);

const FOLDERS_UNREADABLE =
  "Your knowledge folders could not be searched: their index could not be read. Add the folders again under Memory › Import.";
const NOTES_UNSEARCHED = "Your notes could not be searched just now. Ask again in a moment.";
const HOSTILE = 'Provider said <img src=x onerror="window.pwned=1">';

const note = { kind: "note", sourceId: "mem-1", title: "Lake house", openTarget: "mem-1", page: null, heading: "", text: "The spare key is under the blue flowerpot.", score: 0.03 };
const pdfPage = { kind: "file", sourceId: "f1/harbour.pdf", title: "harbour.pdf", openTarget: "/home/ada/harbour.pdf", page: 287, heading: "", text: "The ledger was kept by Ilse Vantor.", score: 0.02 };

async function search(answer: () => Promise<unknown>, query = "lake house key") {
  const invoke = bridgeAnswering({ search_knowledge: answer });
  const container = await render(<KnowledgeSearch />);
  await type(element(container, "#knowledge-search-query"), query);
  await click(button(container, "Search"));
  return { invoke, container };
}

describe("searching the account's knowledge", () => {
  it.each([
    ["everything searched", { passages: [note, pdfPage], leftOut: [] }, [], ["Lake house", "harbour.pdf, page 287"]],
    ["the folders left out beside the notes' passage", { passages: [note], leftOut: [FOLDERS_UNREADABLE] }, [FOLDERS_UNREADABLE], ["Lake house"]],
    ["every source left out, one line each", { passages: [], leftOut: [NOTES_UNSEARCHED, FOLDERS_UNREADABLE] }, [NOTES_UNSEARCHED, FOLDERS_UNREADABLE], []],
    ["a sentence that looks like markup, as text", { passages: [], leftOut: [HOSTILE] }, [HOSTILE], []],
  ])("shows %s", async (_label, answer, lines, sources) => {
    const { invoke, container } = await search(async () => answer);
    expect(callsOf(invoke, "search_knowledge")).toEqual([{ input: { query: "lake house key" } }]);
    expect(texts(container, ".knowledge-search-left-out-line")).toEqual(lines);
    expect(texts(container, ".knowledge-search-source")).toEqual(sources);
    expect(text(container, ".knowledge-search-none")).toBe(sources.length === 0 ? "No passage found." : null);
    // The lines stand above the results, where they are read first.
    const list = container.querySelector("#knowledge-search-left-out");
    const results = container.querySelector("#knowledge-search-results, .knowledge-search-none");
    if (list !== null && results !== null) expect(list.compareDocumentPosition(results) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(container.querySelector("img")).toBeNull();
  });

  it("says the core's refusal in place of results, and waits while the core searches", async () => {
    const pending = deferred<unknown>();
    const { invoke, container } = await search(() => pending.promise);
    expect(element<HTMLButtonElement>(container, "#knowledge-search-run").disabled).toBe(true);
    await click(button(container, "Search"));
    expect(callsOf(invoke, "search_knowledge")).toHaveLength(1);
    pending.reject(new Error("A knowledge search can be at most 1,000 characters; shorten it."));
    await settle();
    expect(callsOf(invoke, "search_knowledge")).toHaveLength(1);
    expect(text(container, "#knowledge-search-error")).toBe("A knowledge search can be at most 1,000 characters; shorten it.");
    expect(container.querySelector(".knowledge-search-result")).toBeNull();
  });
});
