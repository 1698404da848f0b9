// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { stagePasted } from "../bridge/velmarr";
import { App } from "../App";
import { eventLabel } from "./VelmarrThreads";
import { forgetFolds } from "./Fold";
import { forgetVelmarrPlace } from "./velmarrPlace";
import { SESSION_EVENTS_EVENT } from "../bridge/velmarr";
import { bridgeAnswering, button, callsOf, click, element, emitEvent, render, renderArea, text, texts, type, unmount } from "../testing/dom";
import { workspaceDocument } from "../testing/workspace";
import { SPOKEN_AUDIO_PATH, SPOKEN_AUDIO_PLACE, recordPlayback, spokenAudio } from "../testing/voice";

afterEach(() => {
  unmount();
  forgetVelmarrPlace();
  forgetFolds();
});

// What a chosen thread's panels read, answered for a thread with nothing
// queued, ordered or running.
const quietThread = {
  velmarr_list_queued_turns: async () => [],
  velmarr_list_work_orders: async () => [],
  velmarr_status: async () => ({ online: true, hud: "listening", activeModelId: "claude-fable-5", pendingModelId: null }),
  velmarr_system_headroom: async () => ({ ok: true, strained: false, detail: "Room for a run." }),
  velmarr_list_background_jobs: async () => [],
};

function thread(id: string, title: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    title,
    projectPath: `/home/me/${id}`,
    runtime: "claude-code",
    modelId: "claude-fable-5",
    modelPolicy: "fixed",
    status: "idle",
    createdAt: 1,
    updatedAt: 1,
    queuedCount: 0,
    workOrderCount: 0,
    backgroundJobCount: 0,
    ...extra,
  };
}

// A quiet thread "Garden" whose transcript holds the user's message, the
// finished reply `reply` and a reply still being written.
function gardenThread(reply: string) {
  return {
    bootstrap_workspace: async () => workspaceDocument(),
    velmarr_list_sessions: async () => [thread("ses-a", "Garden")],
    velmarr_transcript_page: async () => ({
      events: [
        { seq: 1, kind: "user_message", text: "Plan the garden" },
        { seq: 2, kind: "assistant_message", text: reply },
        { seq: 3, kind: "assistant_text", text: "Still wri", streaming: true, messageId: "m" },
      ],
      hasEarlier: false,
    }),
    velmarr_events: async () => [],
    ...quietThread,
  };
}

