// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { RuntimeMemoryCandidate, RuntimeMemoryScan } from "../../bridge/knowledgeImport";
import { malformedMemorySentence } from "../../bridge/memory";
import { coreSentence, bridgeAnswering, button, callsOf, click, deferred, element, render, settle, text, texts, unmount, type Answer } from "../../testing/dom";
import { RuntimeMemoryReview } from "./RuntimeMemoryReview";

afterEach(unmount);

const NOTICE =
  "Discovery returns metadata only; it never returns source text. Runtime memory may contain personal content, so review the named local source before importing. Session/auth files are excluded by file type; accepted imports remain source material rather than governed profile facts.";
const WITHHELD = "Content withheld. Review this runtime memory section locally before importing.";
const CHANGED = "Runtime memory candidates changed after discovery. Review the fresh proposal before importing.";
const HOSTILE = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>';

function candidate(n: number, changes: Partial<RuntimeMemoryCandidate> = {}): RuntimeMemoryCandidate {
  return {
    candidateId: `runtime.import.candidate.${String(n).repeat(64).slice(0, 64)}`,
    runtime: "claude_code",
    sourceLabel: "Claude Code/CLAUDE.md",
    title: `Claude Code/CLAUDE.md section ${n}`,
    preview: WITHHELD,
    sizeBucket: "under_1_kib",
    ...changes,
  };
}

function scan(candidates: RuntimeMemoryCandidate[], skippedSources: RuntimeMemoryScan["skippedSources"] = []): RuntimeMemoryScan {
  return { candidates, scannedSourceCount: 2, skippedSources, privacyNotice: NOTICE };
}

const FIRST = candidate(1);
const CODEX = candidate(2, {
  runtime: "codex",
  sourceLabel: "Codex/memories/MEMORY.md",
  title: "Codex/memories/MEMORY.md section 1",
  sizeBucket: "4_to_16_kib",
});
const MEMORY_ID = `memory.runtime.import.${"1".repeat(64)}`;
const MARKDOWN = `> Source material imported from a runtime-native cache. TALIX Node remains authoritative; this is not a governed profile fact.\n\n# Build\n${HOSTILE}\n`;

function reportOf(imported: boolean) {
  return { memoryId: MEMORY_ID, imported, sourceAuthority: "talix_node_canonical_runtime_cache_source_only", atomicScope: "single_candidate" };
}

const RECORDS = [
  { memoryId: "profile_fact:name", title: "Name: Ada", markdown: "Ada", kind: "fact" },
  { memoryId: MEMORY_ID, title: "Imported source: Claude Code/CLAUDE.md section 1", markdown: MARKDOWN, kind: "journal" },
];

async function renderReview(answers: Record<string, Answer>) {
  const invoke = bridgeAnswering(answers);
  const container = await render(<RuntimeMemoryReview />);
  return { invoke, container };
}

