// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import {
  coreSentence,
  bridgeAnswering,
  button,
  callsOf,
  click,
  deferred,
  element,
  emitEvent,
  renderArea,
  settle,
  text,
  texts,
  type,
  unmount,
} from "../testing/dom";
import { PROJECT_SITE, SIGNED_IN, SIGNED_OUT, workspaceDocument } from "../testing/workspace";
import { PROJECTS_NEED_ACCOUNT_SENTENCE } from "./ProjectsArea";
import { WORKSPACE_CHANGED_EVENT } from "./WorkspaceStore";

const NAME_TOO_LONG = "Project name must be 200 characters or fewer.";
const SIGNED_OUT_REFUSAL =
  "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations";

function field(container: HTMLElement, id: string) {
  return element<HTMLInputElement>(container, `#${id}`);
}

afterEach(unmount);

describe("projects", () => {
  it("sends an over-long name as typed and shows the core's limit sentence verbatim", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_IN }),
      save_project: () => Promise.reject(NAME_TOO_LONG),
    });
    const container = await renderArea("Projects");
    expect(container.querySelector(".projects-need-account")).toBeNull();
    expect(text(container, "label[for=project-name]")).toBe("Name");
    expect(text(container, "#project-name-hint")).toBe("1–200 characters.");
    expect(text(container, "#project-goal-hint")).toBe("At most 1,000 characters.");
    expect(text(container, "#project-status-hint")).toContain("2–41 lowercase letters, digits, dots, underscores or dashes");

    const name = "n".repeat(201);
    await type(field(container, "project-name"), name);
    await type(field(container, "project-kind"), "web");
    await click(element(container, "#project-save"));
    expect(callsOf(invoke, "save_project")).toEqual([{ input: { name, kind: "web" } }]);
    expect(text(container, "#project-error[role=alert]")).toBe(NAME_TOO_LONG);
    expect(field(container, "project-name").value).toBe(name);
    expect(texts(container, ".project-list .project-name")).toEqual(["Site"]);
  });

  it("says projects need an account and shows the signed-out refusal verbatim", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_OUT, projects: [] }),
      save_project: () => Promise.reject(SIGNED_OUT_REFUSAL),
    });
    const container = await renderArea("Projects");
    expect(text(container, ".projects-need-account")).toBe(PROJECTS_NEED_ACCOUNT_SENTENCE);
    expect(text(container, ".projects-none")).toBe("No projects yet.");
    await type(field(container, "project-name"), "Site");
    await click(element(container, "#project-save"));
    // The area says it once, at its top, with the way to sign in.
    expect(coreSentence(container, "#projects-account-notice")).toBe(SIGNED_OUT_REFUSAL);
    expect(text(container, "#projects-account-notice-sign-in")).toBe("Sign in");
  });

  it("edits a project by its id and replaces the document with the answer", async () => {
    const saved = { ...PROJECT_SITE, status: "shipping", goalMd: "Ship it twice", revision: 3 };
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_IN }),
      save_project: async () => workspaceDocument({ account: SIGNED_IN, projects: [saved] }),
    });
    const container = await renderArea("Projects");
    await click(button(container, "Edit Site"));
    expect(field(container, "project-status").value).toBe("active");
    expect(element<HTMLTextAreaElement>(container, "#project-goal").value).toBe("Ship it");

    await type(field(container, "project-status"), "shipping");
    await type(element<HTMLTextAreaElement>(container, "#project-goal"), "Ship it twice");
    await click(element(container, "#project-save"));
    expect(callsOf(invoke, "save_project")).toEqual([
      {
        input: {
          id: "project-site",
          name: "Site",
          kind: "web",
          sourcePath: "/src/site",
          url: "https://example.test",
          goalMd: "Ship it twice",
          status: "shipping",
        },
      },
    ]);
    const row = [...element(container, "tr[data-project-id='project-site']").querySelectorAll("td")].map((td) => td.textContent);
    expect(row.slice(0, 6)).toEqual(["Site", "Web", "Shipping", "/src/site", "https://example.test", "3"]);
    expect(text(container, "#project-saved")).toBe("Project saved.");
    expect(field(container, "project-name").value).toBe("");
  });

  // An agent's project_create writes the registry without the window asking:
  // the core's event makes the open area read the document again, and what
  // the user is typing stays in its field.
  it("lists a project the core made on its own without a reload, keeping a half-typed form", async () => {
    const AGENT_MADE = { ...PROJECT_SITE, id: "project-garden", name: "Garden", kind: "workspace", revision: 1 };
    let reads = 0;
    const later = deferred<unknown>();
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => {
        reads += 1;
        if (reads === 1) return workspaceDocument({ account: SIGNED_IN });
        if (reads === 2) return later.promise;
        return workspaceDocument({ account: SIGNED_IN, projects: [PROJECT_SITE, AGENT_MADE], revision: 3 });
      },
    });
    const container = await renderArea("Projects");
    expect(texts(container, ".project-list .project-name")).toEqual(["Site"]);
    await type(field(container, "project-name"), "Half typed");

    // Two changes in a row: the second read answers first, and the first,
    // older answer arriving after it must not bring the old list back.
    await emitEvent(WORKSPACE_CHANGED_EVENT, { reason: "project-created" });
    await emitEvent(WORKSPACE_CHANGED_EVENT, { reason: "project-created" });
    expect(texts(container, ".project-list .project-name")).toEqual(["Site", "Garden"]);
    later.resolve(workspaceDocument({ account: SIGNED_IN, revision: 2 }));
    await settle();
    expect(callsOf(invoke, "bootstrap_workspace")).toHaveLength(3);
    expect(texts(container, ".project-list .project-name")).toEqual(["Site", "Garden"]);
    expect(field(container, "project-name").value).toBe("Half typed");
    expect(container.querySelector(".workspace-loading")).toBeNull();
  });
  // Regression: a project the user saved while an agent made one vanished
  // from the open list. The read the change event started had seen the
  // registry before the save and answered after it; its order guard counted
  // only reads, so the older document replaced the save's answer.
  it.each([
    { order: "a read sent before the save answers after it", readFirst: true },
    { order: "a read sent after the save answers before it", readFirst: false },
  ])("never replaces a newer document with an older one: $order", async ({ readFirst }) => {
    const MINE = { ...PROJECT_SITE, id: "project-mine", name: "Mine", kind: "web", revision: 1 };
    const GARDEN = { ...PROJECT_SITE, id: "project-garden", name: "Garden", kind: "workspace", revision: 1 };
    const read = deferred<unknown>();
    const saved = deferred<unknown>();
    let reads = 0;
    bridgeAnswering({
      bootstrap_workspace: async () => {
        reads += 1;
        return reads === 1 ? workspaceDocument({ account: SIGNED_IN }) : read.promise;
      },
      save_project: () => saved.promise,
    });
    const container = await renderArea("Projects");
    await type(field(container, "project-name"), "Mine");
    if (readFirst) {
      // The agent's change is told first; its read holds the registry as it
      // was before the user's save.
      await emitEvent(WORKSPACE_CHANGED_EVENT, { reason: "project-created" });
      await click(element(container, "#project-save"));
      saved.resolve(workspaceDocument({ account: SIGNED_IN, projects: [PROJECT_SITE, GARDEN, MINE], revision: 3 }));
      await settle();
      read.resolve(workspaceDocument({ account: SIGNED_IN, projects: [PROJECT_SITE, GARDEN], revision: 2 }));
    } else {
      // The save goes first and its answer is slow; a read sent after it
      // holds the save and a project an agent made since.
      await click(element(container, "#project-save"));
      await emitEvent(WORKSPACE_CHANGED_EVENT, { reason: "project-created" });
      read.resolve(workspaceDocument({ account: SIGNED_IN, projects: [PROJECT_SITE, GARDEN, MINE], revision: 3 }));
      await settle();
      saved.resolve(workspaceDocument({ account: SIGNED_IN, projects: [PROJECT_SITE, MINE], revision: 2 }));
    }
    await settle();
    expect(reads).toBe(2);
    expect(texts(container, ".project-list .project-name").sort()).toEqual(["Garden", "Mine", "Site"]);
    expect(text(container, "#project-saved")).toBe("Project saved.");
    expect(field(container, "project-name").value).toBe("");
  });
});

