// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, choose, click, element, render, text, texts, type, unmount } from "../testing/dom";
import { CodingAgentSessions, UNTITLED_SESSION } from "./CodingAgentSessions";

const NOTICE = "Claude transcript cleanup protected at 36500 days; previous setting restored on detach.";
const TRICKY = 'no session files in runtime layout <x> & "y"';

function session(id: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    runtime: "claude",
    title: `Title ${id}`,
    projectName: "billing",
    startedAt: "2026-01-01T00:00:00Z",
    updatedAt: "2026-01-02T00:00:00Z",
    turnCount: 4,
    sealedByOwner: false,
    sourceState: "present",
    ...extra,
  };
}

const PROGRESS = {
  discoveryComplete: true,
  discoveryPendingDirectories: 0,
  filesDiscovered: 2,
  filesNotYetReached: 0,
  filesPending: 1,
  indexedBytes: 10,
  missingSessions: 0,
  pendingBytes: 2048,
  sessions: 2,
  sourceBytes: 2058,
  truncatedTurns: 0,
};

function answers(extra: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {}) {
  return bridgeAnswering({
    list_owner_runtime_sessions: async (args) =>
      args.cursor === undefined
        ? { sessions: [session("a"), session("b", { title: null, sealedByOwner: true, sourceState: "missing" })], nextCursor: '["x","b"]' }
        : { sessions: [session("c", { runtime: "codex" })], nextCursor: null },
    list_session_sources: async () => [
      {
        runtime: "claude",
        rootPath: "/home/u/.claude/projects",
        attachedAt: "t",
        attachedBy: "auto",
        state: "attached",
        reason: null,
        sessionCount: 2,
        lastIndexedAt: null,
      },
      {
        runtime: "grok",
        rootPath: "/home/u/.grok/sessions",
        attachedAt: "t",
        attachedBy: "auto",
        state: "error",
        reason: "runtime source escapes the user home",
        sessionCount: 0,
        lastIndexedAt: null,
      },
    ],
    session_index_progress: async () => PROGRESS,
    session_default_root: async (args) => `/home/u/.${String(args.runtime)}/default`,
    ...extra,
  });
}

afterEach(unmount);

describe("coding-agent sessions", () => {
  it("lists sessions with titles and badges, loads more, filters and seals", async () => {
    const invoke = answers({ seal_runtime_session: async () => null });
    const container = await render(<CodingAgentSessions />);
    expect(texts(container, ".session-list .session-title")).toEqual(["Title a", UNTITLED_SESSION]);
    expect(texts(container, "[data-session-id=b] .badge")).toEqual(["Sealed", "missing"]);
    await click(element(container, "#session-load-more"));
    expect(callsOf(invoke, "list_owner_runtime_sessions")[1]).toEqual({ cursor: '["x","b"]' });
    expect(texts(container, ".session-list .session-runtime")).toEqual(["Claude Code", "Claude Code", "Codex"]);
    expect(container.querySelector("#session-load-more")).toBeNull();

    await click(button(container, "Seal Title a"));
    expect(callsOf(invoke, "seal_runtime_session")).toEqual([{ id: "a", sealed: true }]);
    expect(texts(container, "[data-session-id=a] .badge")).toEqual(["Sealed"]);
    await click(button(container, `Unseal ${UNTITLED_SESSION}`));
    expect(callsOf(invoke, "seal_runtime_session")[1]).toEqual({ id: "b", sealed: false });

    await choose(element<HTMLSelectElement>(container, "#session-runtime-filter"), "codex");
    expect(callsOf(invoke, "list_owner_runtime_sessions").at(-1)).toEqual({ runtime: "codex" });
  });

  it("shows sources, their states and progress, and the attach notice and refusals verbatim", async () => {
    let refuse = false;
    const invoke = answers({
      attach_session_source: async (args) => {
        if (refuse) return Promise.reject(TRICKY);
        return { notice: NOTICE, rootPath: args.rootPath, runtime: "claude", state: "attached" };
      },
      detach_session_source: async (args) => ({ rootPath: args.rootPath, runtime: "claude", state: "detached" }),
    });
    const container = await render(<CodingAgentSessions />);
    expect(text(container, "#session-index-progress")).toContain("2048 bytes and 1 file waiting");
    expect(text(container, "#source-claude-default")).toBe("/home/u/.claude/default");
    expect(element<HTMLInputElement>(container, "#source-claude-path").value).toBe("/home/u/.claude/default");
    expect(text(container, "[data-runtime=grok] .source-reason")).toBe(": runtime source escapes the user home");

    await type(element<HTMLInputElement>(container, "#source-claude-path"), "/home/u/.claude/projects");
    await click(element(container, "#source-claude-attach"));
    expect(callsOf(invoke, "attach_session_source")).toEqual([{ runtime: "claude", rootPath: "/home/u/.claude/projects" }]);
    expect(text(container, "#source-claude-notice")).toBe(NOTICE);

    refuse = true;
    await click(element(container, "#source-claude-attach"));
    expect(text(container, "#source-claude-error")).toBe(TRICKY);

    await click(element(container, "#source-claude-detach"));
    expect(text(container, "#source-claude-notice")).toBe("Detached /home/u/.claude/projects.");
  });

  it("shows the owner refusal of the listing as it came", async () => {
    answers({ list_owner_runtime_sessions: () => Promise.reject("invalid session cursor") });
    const container = await render(<CodingAgentSessions />);
    expect(text(container, "#session-list-error")).toBe("invalid session cursor");
  });
});
