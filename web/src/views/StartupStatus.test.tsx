// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../App";
import {
  MALFORMED_REPAIR_STATUS_SENTENCE,
  REPAIR_READY_MESSAGE,
  REPAIR_STARTED_SAFELY_MESSAGE,
  REPAIR_STOPPED_MESSAGE,
  type WorkspaceRepairStatus,
} from "../bridge/commands";
import { act } from "react";
import { button, click, render, settle, texts, unmount } from "../testing/dom";
import { StartupStatusScreen, startupProgressCounted, startupProgressWords } from "./StartupStatus";

// A sentence with markup-like text, quotes and a line break: it must reach the
// screen as the same characters, never as markup.
const TRICKY = 'Single-instance guard: port 1457 is held by <another> process & "x"\nsecond line';

const READY: WorkspaceRepairStatus = { required: false, message: REPAIR_READY_MESSAGE, details: [] };
const STARTED_SAFELY: WorkspaceRepairStatus = {
  required: true,
  message: REPAIR_STARTED_SAFELY_MESSAGE,
  details: ["session_cleanup_pending", TRICKY],
};
const STOPPED: WorkspaceRepairStatus = { required: true, message: REPAIR_STOPPED_MESSAGE, details: [TRICKY] };

function buttonNamed(container: HTMLElement, name: string) {
  return [...container.querySelectorAll("button")].find((b) => b.textContent === name);
}

function bridgeAnswering(answer: () => Promise<unknown>) {
  const invoke = vi.fn(answer);
  (globalThis as { talix?: unknown }).talix = { invoke, listen: vi.fn(() => () => {}) };
  return invoke;
}

afterEach(unmount);

describe("StartupStatusScreen", () => {
  it("shows each of the three forms with the core's sentences verbatim", async () => {
    const cases = [
      { label: "ready", status: READY, heading: "Start-up finished", canContinue: true },
      { label: "started safely", status: STARTED_SAFELY, heading: "Start-up finished with notes", canContinue: true },
      { label: "stopped", status: STOPPED, heading: "Start-up stopped", canContinue: false },
    ];
    for (const c of cases) {
      const container = await render(<StartupStatusScreen status={c.status} onContinue={() => {}} />);
      expect(texts(container, "h1"), c.label).toEqual([c.heading]);
      expect(texts(container, ".startup-message"), c.label).toEqual([c.status.message]);
      expect(texts(container, ".startup-details li > p:first-child, .startup-details li:not(:has(p))"), c.label).toEqual(
        c.status.details.map((d) => (d === "session_cleanup_pending" ? "Session cleanup pending." : d)),
      );
      expect(container.querySelector("another"), c.label).toBeNull();
      expect(buttonNamed(container, "Continue to TALIX OS") !== undefined, c.label).toBe(c.canContinue);
      unmount();
    }
  });
});

describe("a stopped start-up's cause", () => {
  // Regression: a keyring that was locked or missing stopped start-up with a
  // bare code as its cause. The cause now says what to do; the code stays
  // under Details.
  it("says what to do, with the core's whole detail under Details", async () => {
    const missing =
      "vault_secure_storage_unavailable: TALIX OS keeps every secret in your desktop's keyring and found none it can use in this session. Install a Secret Service keyring such as GNOME Keyring (the Debian package gnome-keyring), sign in to the desktop again so that it runs, then start TALIX OS again.";
    const keyringFix =
      "TALIX OS keeps every secret in your desktop's keyring and could not use it. Unlock your keyring, or install a Secret Service keyring such as GNOME Keyring, then start TALIX OS again.";
    const cases = [
      { label: "missing keyring, with its sentence", detail: missing, plain: missing.slice(missing.indexOf(": ") + 2) },
      { label: "bare keyring code", detail: "vault_secure_storage_unavailable", plain: keyringFix },
      {
        label: "identity's keyring failure",
        detail: "continuity_crypto.keyring_unavailable: OS keyring access failed; protected fields remain locked",
        plain: keyringFix,
      },
      { label: "another coded sentence", detail: "disk_full: The disk is full.", plain: "The disk is full." },
    ];
    for (const c of cases) {
      const status: WorkspaceRepairStatus = { required: true, message: REPAIR_STOPPED_MESSAGE, details: [c.detail] };
      const container = await render(<StartupStatusScreen status={status} />);
      expect(texts(container, ".startup-detail-plain"), c.label).toEqual([c.plain]);
      expect(texts(container, ".startup-details details summary"), c.label).toEqual(["Details"]);
      expect(texts(container, ".startup-details .error-original"), c.label).toEqual([c.detail]);
      unmount();
    }
  });

  it("shows a sentence as it is", async () => {
    for (const detail of [TRICKY, "Note: a plain word before a colon"]) {
      const status: WorkspaceRepairStatus = { required: true, message: REPAIR_STOPPED_MESSAGE, details: [detail] };
      const container = await render(<StartupStatusScreen status={status} />);
      expect(texts(container, ".startup-details li"), detail).toEqual([detail]);
      expect(container.querySelector(".startup-details details"), detail).toBeNull();
      unmount();
    }
  });
});

