// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { SIGNED_OUT_PLAIN } from "./accountNotice";
import { CommandError } from "../bridge/talix";
import { bridgeAnswering, button, callsOf, click, element, renderArea, text, texts, unmount } from "../testing/dom";
import { workspaceDocument } from "../testing/workspace";
import { LOCAL_ACKNOWLEDGMENT_TEXT } from "./TeamsArea";
import { localTime } from "./words";

afterEach(unmount);

const DENIAL = "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations";

const authority = (runtimeKind: string, remote: boolean, bypass: boolean, hooks: boolean) => ({
  runtimeKind,
  remote,
  approvalsDisabled: bypass,
  sandboxDisabled: bypass,
  hookReviewDisabled: hooks,
});

// The twelve authorities the core lists: eight Teams entries, four persona entries.
const AUTHORITIES = [
  authority("claude-code", false, true, false),
  authority("claude-code", true, true, false),
  authority("codex", false, true, true),
  authority("codex", true, true, true),
  authority("grok-cli", false, true, false),
  authority("grok-cli", true, true, false),
  authority("dizido", false, false, false),
  authority("dizido", true, false, false),
  authority("velmarr:claude-code", false, true, false),
  authority("velmarr:codex", false, true, false),
  authority("velmarr:grok-cli", false, true, false),
  authority("velmarr:dizido", false, false, false),
];

function teamsDocument(acknowledgments: unknown[] = []) {
  return {
    schemaVersion: 1,
    activeTeamId: "team",
    intake: null,
    teams: [{ teamId: "team", name: "Kept" }],
    outcomeLedger: { schemaVersion: 1, entries: [] },
    dispatchAuthorities: AUTHORITIES,
    dispatchAcknowledgments: acknowledgments,
  };
}

const CATALOG = {
  models: [
    { id: "gpt-5", label: "GPT-5" },
    { id: "o3", label: "o3" },
  ],
  checkedAt: "2026-12-18T05:00:00.000Z",
  detail: "Listed by the installed Codex runtime. Execution and task suitability still need verification.",
};