describe("velmarr threads", () => {
  it("lists threads as text, hides archived ones until asked and shows refusals", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      velmarr_list_sessions: async () => [
        thread("ses-a", "<b>Parser</b>", { status: "working", lastLine: "<script>x</script>", queuedCount: 2 }),
        thread("ses-b", "Old", { archivedAt: 5 }),
      ],
      velmarr_transcript_page: async () => ({
        events: [{ seq: 1, kind: "user_message", text: "<img src=x onerror=alert(1)>" }],
        hasEarlier: false,
      }),
      velmarr_list_queued_turns: async () => [],
      velmarr_list_work_orders: async () => [],
      velmarr_status: async () => ({ online: true, hud: "listening", activeModelId: "claude-fable-5", pendingModelId: null }),
      velmarr_system_headroom: async () => ({ ok: true, strained: false, detail: "Room for a run." }),
      velmarr_list_background_jobs: async () => [],
      velmarr_rename_session: () => Promise.reject("Give this thread a name before renaming it."),
    });
    const container = await renderArea("Velmarr");
    expect(texts(container, ".velmarr-thread-title")).toEqual(["<b>Parser</b>"]);
    expect(texts(container, ".velmarr-status")).toEqual(["Working"]);
    expect(texts(container, ".velmarr-last-line")).toEqual(["<script>x</script>"]);
    expect(container.querySelector(".velmarr-thread b, .velmarr-thread script")).toBeNull();
    await click(element(container, "#velmarr-show-archived"));
    expect(texts(container, ".velmarr-thread-title")).toEqual(["<b>Parser</b>", "Old"]);

    await click(element(container, '.velmarr-thread[data-session="ses-a"] button'));
    expect(texts(container, ".velmarr-event-text")).toEqual(["<img src=x onerror=alert(1)>"]);
    expect(container.querySelector("#velmarr-transcript img")).toBeNull();
    await type(element<HTMLInputElement>(container, "#velmarr-rename-title"), "   ");
    await click(button(container, "Rename"));
    expect(text(container, "#velmarr-thread-error")).toBe("Give this thread a name before renaming it.");
    expect(callsOf(invoke, "velmarr_rename_session")).toEqual([{ sessionId: "ses-a", title: "   " }]);
  });

  it("edits a waiting turn and runs one now, showing what became of it", async () => {
    const queue = [
      { requestId: "q-1", text: "first", attachments: [] },
      { requestId: "q-2", text: "second", attachments: [], workOrderId: "q-2", workOrderMode: "vantra" },
    ];
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      velmarr_list_sessions: async () => [thread("ses-a", "Parser", { status: "working", queuedCount: 2 })],
      velmarr_transcript_page: async () => ({ events: [], hasEarlier: false }),
      velmarr_list_queued_turns: async () => queue.map((t) => ({ ...t })),
      velmarr_list_background_jobs: async () => [],
      velmarr_update_queued_turn: async (args) => {
        const edited = queue.find((t) => t.requestId === args.requestId);
        if (edited === undefined) throw "The queued Velmarr turn is no longer pending.";
        edited.text = String(args.text);
        return { ...edited };
      },
      velmarr_steer_queued_turn: async (args) => {
        queue.splice(queue.findIndex((t) => t.requestId === args.requestId), 1);
        return { requestId: args.requestId, status: "steered", queuedCount: queue.length };
      },
    });
    const container = await renderArea("Velmarr");
    await click(element(container, '.velmarr-thread[data-session="ses-a"] button'));
    expect(texts(container, "#velmarr-queue .velmarr-queue-text")).toEqual(["first", "second"]);
    expect(texts(container, "#velmarr-queue .velmarr-work-order")).toEqual([" (Vantra)"]);
    await click(button(element(container, '#velmarr-queue li[data-request="q-1"]'), "Edit"));
    await type(element<HTMLInputElement>(container, ".velmarr-queue-edit"), "first, reworded");
    await click(button(container, "Save"));
    expect(callsOf(invoke, "velmarr_update_queued_turn")).toEqual([
      { sessionId: "ses-a", requestId: "q-1", text: "first, reworded" },
    ]);
    expect(texts(container, "#velmarr-queue .velmarr-queue-text")).toEqual(["first, reworded", "second"]);
    await click(button(element(container, '#velmarr-queue li[data-request="q-2"]'), "Run now"));
    expect(callsOf(invoke, "velmarr_steer_queued_turn")).toEqual([{ sessionId: "ses-a", requestId: "q-2" }]);
    expect(text(container, "#velmarr-queue-result")).toBe("Sent: the running turn was stopped and this one started.");
    expect(texts(container, "#velmarr-queue .velmarr-queue-text")).toEqual(["first, reworded"]);
  });

  it("discovers projects on a computer and creates a remote thread on the chosen one", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      velmarr_list_sessions: async () => [],
      velmarr_discover_projects: async () => ({ host: "box", projects: [{ name: "app", path: "/home/u/app" }] }),
      velmarr_create_session: async (args) => thread("ses-new", "app", { sourceHost: args.sourceHost }),
      velmarr_transcript_page: async () => ({ events: [], hasEarlier: false }),
      ...quietThread,
    });
    const container = await renderArea("Velmarr");
    expect(text(container, "#velmarr-threads-empty")).toBe("No threads yet.");
    await click(element(container, "#velmarr-where-remote"));
    await type(element<HTMLInputElement>(container, "#velmarr-host"), "ssh box");
    await click(button(container, "Discover projects"));
    await click(button(container, "app"));
    await click(button(container, "Create thread"));
    expect(callsOf(invoke, "velmarr_create_session")).toEqual([
      { projectPath: "/home/u/app", sourceHost: "box", localPath: null, title: null },
    ]);
  });

  it("opens a thread in its own window, steers a queued turn and shows work orders and the HUD", async () => {
    let windows = 0;
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      velmarr_list_sessions: async () => [thread("ses-a", "Parser", { queuedCount: 1, workOrderCount: 1 })],
      velmarr_transcript_page: async () => ({ events: [], hasEarlier: false }),
      velmarr_events: async () => [],
      velmarr_list_queued_turns: async () => [
        { requestId: "r-1", text: "<i>next</i>", attachments: [], queuedAt: 1, workOrderId: null, workOrderMode: null },
      ],
      velmarr_list_work_orders: async () => [
        {
          id: "wo-1", sessionId: "ses-a", mode: "delegate", status: "queued", instruction: "<b>fix</b>",
          modelId: "claude-fable-5", peerModelId: null, createdAt: 1, updatedAt: 1, completedAt: null, summary: null,
        },
      ],
      velmarr_status: async () => ({
        online: true, hud: "working", activeModelId: "claude-fable-5", pendingModelId: null, connections: [],
        delegate: { enabled: true, readyRuntimeCount: 1, routingSummary: "Delegate routes to Claude Code." },
      }),
      velmarr_system_headroom: async () => ({ ok: true, strained: true, detail: "Disk is short." }),
      velmarr_list_background_jobs: async () => [],
      velmarr_steer_queued_turn: async () => ({ requestId: "r-1", status: "steered", queuedCount: 0 }),
      velmarr_open_session_window: async (args) => ({
        action: windows++ === 0 ? "opened" : "focused",
        label: "velmarr-session-0123456789ab",
        ok: true,
        sessionId: args.sessionId,
      }),
    });
    const container = await renderArea("Velmarr");
    await click(element(container, '.velmarr-thread[data-session="ses-a"] button'));
    expect(texts(container, ".velmarr-work-order-instruction")).toEqual(["<b>fix</b>"]);
    expect(element(container, "#velmarr-hud").getAttribute("data-hud")).toBe("working");
    expect(text(container, ".velmarr-headroom")).toBe("Disk is short.");
    // Below the conversation and the composer, each panel is folded to a line on it.
    const folds = [...container.querySelectorAll<HTMLDetailsElement>("#velmarr-thread details.fold")];
    expect(folds.map((f) => [f.id, f.open, f.querySelector(".fold-summary")?.textContent])).toEqual([
      ["velmarr-queue-fold", false, "1 queued · 0 background jobs"],
      ["velmarr-work-orders-fold", false, "1 work order"],
      ["velmarr-thread-model-fold", false, "claude-fable-5"],
      ["velmarr-status-fold", false, "working · claude-fable-5 · delegation on"],
      ["velmarr-attachments-fold", false, "Paste files or images to send with the next message"],
    ]);
    expect(container.querySelector("#velmarr-send-form")?.closest("details")).toBeNull();
    expect(container.querySelector("#velmarr-transcript")?.closest("details")).toBeNull();

    await click(button(container, "Open in a window"));
    expect(text(container, "#velmarr-window-result")).toBe("opened");
    await click(button(container, "Open in a window"));
    expect(text(container, "#velmarr-window-result")).toBe("focused");
    expect(callsOf(invoke, "velmarr_open_session_window")).toEqual([{ sessionId: "ses-a" }, { sessionId: "ses-a" }]);

    await click(button(container, "Run now"));
    expect(callsOf(invoke, "velmarr_steer_queued_turn")).toEqual([{ sessionId: "ses-a", requestId: "r-1" }]);
  });

  it("marks where the active context starts and shows a pressure note's reason", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      velmarr_list_sessions: async () => [thread("ses-a", "Long")],
      velmarr_transcript_page: async () => ({
        events: [
          { seq: 4, kind: "user_message", text: "older" },
          { seq: 9, kind: "user_message", text: "recent" },
          { seq: 10, kind: "resource_pressure", status: "deferred", reason: "Memory is low (312 MiB free)." },
        ],
        hasEarlier: true,
        activeContextStartSeq: 9,
      }),
      velmarr_events: async () => [],
      ...quietThread,
    });
    const container = await renderArea("Velmarr");
    await click(element(container, '.velmarr-thread[data-session="ses-a"] button'));
    const items = [...container.querySelectorAll("#velmarr-transcript > li")].map((li) => li.textContent);
    expect(items).toEqual([
      "You older",
      "Active context starts here",
      "You recent",
      "Resources Memory is low (312 MiB free).",
    ]);
  });

  it("saves a finished reply as a plan of its thread", async () => {
    const invoke = bridgeAnswering({
      ...gardenThread("Dig, then plant."),
      plans_save: async (args: Record<string, unknown>) => ({ ...(args["plan"] as object), createdAt: 5, updatedAt: 5 }),
    });
    const container = await renderArea("Velmarr");
    await click(element(container, '.velmarr-thread[data-session="ses-a"] button'));
    // Only the finished reply offers it.
    expect(container.querySelectorAll(".velmarr-save-plan").length).toBe(1);
    await click(button(container, "Save as plan"));
    const [call] = callsOf(invoke, "plans_save");
    const sent = call?.["plan"] as Record<string, unknown>;
    expect(sent).toMatchObject({
      title: "Garden",
      body: "Dig, then plant.",
      sourceKind: "velmarr-chat",
      sourceId: "ses-a",
      status: "ready",
      attachments: [],
      pickedUpBy: null,
      pickedUpAt: null,
    });
    expect(String(sent["id"])).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(text(container, "#velmarr-plan-saved")).toBe("Saved as plan “Garden”.");
  });

  it("reads a finished reply aloud in Velmarr's voice and shows the notice or refusal beside it", async () => {
    const { played } = recordPlayback();
    const answers = [
      async () => spokenAudio("Premium voice ‘Velmarr’ is not in the current roster. The saved selection was preserved. Continuing with the local system voice."),
      () => Promise.reject("Read-aloud was blocked because the reply may contain sensitive content."),
    ];
    const invoke = bridgeAnswering({
      ...gardenThread("Dig, then **plant**."),
      ...SPOKEN_AUDIO_PLACE,
      synthesize_voice_audio_link: () => answers.shift()!(),
    });
    const container = await renderArea("Velmarr");
    await click(element(container, '.velmarr-thread[data-session="ses-a"] button'));
    // Neither the user's message nor the reply still being written offers it.
    expect(container.querySelectorAll(".read-aloud").length).toBe(1);
    await click(button(container, "Read aloud"));
    expect(played).toEqual(["pcm:22050:1:4"]);
    expect(text(container, ".read-aloud-note")).toBe(
      "Premium voice ‘Velmarr’ is not in the current roster. The saved selection was preserved. Continuing with the local system voice.",
    );
    await click(button(container, "Read aloud"));
    expect(played).toHaveLength(1);
    expect(text(container, ".read-aloud-note")).toBe("Read-aloud was blocked because the reply may contain sensitive content.");
    expect(callsOf(invoke, "synthesize_voice_audio_link")[0]).toEqual({
      input: { agentId: "agent.velmarr", text: "Dig, then **plant**.", contentKind: "finalReply" }, audioPath: SPOKEN_AUDIO_PATH,
    });
  });

  it("names each kind of conversation event in words, and any other kind by its own words", () => {
    const cases: [string, string][] = [
      ["user_message", "You"],
      ["assistant_text", "Velmarr"],
      ["turn_done", "Turn ended"],
      ["model_switch", "Model"],
      ["custom_step", "Custom step"],
      ["review-pass", "Review pass"],
      ["__", "Event"],
      ["", "Event"],
    ];
    for (const [kind, label] of cases) expect(eventLabel(kind), kind).toBe(label);
  });

  it("shows one thread's coding view in a session window, without a window button", async () => {
    bridgeAnswering({
      velmarr_list_sessions: async () => [thread("a&b=c d", "Parser")],
      velmarr_transcript_page: async () => ({ events: [], hasEarlier: false }),
      velmarr_events: async () => [],
      velmarr_list_queued_turns: async () => [],
      velmarr_list_work_orders: async () => [],
      velmarr_status: async () => ({ online: false, hud: "offline", activeModelId: "claude-fable-5", pendingModelId: null }),
      velmarr_system_headroom: async () => ({ ok: true, strained: false, detail: "Room for a run." }),
      velmarr_list_background_jobs: async () => [],
    });
    const container = await render(<App search="?talix-window=coding&session=a%26b%3Dc+d" />);
    expect(texts(container, ".session-id")).toEqual(["a&b=c d"]);
    expect(text(container, "#velmarr-thread-title")).toBe("Parser");
    expect(container.querySelector("#velmarr-open-window")).toBeNull();
  });

  it("takes at most 20 attachments for a turn", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      velmarr_list_sessions: async () => [thread("ses-a", "Chips")],
      velmarr_transcript_page: async () => ({ events: [], hasEarlier: false }),
      velmarr_events: async () => [],
      velmarr_stage_attachment_chunk: async (args) => ({
        id: `attachment-${String(args.uploadId)}`,
        name: String(args.name),
        path: `/s/${String(args.name)}`,
        kind: "file",
        sizeBytes: 1,
      }),
      velmarr_attachment_preview: async () => null,
      ...quietThread,
    });
    const container = await renderArea("Velmarr");
    await click(element(container, '.velmarr-thread[data-session="ses-a"] button'));
    // What a paste hands over of each file (this DOM's File cannot read its bytes).
    const files = Array.from({ length: 21 }, (_, i) => ({
      name: `f${i}.txt`,
      type: "text/plain",
      size: 1,
      arrayBuffer: async () => new Uint8Array([i]).buffer,
    }));
    const paste = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(paste, "clipboardData", { value: { files } });
    await act(async () => {
      element(container, "#velmarr-composer").dispatchEvent(paste);
      await new Promise((resolve) => setTimeout(resolve, 50));
    });
    expect(texts(container, ".velmarr-chip-name")).toHaveLength(20);
    expect(texts(container, ".velmarr-chip-name")[19]).toBe("f19.txt");
    expect(text(container, "#velmarr-attach-error")).toBe("Velmarr accepts at most 20 attachments per turn.");
    expect(callsOf(invoke, "velmarr_stage_attachment_chunk")).toHaveLength(20);
  });

  it("stages pasted bytes in order, one chunk per call", async () => {
    const invoke = bridgeAnswering({
      velmarr_stage_attachment_chunk: async (args) =>
        args.done ? { id: "attachment-u", name: "a.png", path: "/s/u-a.png", kind: "file", sizeBytes: 5 } : null,
    });
    const seen: number[] = [];
    let staged = null;
    await act(async () => {
      staged = await stagePasted("u", "a.png", "image/png", new Uint8Array([1, 2, 3, 4, 5]), (n) => seen.push(n), 2);
    });
    expect(staged).toMatchObject({ name: "a.png", sizeBytes: 5 });
    expect(seen).toEqual([2, 4, 5]);
    expect(callsOf(invoke, "velmarr_stage_attachment_chunk").map((c) => [c.offset, c.bytes, c.done])).toEqual([
      [0, [1, 2], false],
      [2, [3, 4], false],
      [4, [5], true],
    ]);
  });
});