// Regression: start-up notes showed the core's codes as they are
// ("account_session_cleanup_reconcile_authority_changed"). A bare code
// reads as a sentence, the code under Details.
describe("a start-up note that is a code", () => {
  it.each([
    [
      "account_session_cleanup_reconcile_authority_changed",
      "The signed-in account changed while start-up checked the sign-out clean-up; the check runs again at the next start.",
    ],
    [
      "account_session_cleanup_reconcile_something_new",
      "Start-up could not finish checking the sign-out clean-up (something new).",
    ],
    ["session_cleanup_pending", "Session cleanup pending."],
  ])("%s reads as a sentence", async (detail, plain) => {
    const status: WorkspaceRepairStatus = { required: true, message: REPAIR_STARTED_SAFELY_MESSAGE, details: [detail] };
    const container = await render(<StartupStatusScreen status={status} onContinue={() => {}} />);
    expect(texts(container, ".startup-detail-plain")).toEqual([plain]);
    expect(texts(container, ".startup-details .error-original")).toEqual([detail]);
  });
});

// Regression: the note of a locked phone link repeated the layer's coded
// sentence after its own ("… then restart TALIX OS. continuity_crypto.
// key_missing: …"), and then Details said the sentence again before its
// cause. The note's sentence shows once; Details holds the coded cause.
describe("a start-up note followed by its coded cause", () => {
  const lockedLine =
    "The phone link and the data synced with the phone are locked: TALIX OS could not load their data key from the OS keyring. Unlock the keyring, or restore its TALIX OS continuity entry, then restart TALIX OS.";
  it.each([
    [`${lockedLine} continuity_crypto.key_missing: the referenced data key is missing; restore the matching OS keyring entry before repair`, lockedLine],
    ["The disk is full: nothing was saved. vault_write_failed: No space left on device", "The disk is full: nothing was saved."],
    ["First sentence. Note: a word. next_step.code: the cause", "First sentence. Note: a word."],
    [
      'The removal of the user "User 2" could not be finished: some of its files could not be deleted, because permission was refused. TALIX OS tries again at the next start; if this note comes back, delete the folder named under Details yourself. user_removal.files_not_deleted: Unable to remove the user workspace: Operation not permitted (os error 1) (/data/TALIX_OS/users/.removing-user-0123456789abcdef)',
      'The removal of the user "User 2" could not be finished: some of its files could not be deleted, because permission was refused. TALIX OS tries again at the next start; if this note comes back, delete the folder named under Details yourself.',
    ],
  ])("%s shows its sentence", async (detail, plain) => {
    const status: WorkspaceRepairStatus = { required: true, message: REPAIR_STARTED_SAFELY_MESSAGE, details: [detail] };
    const container = await render(<StartupStatusScreen status={status} onContinue={() => {}} />);
    expect(texts(container, ".startup-detail-plain")).toEqual([plain]);
    expect(texts(container, ".startup-details .error-original")).toEqual([detail.slice(plain.length).trim()]);
  });

  it("leaves a note without a coded cause as it is", async () => {
    for (const detail of ["Start fresh did not finish; finishing now. It is complete now: receipt receipt.start-fresh.1.", "The disk is full. Unable to write: database or disk is full"]) {
      const status: WorkspaceRepairStatus = { required: true, message: REPAIR_STARTED_SAFELY_MESSAGE, details: [detail] };
      const container = await render(<StartupStatusScreen status={status} onContinue={() => {}} />);
      expect(texts(container, ".startup-details li"), detail).toEqual([detail]);
      expect(container.querySelector(".startup-details details"), detail).toBeNull();
      unmount();
    }
  });
});

