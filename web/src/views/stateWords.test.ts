import { describe, expect, it } from "vitest";
import { agentWords, scopeWords, stateWords } from "./stateWords";

// Regression: cells showed the stored words as they are: Projects "code" and
// "registered", Skills receipts "approved", Memory's confidence "high",
// Machines "local", the Scheduler "active", runs "manual"/"completed"; node
// keys their agent's id ("kelda.claude.0035…") and scopes "node:health".
describe("state, scope and agent words", () => {
  it("says each stored word as a reader says it", () => {
    const cases: ReadonlyArray<[string, () => string, string]> = [
      ["a project kind", () => stateWords("code"), "Code"],
      ["a project state", () => stateWords("registered"), "Registered"],
      ["a receipt's outcome", () => stateWords("approved"), "Approved"],
      ["a confidence", () => stateWords("high"), "High"],
      ["a machine kind", () => stateWords("local"), "This computer"],
      ["a schedule state", () => stateWords("active"), "Active"],
      ["a run's trigger", () => stateWords("manual"), "Started by hand"],
      ["a run's state", () => stateWords("completed"), "Completed"],
      ["an unlisted word", () => stateWords("needs_review"), "Needs review"],
      ["a scope", () => scopeWords("node:health"), "Check that TALIX OS answers"],
      ["another scope", () => scopeWords("brain:read"), "Read memory records"],
      ["an unlisted scope", () => scopeWords("tasks:run"), "Tasks run"],
      ["a KELDA agent", () => agentWords("kelda.claude.0035abcdef"), "Claude Code on this computer"],
      ["a KELDA agent of Codex", () => agentWords("kelda.codex.this-computer"), "Codex on this computer"],
      ["an agent that named itself", () => agentWords("agent.reviewer"), "agent.reviewer"],
      ["a KELDA id of an unknown tool", () => agentWords("kelda.other.x"), "kelda.other.x"],
    ];
    for (const [name, said, words] of cases) expect(said(), name).toBe(words);
  });
});