describe("Teams area", () => {
  it("shows the eight local authorities and acknowledges this computer once, sending the document as read", async () => {
    let stored = teamsDocument();
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_teams_state: async () => stored,
      save_teams_state: async (args) => {
        const sent = args.state as ReturnType<typeof teamsDocument>;
        stored = { ...sent, dispatchAuthorities: AUTHORITIES };
        return stored;
      },
      team_model_catalog: async () => CATALOG,
    });
    const container = await renderArea("Teams");
    expect(text(container, "#teams-local-status")).toBe("Not acknowledged");
    expect(text(container, ".teams-acknowledgment-text")).toBe(LOCAL_ACKNOWLEDGMENT_TEXT);
    expect(texts(container, ".teams-authorities tbody tr .authority-runtime")).toEqual([
      "Teams seats on Claude Code",
      "Teams seats on Codex",
      "Teams seats on Grok CLI",
      "Teams seats on Dizido",
      "Velmarr turns on Claude Code",
      "Velmarr turns on Codex",
      "Velmarr turns on Grok CLI",
      "Velmarr turns on Dizido",
    ]);
    expect(texts(container, ".teams-authorities tbody tr .authority-off")).toEqual([
      "approval prompts, sandbox",
      "approval prompts, sandbox, review of untrusted hooks",
      "approval prompts, sandbox",
      "None",
      "approval prompts, sandbox",
      "approval prompts, sandbox",
      "approval prompts, sandbox",
      "None",
    ]);
    const warnings = texts(container, ".teams-authorities tbody tr .authority-warning");
    expect([warnings[3], warnings[7]]).toEqual(["", ""]);
    expect(warnings[0]).toBe("Runs without the tool's own safeguards");

    await click(button(container, "Acknowledge this computer"));
    const [saved] = callsOf(invoke, "save_teams_state");
    const sent = saved!.state as ReturnType<typeof teamsDocument>;
    expect(sent.teams).toEqual([{ teamId: "team", name: "Kept" }]);
    expect(sent.activeTeamId).toBe("team");
    expect(sent.dispatchAcknowledgments).toHaveLength(1);
    const ack = sent.dispatchAcknowledgments[0] as Record<string, unknown>;
    expect(ack).toMatchObject({ schemaVersion: 1, hostKey: "local", hostLabel: "This computer", sshHost: null });
    expect(ack.acknowledgedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(text(container, "#teams-local-status")).toBe(`Acknowledged ${localTime(ack.acknowledgedAt as string)}`);
    expect(container.querySelector("#teams-acknowledge")).toBeNull();
  });

  it("shows the models, their check time and verdict, and refreshes on request", async () => {
    const answers = [CATALOG, { models: [], checkedAt: "2026-12-18T05:01:00.000Z", detail: "Runtime discovery unavailable. Bundled catalog shown; availability is unverified." }];
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_teams_state: async () => teamsDocument([{ schemaVersion: 1, hostKey: "local", hostLabel: "This computer", sshHost: null, acknowledgedAt: "2026-01-01T00:00:00.000Z" }]),
      team_model_catalog: async () => answers.shift(),
    });
    const container = await renderArea("Teams");
    expect(text(container, "#teams-local-status")).toBe(`Acknowledged ${localTime("2026-01-01T00:00:00.000Z")}`);
    expect(container.querySelector("#teams-acknowledge")).toBeNull();
    expect(texts(container, ".teams-models li")).toEqual(["GPT-5 (gpt-5)", "o3"]);
    expect(text(container, "#teams-models-checked-at")).toBe(localTime(CATALOG.checkedAt));
    expect(text(container, "#teams-models-detail")).toBe(CATALOG.detail);
    // Discovery unavailable and no catalog to fall back on: the verdict alone.
    await click(button(container, "Refresh"));
    expect(text(container, ".teams-models-none")).toBe("No models listed.");
    expect(text(container, "#teams-models-detail")).toBe(
      "Runtime discovery unavailable. Bundled catalog shown; availability is unverified.",
    );
    expect(callsOf(invoke, "team_model_catalog")).toHaveLength(2);
  });

  it("shows the bundled Codex models when discovery is unavailable, as its verdict says", async () => {
    const unavailable = {
      models: [],
      checkedAt: "2026-12-18T05:01:00.000Z",
      detail: "Runtime discovery unavailable. Bundled catalog shown; availability is unverified.",
    };
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_teams_state: async () => teamsDocument(),
      team_model_catalog: async () => unavailable,
      velmarr_models: async () => [
        { id: "claude-fable-5", label: "Claude Fable 5", runtime: "claude-code", role: "planning" },
        { id: "gpt-5.6-ziz", label: "GPT-5.6 Ziz", runtime: "codex", role: "hard implementation" },
        { id: "gpt-5.6-luna", label: "GPT-5.6 Luna", runtime: "codex", role: "research" },
      ],
    });
    const container = await renderArea("Teams");
    expect(texts(container, ".teams-models li")).toEqual(["GPT-5.6 Ziz (gpt-5.6-ziz)", "GPT-5.6 Luna (gpt-5.6-luna)"]);
    expect(element(container, ".teams-models").getAttribute("data-bundled")).toBe("true");
    expect(container.querySelector(".teams-models-none")).toBeNull();
    expect(text(container, "#teams-models-detail")).toBe(unavailable.detail);
  });

  it("shows the denial when signed out and reads again on Retry", async () => {
    const answers: Array<() => Promise<unknown>> = [
      async () => {
        throw new CommandError("read_teams_state", DENIAL);
      },
      async () => teamsDocument(),
    ];
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_teams_state: async () => answers.shift()!(),
      team_model_catalog: async () => CATALOG,
    });
    const container = await renderArea("Teams");
    // The refusal reads as the one signed-out notice of the area, with Sign
    // in; the core's sentence stays under Details.
    expect(container.querySelector("#teams-error")).toBeNull();
    expect(text(container, "#teams-account-notice .account-notice-plain")).toBe(SIGNED_OUT_PLAIN);
    expect(text(container, "#teams-account-notice-sign-in")).toBe("Sign in");
    expect(text(container, "#teams-account-notice .error-original")).toBe(DENIAL);
    await click(button(container, "Retry"));
    expect(container.querySelector("#teams-account-notice")).toBeNull();
    expect(text(container, "#teams-local-status")).toBe("Not acknowledged");
  });
});