describe("main window start-up", () => {
  it("opens the application frame at once when the workspace is ready", async () => {
    const invoke = bridgeAnswering(async () => READY);
    const container = await render(<App search="" />);
    expect(invoke).toHaveBeenCalledWith("read_workspace_repair_status", {});
    expect(container.querySelector("nav[aria-label='Areas']")).not.toBeNull();
    expect(texts(container, ".frame-status > span")).toEqual([REPAIR_READY_MESSAGE]);
    expect(texts(container, "#area-title")).toEqual(["Workspace"]);
    expect(container.querySelector(".area-unbuilt")).toBeNull();

    // Areas not built yet are left out of the sidebar.
    const labels = texts(container, "nav[aria-label='Areas'] button");
    expect(labels).toEqual(["Workspace", "Agents", "Teams", "Machines", "Projects", "Accounts", "Providers", "Ruvek", "Velmarr", "Memory", "Artifacts", "Scheduler", "Skills", "Key vault", "Phone link", "Settings", "Advanced"]);
  });

  it("shows start-up notes first and keeps them in the frame after continuing", async () => {
    bridgeAnswering(async () => STARTED_SAFELY);
    const container = await render(<App search="" />);
    const shown = ["Session cleanup pending.", TRICKY];
    expect(texts(container, ".startup-details li > p:first-child, .startup-details li:not(:has(p))")).toEqual(shown);
    await click(button(container, "Continue to TALIX OS"));
    expect(texts(container, ".frame-status > span")).toEqual([REPAIR_STARTED_SAFELY_MESSAGE]);
    expect(texts(container, ".frame-status li > p:first-child, .frame-status li:not(:has(p))")).toEqual(shown);
    expect(texts(container, ".frame-status .error-original")).toEqual(["session_cleanup_pending"]);
  });

  it("stays on the stopped screen with no way on", async () => {
    bridgeAnswering(async () => STOPPED);
    const container = await render(<App search="" />);
    expect(texts(container, ".startup-message")).toEqual([REPAIR_STOPPED_MESSAGE]);
    expect(texts(container, ".startup-details li")).toEqual([TRICKY]);
    expect(container.querySelector("nav")).toBeNull();
    expect(container.querySelectorAll("button")).toHaveLength(0);
  });

  it("shows why the status could not be read and reads it again on request", async () => {
    const cases: Array<{ label: string; answer: () => Promise<unknown>; sentence: string }> = [
      { label: "command refused", answer: () => Promise.reject(TRICKY), sentence: TRICKY },
      { label: "malformed answer", answer: async () => ({ required: "no" }), sentence: MALFORMED_REPAIR_STATUS_SENTENCE },
    ];
    for (const c of cases) {
      const invoke = bridgeAnswering(c.answer);
      const container = await render(<App search="" />);
      expect(texts(container, ".startup-message"), c.label).toEqual([c.sentence]);
      invoke.mockImplementation(async () => READY);
      await click(button(container, "Try again"));
      expect(container.querySelector("nav[aria-label='Areas']"), c.label).not.toBeNull();
      unmount();
    }
  });

  // Regression: a start that checked a large phone history showed no window
  // until it was done. The window now shows while the core starts, and says
  // how far the check has got until the status answers.
  it("shows how far start-up has got until the status answers", async () => {
    let finish: (status: WorkspaceRepairStatus) => void = () => {};
    const progress = [
      { phase: "workspace", checked: null, total: null },
      { phase: "continuity_check", checked: 120000, total: 648864 },
    ];
    let asked = 0;
    const invoke = vi.fn((command: string): Promise<unknown> => {
      if (command === "read_workspace_repair_status") return new Promise((resolve) => (finish = resolve));
      return Promise.resolve(progress[Math.min(asked++, progress.length - 1)]);
    });
    (globalThis as { talix?: unknown }).talix = { invoke, listen: vi.fn(() => () => {}) };
    const container = await render(<App search="" />);
    expect(texts(container, "h1")).toEqual(["Starting TALIX OS"]);
    expect(texts(container, "#startup-progress")).toEqual(["Preparing your workspace…"]);
    expect(container.querySelector("#startup-progress-bar")).toBeNull();
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 300));
    });
    expect(texts(container, "#startup-progress")).toEqual([
      "Checking the data synced with your phone: 120,000 of 648,864 stored values checked.",
    ]);
    const bar = container.querySelector("#startup-progress-bar");
    expect(bar?.getAttribute("max")).toBe("648864");
    expect(bar?.getAttribute("value")).toBe("120000");
    await act(async () => finish(READY));
    await settle();
    expect(container.querySelector("nav[aria-label='Areas']")).not.toBeNull();
    const asks = asked;
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 300));
    });
    expect(asked, "no more asks once started").toBe(asks);
  });

  // Regression: an upgrade start said "Preparing your workspace…" through
  // its migrations and index builds, with no count and no bar. Every long
  // step says in plain words what it is doing and how far it is; a step this
  // page does not know still shows its count as a bar.
  it("says what each long step of start-up is doing and how far it is", () => {
    const cases = [
      { phase: "schema", checked: 3, total: 25, words: "Preparing your workspace: 3 of 25 steps done." },
      {
        phase: "index_build",
        checked: 1,
        total: 2,
        words: "Indexing the data synced with your phone: 1 of 2 indexes built.",
      },
      {
        phase: "continuity_check",
        checked: 120000,
        total: 648864,
        words: "Checking the data synced with your phone: 120,000 of 648,864 stored values checked.",
      },
      {
        phase: "continuity_seal",
        checked: 1200,
        total: 240000,
        words: "Protecting the data synced with your phone: 1,200 of 240,000 stored records protected.",
      },
      {
        phase: "assistant_schema",
        checked: 1,
        total: 2,
        words: "Preparing your assistant's conversations: 1 of 2 steps done.",
      },
      { phase: "memory_schema", checked: 12, total: 19, words: "Preparing your memory: 12 of 19 steps done." },
      {
        phase: "notes_rescreen",
        checked: 2500,
        total: 50000,
        words: "Checking your imported notes for passwords and keys: 2,500 of 50,000 notes checked.",
      },
      {
        phase: "notes_backfill",
        checked: 10,
        total: 50000,
        words: "Bringing your notes up to date: 10 of 50,000 notes read.",
      },
      { phase: "workspace", checked: null, total: null, words: "Preparing your workspace…" },
      { phase: "assistant", checked: null, total: null, words: "Preparing your assistant's conversations…" },
      { phase: "account", checked: null, total: null, words: "Opening your account's memory…" },
      {
        phase: "disk_full",
        checked: null,
        total: null,
        words:
          "The disk that holds your TALIX OS workspace is full, so TALIX OS cannot make the index file it needs to read your workspace. Free some space: TALIX OS goes on starting by itself as soon as there is room.",
      },
      { phase: "a_newer_step", checked: 1, total: 4, words: "Preparing your workspace…" },
      { phase: "constructor", checked: 1, total: 4, words: "Preparing your workspace…" },
    ];
    for (const c of cases) {
      const progress = { phase: c.phase, checked: c.checked, total: c.total };
      expect(startupProgressWords(progress), c.phase).toBe(c.words);
      expect(startupProgressCounted(progress), c.phase).toBe(c.checked !== null);
    }
    expect(startupProgressWords({ phase: null, checked: null, total: null })).toBe("Reading the start-up status…");
  });

  it("says the core is missing when the page runs outside the TALIX OS window", async () => {
    const container = await render(<App search="" />);
    expect(texts(container, ".startup-message")).toEqual([
      "TALIX OS commands are unavailable: this page is not running inside the TALIX OS window.",
    ]);
  });
});

describe("session window", () => {
  it("names the session from the query and reads no start-up status", async () => {
    const invoke = bridgeAnswering(async () => READY);
    const container = await render(<App search="?talix-window=coding&session=%3Cb%3E9f2c" />);
    expect(texts(container, ".session-id")).toEqual(["<b>9f2c"]);
    // Only the thread itself and the plans it may pick up are read.
    expect(invoke.mock.calls.map((call) => (call as unknown[])[0]).sort()).toEqual(["plans_list", "velmarr_list_sessions"]);
  });
});
