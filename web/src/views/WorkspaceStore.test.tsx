// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { Machine } from "../bridge/commands";
import { bridgeAnswering, click, deferred, element, emitEvent, renderArea, settle, text, texts, type, unmount } from "../testing/dom";
import { MACHINE_BUILD, PROJECT_SITE, workspaceDocument } from "../testing/workspace";
import { WORKSPACE_CHANGED_EVENT } from "./WorkspaceStore";

const NAS: Machine = {
  id: "machine-nas",
  name: "NAS",
  role: "storage",
  os: "linux",
  kind: "ssh",
  sshHost: "nas.local",
  sudoAccess: true,
  tags: [],
  status: "unknown",
  updatedAt: "2026-02-02T00:00:00Z",
};
const AGENT_PROJECT = { ...PROJECT_SITE, id: "project-agent", name: "Agent made" };

afterEach(unmount);

// Regression: a machine saved while an agent made a project was stored but
// missing from the list, under "Machine saved.". The save runs on its lane;
// the read the agent's change started was sent after it but ran on the pool
// before the save's commit, and the store kept whichever request was sent
// last. Each case sends the save, then the read, and answers them in the
// order given; the list must end as the newest document has it.
describe("the workspace store keeps the document with the highest revision", () => {
  const before = workspaceDocument({ revision: 10, projects: [PROJECT_SITE, AGENT_PROJECT] });
  const saved = workspaceDocument({ revision: 11, machines: [MACHINE_BUILD, NAS], projects: [PROJECT_SITE, AGENT_PROJECT] });
  const after = workspaceDocument({ revision: 12, machines: [MACHINE_BUILD, NAS], projects: [PROJECT_SITE, AGENT_PROJECT] });
  it.each([
    { order: "the read holds the database before the save and answers first", read: before, readFirst: true },
    { order: "the read holds the database before the save and answers last", read: before, readFirst: false },
    { order: "the read holds the save and answers first", read: after, readFirst: true },
    { order: "the read holds the save and answers last", read: after, readFirst: false },
  ])("$order", async ({ read, readFirst }) => {
    const reading = deferred<unknown>();
    const saving = deferred<unknown>();
    let reads = 0;
    bridgeAnswering({
      bootstrap_workspace: () => {
        reads += 1;
        return reads === 1 ? Promise.resolve(workspaceDocument({ revision: 9 })) : reading.promise;
      },
      save_machine: () => saving.promise,
    });
    const container = await renderArea("Machines");
    await type(element<HTMLInputElement>(container, "#machine-name"), "NAS");
    await click(element(container, "#machine-save"));
    await emitEvent(WORKSPACE_CHANGED_EVENT, { reason: "project-created" });
    expect(reads).toBe(2);
    const answers = readFirst ? [() => reading.resolve(read), () => saving.resolve(saved)] : [() => saving.resolve(saved), () => reading.resolve(read)];
    for (const answer of answers) {
      answer();
      await settle();
    }
    expect(text(container, "#machine-saved")).toBe("Machine saved.");
    expect(texts(container, ".machine-list .machine-name")).toEqual(["Build Box", "NAS"]);
  });

  it("of two with the same revision keeps the later answer, and never shows an older one", async () => {
    const answers = [deferred<unknown>(), deferred<unknown>(), deferred<unknown>()];
    let reads = 0;
    bridgeAnswering({
      bootstrap_workspace: () => {
        reads += 1;
        return reads === 1 ? Promise.resolve(workspaceDocument({ revision: 5, machines: [] })) : answers[reads - 2]!.promise;
      },
    });
    const container = await renderArea("Machines");
    for (let i = 0; i < 3; i += 1) await emitEvent(WORKSPACE_CHANGED_EVENT, { reason: "project-created" });
    expect(reads).toBe(4);
    // A change from outside this process leaves the number as it was: the
    // answer that comes later may hold it.
    answers[0]!.resolve(workspaceDocument({ revision: 6, machines: [MACHINE_BUILD] }));
    await settle();
    answers[1]!.resolve(workspaceDocument({ revision: 6, machines: [MACHINE_BUILD, NAS] }));
    await settle();
    expect(texts(container, ".machine-list .machine-name")).toEqual(["Build Box", "NAS"]);
    answers[2]!.resolve(workspaceDocument({ revision: 5, machines: [] }));
    await settle();
    expect(texts(container, ".machine-list .machine-name")).toEqual(["Build Box", "NAS"]);
  });
});