describe("velmarr conversation rows", () => {
  // One turn as Claude Code streams it: the user's message, the thinking
  // line, eight partial texts of one message and the final one, a Bash
  // command and its result, a Read tool call and its result, a change, and
  // the turn's end; then a second turn whose message id repeats the first's.
  const partials = ["H", "He", "Hel", "Hell", "Hello", "Hello,", "Hello, w", "Hello, world"];
  const turn = [
    { seq: 1, kind: "user_message", text: "greet", requestId: "r-1", at: 1000 },
    { seq: 2, kind: "thinking", label: "Velmarr is thinking", at: 1000 },
    { seq: 3, kind: "command", command: "ls -la", output: "Running\u2026", exitCode: null, at: 2000 },
    { seq: 4, kind: "tool_call", callId: "t-1", tool: "tool", title: "Tool result", status: "done", output: "a.txt", at: 5000 },
    { seq: 5, kind: "tool_call", callId: "t-2", tool: "Read", title: "Read tool", status: "running", detail: "{\"file_path\":\"a.txt\"}", at: 6000 },
    { seq: 6, kind: "tool_call", callId: "t-2", tool: "tool", title: "Tool result", status: "done", output: "contents", at: 7000 },
    { seq: 7, kind: "diff", file: "a.txt", unified: "-old\n+new", additions: 1, deletions: 1, at: 7000 },
    ...partials.map((text, i) => ({ seq: 8 + i, kind: "assistant_text", text, messageId: "claude-stream-1", streaming: true, at: 8000 })),
    { seq: 16, kind: "assistant_text", text: "Hello, world", messageId: "claude-stream-1", streaming: false, at: 9000 },
    { seq: 17, kind: "turn_done", outcome: "ok", summary: "Turn complete", at: 9000 },
    { seq: 18, kind: "user_message", text: "again", requestId: "r-2", at: 10000 },
    { seq: 19, kind: "assistant_text", text: "Hi again", messageId: "claude-stream-1", streaming: false, at: 11000 },
    { seq: 20, kind: "turn_done", outcome: "ok", summary: "Turn complete", at: 11000 },
  ];

  async function shown(events: unknown[], status = "idle", extra: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {}) {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      velmarr_list_sessions: async () => [thread("ses-a", "Rows", { status })],
      velmarr_transcript_page: async () => ({ events, hasEarlier: false }),
      velmarr_events: async () => [],
      ...quietThread,
      ...extra,
    });
    const container = await renderArea("Velmarr");
    await click(element(container, '.velmarr-thread[data-session="ses-a"] button'));
    return { container, invoke };
  }

  it("shows one growing answer per turn, each step once, and the thinking line only until the answer", async () => {
    const { container } = await shown(turn);
    const rows = [...container.querySelectorAll("#velmarr-transcript > li")].map((li) => [
      li.querySelector(".velmarr-event-kind")?.textContent,
      li.querySelector(".velmarr-event-text")?.textContent,
    ]);
    expect(rows).toEqual([
      ["You", "greet"],
      ["Command", "ls -la"],
      ["Tool", "Read tool"],
      ["Change", "a.txt"],
      ["Velmarr", "Hello, world"],
      ["Turn ended", "Turn complete"],
      ["You", "again"],
      ["Velmarr", "Hi again"],
      ["Turn ended", "Turn complete"],
    ]);
    // The Bash command took its result, and how long it ran.
    const command = element(container, ".velmarr-event-command");
    expect(command.getAttribute("data-running")).toBe("false");
    expect(text(command, ".velmarr-step-state")).toBe("Done · 3 s");
    expect(text(command, ".velmarr-step-output")).toBe("a.txt");
    const tool = element(container, ".velmarr-event-tool_call");
    expect(text(tool, ".velmarr-tool-name")).toBe(" (Read)");
    expect(text(tool, ".velmarr-step-input")).toBe('{"file_path":"a.txt"}');
    expect(text(tool, ".velmarr-step-output")).toBe("contents");
    expect(text(container, ".velmarr-diff-counts")).toBe("+1 −1");
    expect(text(container, ".velmarr-diff")).toBe("-old\n+new");
  });

  it("replaces a partial answer as new text streams in, with the running command marked", async () => {
    const { container, invoke } = await shown(turn.slice(0, 3), "working");
    expect(texts(container, ".velmarr-event-kind")).toEqual(["You", "Thinking", "Command"]);
    expect(element(container, ".velmarr-event-command").getAttribute("data-running")).toBe("true");
    expect(text(container, ".velmarr-running-marker")).toBe("● ");
    expect(text(container, ".velmarr-step-state")).toMatch(/^● Running · \d+ (min \d+ )?s$/);
    const later = turn.slice(3, 12);
    invoke.mockImplementation(async (name: string) =>
      name === "velmarr_events" ? later : name === "velmarr_list_sessions" ? [thread("ses-a", "Rows", { status: "working" })] : [],
    );
    await emitEvent(SESSION_EVENTS_EVENT, { sessionId: "ses-a", seq: 11 });
    expect(texts(container, ".velmarr-event-assistant_text .velmarr-event-text")).toEqual(["Hello"]);
    expect(element(container, ".velmarr-event-assistant_text").getAttribute("data-streaming")).toBe("true");
    expect(texts(container, ".velmarr-event-kind")).not.toContain("Thinking");
  });

  // Regression: replies showed their Markdown as typed (asterisks, fences).
  it("draws a reply's Markdown with the renderer Ruvek uses, never its raw HTML", async () => {
    const reply = "Use **two** beds:\n\n```python\nprint('hi')\n```\n\n<img src=x onerror=alert(1)>";
    const { container } = await shown([
      { seq: 1, kind: "user_message", text: "plan **this**" },
      { seq: 2, kind: "assistant_message", text: reply },
    ]);
    const drawn = element(container, ".velmarr-event-assistant_message .velmarr-reply");
    expect(text(drawn, "strong")).toBe("two");
    expect(drawn.querySelector("pre code [class^=hljs-]")).not.toBeNull();
    expect(drawn.querySelector("img")).toBeNull();
    expect(drawn.textContent).not.toContain("**");
    // What the user typed stays as typed.
    expect(text(container, ".velmarr-event-user_message .velmarr-event-text")).toBe("plan **this**");
  });

  it("words a failed turn with its next step and keeps the core's sentence under Details", async () => {
    const cases: Array<{ name: string; summary: string; plain: RegExp; install: string | null; step: string }> = [
      {
        name: "runtime missing",
        summary: "claude-code CLI is not installed or not on PATH.",
        plain: /^Claude Code is not installed on this computer, or TALIX OS cannot find it on the PATH\. .*choose a model of another runtime/,
        install: "npm install -g @anthropic-ai/claude-code",
        step: "Set up runtimes",
      },
      {
        name: "tool exited",
        summary: "claude-code exited with 1: No conversation found with session ID: 6f1c",
        plain: /^Claude Code stopped with an error \(exit code 1\)\. Try again/,
        install: null,
        step: "Retry",
      },
    ];
    const original = Element.prototype.scrollIntoView;
    for (const c of cases) {
      const events = [
        { seq: 1, kind: "user_message", text: "build it", requestId: "r-1" },
        { seq: 2, kind: "turn_done", outcome: "error", summary: c.summary },
      ];
      const { container, invoke } = await shown(events, "failed", {
        velmarr_list_sessions: async () => [thread("ses-a", "Rows", { status: "failed", lastLine: c.summary })],
        velmarr_submit_turn: async (args) => ({ requestId: args.requestId, status: "started", queuedCount: 0 }),
      });
      const failed = element(container, ".velmarr-turn-failed");
      expect(text(failed, ".velmarr-failure-plain"), c.name).toMatch(c.plain);
      expect(text(failed, ".velmarr-failure-original"), c.name).toBe(c.summary);
      expect(text(failed, ".velmarr-install-command"), c.name).toBe(c.install);
      expect(text(container, "#velmarr-thread-status")!.replace(/^Failed — /, ""), c.name).toMatch(c.plain);
      const scrolled: Element[] = [];
      Element.prototype.scrollIntoView = function (this: Element) {
        scrolled.push(this);
      };
      await click(button(failed, c.step));
      if (c.step === "Set up runtimes") expect(scrolled.map((e) => e.className)).toEqual(["velmarr-runtimes"]);
      if (c.step === "Retry") {
        expect(callsOf(invoke, "velmarr_submit_turn").map((a) => [a.text, a.disposition])).toEqual([["build it", "queue"]]);
      }
      unmount();
      forgetVelmarrPlace();
    }
    Element.prototype.scrollIntoView = original;
  });
});