describe("runtime memory review", () => {
  it("discovers only when asked, shows the notice and the candidates' metadata, and imports one twice: written, then found", async () => {
    let imports = 0;
    const { invoke, container } = await renderReview({
      discover_runtime_memory: async () =>
        scan([FIRST, CODEX], [{ sourceLabel: "Codex/memories/memory_summary.md", reason: "source is not UTF-8 text" }]),
      import_runtime_memory_candidates: async () => reportOf(++imports === 1),
      read_memory_records: async () => RECORDS,
    });
    expect(callsOf(invoke, "discover_runtime_memory")).toEqual([]);
    await click(button(container, "Look for runtime memory"));
    expect(text(container, "#runtime-memory-notice")).toBe(NOTICE);
    expect(text(container, "#runtime-memory-scanned")).toBe("2 memory files read.");
    expect(texts(container, ".runtime-memory-preview")).toEqual([WITHHELD]);
    expect(texts(container, ".runtime-candidate .candidate-title")).toEqual([FIRST.title, CODEX.title]);
    expect(texts(container, ".runtime-candidate .candidate-runtime")).toEqual(["Claude Code", "Codex"]);
    expect(texts(container, ".runtime-candidate .candidate-label")).toEqual([FIRST.sourceLabel, CODEX.sourceLabel]);
    expect(texts(container, ".runtime-candidate .candidate-size")).toEqual(["under 1 KiB", "4 to 16 KiB"]);
    expect(texts(container, ".runtime-skipped-source")).toEqual(["Codex/memories/memory_summary.md: source is not UTF-8 text"]);

    await click(button(container, `Import ${FIRST.title}`));
    expect(callsOf(invoke, "import_runtime_memory_candidates")).toEqual([{ request: { candidateIds: [FIRST.candidateId] } }]);
    expect(element(container, "#runtime-memory-imported").getAttribute("data-imported")).toBe("true");
    expect(element(container, "#runtime-memory-imported").getAttribute("data-memory-id")).toBe(MEMORY_ID);
    expect(text(container, "#runtime-memory-result")).toBe(`Imported as ${MEMORY_ID}.`);
    // The record's Markdown is shown as text: raw HTML in it stays text.
    expect(text(container, "#runtime-memory-imported-markdown")).toBe(MARKDOWN);
    expect(container.querySelector("#runtime-memory img, #runtime-memory script")).toBeNull();

    await click(button(container, `Import ${FIRST.title}`));
    expect(element(container, "#runtime-memory-imported").getAttribute("data-imported")).toBe("false");
    expect(text(container, "#runtime-memory-result")).toBe(`Already imported as ${MEMORY_ID}; nothing was written.`);
    expect(callsOf(invoke, "import_runtime_memory_candidates")).toHaveLength(2);
  });

  it("says so when no section is proposed", async () => {
    const { container } = await renderReview({ discover_runtime_memory: async () => ({ ...scan([]), scannedSourceCount: 0 }) });
    await click(button(container, "Look for runtime memory"));
    expect(text(container, "#runtime-memory-none")).toBe("No sections to import.");
    expect(text(container, "#runtime-memory-scanned")).toBe("0 memory files read.");
    expect(text(container, "#runtime-memory-notice")).toBe(NOTICE);
  });

  it.each([
    ["not one candidate", "Runtime memory import is atomic for exactly one reviewed candidate per request."],
    ["a malformed id", "Runtime memory import contains an invalid candidate id."],
    ["a different record under the id", `Runtime import refused an existing-record conflict for ${MEMORY_ID}`],
    ["nobody signed in", "memory authorization denied: no active authenticated Corvantis account"],
    ["a poisoned lock", "memory command state lock is poisoned"],
  ])("shows the refusal for %s verbatim and keeps the proposal without reading it again", async (_, sentence) => {
    const { invoke, container } = await renderReview({
      discover_runtime_memory: async () => scan([FIRST]),
      import_runtime_memory_candidates: () => Promise.reject(sentence),
    });
    await click(button(container, "Look for runtime memory"));
    await click(button(container, `Import ${FIRST.title}`));
    expect(coreSentence(container, "#runtime-memory-error")).toBe(sentence);
    expect(container.querySelector("#runtime-memory-imported")).toBeNull();
    expect(container.querySelector("#runtime-memory-rediscovered")).toBeNull();
    expect(callsOf(invoke, "discover_runtime_memory")).toHaveLength(1);
    expect(callsOf(invoke, "read_memory_records")).toEqual([]);
    expect(texts(container, ".runtime-candidate .candidate-title")).toEqual([FIRST.title]);
  });

  it.each([
    ["the file changed after the review", scan([candidate(3)])],
    ["another account signed in (its ids differ)", scan([candidate(4, { title: "Claude Code/CLAUDE.md section 1" })])],
    ["the section is gone", scan([])],
  ])("reads the proposal again when %s", async (_, fresh) => {
    let discoveries = 0;
    const { invoke, container } = await renderReview({
      discover_runtime_memory: async () => (++discoveries === 1 ? scan([FIRST]) : fresh),
      import_runtime_memory_candidates: () => Promise.reject(CHANGED),
    });
    await click(button(container, "Look for runtime memory"));
    await click(button(container, `Import ${FIRST.title}`));
    expect(callsOf(invoke, "discover_runtime_memory")).toHaveLength(2);
    expect(coreSentence(container, "#runtime-memory-error")).toBe(CHANGED);
    expect(text(container, "#runtime-memory-rediscovered")).toBe("The memory files were read again: review the fresh proposal below.");
    const ids = [...container.querySelectorAll(".runtime-candidate")].map((row) => row.getAttribute("data-candidate-id"));
    expect(ids).toEqual(fresh.candidates.map((c) => c.candidateId));
    expect(ids).not.toContain(FIRST.candidateId);
  });

  it("sends one command at a time: nothing else starts while an import is pending", async () => {
    const pending = deferred<unknown>();
    const { invoke, container } = await renderReview({
      discover_runtime_memory: async () => scan([FIRST, CODEX]),
      import_runtime_memory_candidates: () => pending.promise,
      read_memory_records: async () => RECORDS,
    });
    await click(button(container, "Look for runtime memory"));
    await click(button(container, `Import ${FIRST.title}`));
    expect(text(container, "#runtime-memory-progress")).toBe("Importing the section…");
    expect(element<HTMLButtonElement>(container, "#runtime-memory-discover").disabled).toBe(true);
    expect(button(container, `Import ${CODEX.title}`).disabled).toBe(true);
    // Even a click that reaches a disabled control's handler is ignored.
    button(container, `Import ${CODEX.title}`).removeAttribute("disabled");
    await click(button(container, `Import ${CODEX.title}`));
    element<HTMLButtonElement>(container, "#runtime-memory-discover").removeAttribute("disabled");
    await click(element(container, "#runtime-memory-discover"));
    expect(callsOf(invoke, "import_runtime_memory_candidates")).toEqual([{ request: { candidateIds: [FIRST.candidateId] } }]);
    expect(callsOf(invoke, "discover_runtime_memory")).toHaveLength(1);

    pending.resolve(reportOf(true));
    await settle();
    expect(text(container, "#runtime-memory-result")).toBe(`Imported as ${MEMORY_ID}.`);
    expect(element<HTMLButtonElement>(container, "#runtime-memory-discover").disabled).toBe(false);
  });

  it.each([
    ["a candidate of an unknown tool", { ...scan([]), candidates: [{ ...FIRST, runtime: "cursor" }] }],
    ["an unknown size bucket", { ...scan([]), candidates: [{ ...FIRST, sizeBucket: "huge" }] }],
    ["no notice", { candidates: [], scannedSourceCount: 0, skippedSources: [] }],
  ])("names the command when discovery answers %s", async (_, answer) => {
    const { container } = await renderReview({ discover_runtime_memory: async () => answer });
    await click(button(container, "Look for runtime memory"));
    expect(coreSentence(container, "#runtime-memory-error")).toBe(malformedMemorySentence("discover_runtime_memory"));
    expect(container.querySelector(".runtime-candidate")).toBeNull();
  });

  it("still reports the import when the record cannot be read back", async () => {
    const { container } = await renderReview({
      discover_runtime_memory: async () => scan([FIRST]),
      import_runtime_memory_candidates: async () => reportOf(true),
      read_memory_records: () => Promise.reject("memory command state lock is poisoned"),
    });
    await click(button(container, "Look for runtime memory"));
    await click(button(container, `Import ${FIRST.title}`));
    expect(text(container, "#runtime-memory-result")).toBe(`Imported as ${MEMORY_ID}.`);
    expect(container.querySelector("#runtime-memory-imported-markdown")).toBeNull();
    expect(container.querySelector("#runtime-memory-error")).toBeNull();
  });
});
