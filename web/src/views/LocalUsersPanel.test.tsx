// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import {
  bridgeAnswering,
  button,
  callsOf,
  click,
  deferred,
  element,
  emitEvent,
  render,
  settle,
  text,
  texts,
  type,
  unmount,
} from "../testing/dom";
import { SIGNED_IN, workspaceDocument } from "../testing/workspace";
import { WORKSPACE_CHANGED_EVENT, WorkspaceProvider } from "./WorkspaceStore";
import type { AccountSection } from "../bridge/commands";
import { USER_PROFILES_CHANGED_EVENT } from "../bridge/localProfiles";
import {
  failedLine,
  isOpenUser,
  LocalUsersPanel,
  ownerWords,
  plainRemovalError,
  removalWords,
  RESTART_PROMPT,
  userName,
} from "./LocalUsersPanel";

const FINISHES = "TALIX OS finishes the removal when it next starts.";

afterEach(unmount);

function user(id: string, changes: Record<string, unknown> = {}) {
  return {
    id,
    accountRef: null,
    accountId: null,
    label: null,
    claimed: false,
    isActive: false,
    createdAt: "2026-01-01T00:00:00Z",
    lastActiveAt: "2026-01-01T00:00:00Z",
    removal: null,
    ...changes,
  };
}

const TYPE_REMOVE = "Type REMOVE exactly to take this user off this PC.";

describe("Users on this PC", () => {
  // Regression: a user without a label showed its raw id, nothing marked the
  // user this window has open, and the row's texts ran together.
  it("names every user, marks the one this window has open and keeps each fact apart", () => {
    const rows = [user("default", { label: "  " }), user("user-0123456789abcdef", { label: "Bo" })];
    expect(rows.map(userName)).toEqual(["User 1", "Bo"]);
    const cases: Array<[string | null, boolean[]]> = [
      ["/home/me/.local/share/com.corvantis.zirivuv/TALIX_OS/users/default", [true, false]],
      ["/home/me/.local/share/com.corvantis.zirivuv/TALIX_OS/users/default/workspace", [true, false]],
      ["/home/me/.local/share/com.corvantis.zirivuv/TALIX_OS/users/default-2", [false, false]],
      ["/tmp/elsewhere", [false, false]],
      [null, [false, false]],
    ];
    for (const [root, open] of cases) expect(rows.map((r) => isOpenUser(r, root)), String(root)).toEqual(open);
  });

  // Regression: right after a switch from account 8 back to account 7 the
  // list still read "<account 8's e-mail> · Open in this window · Belongs to
  // another account", until the area was left and opened again.
  it("reads the users again as soon as the signed-in account changes", async () => {
    const root = "/home/me/.local/share/com.corvantis.zirivuv/TALIX_OS/users/default";
    const BEN = { ...SIGNED_IN, accountId: 8, email: "ben@example.com", displayName: "Ben", authorityRevision: 4 };
    let signedIn: AccountSection = BEN;
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => ({ ...workspaceDocument({ account: signedIn }), rootPath: root }),
      list_user_profiles: async () => [
        user("default", {
          label: signedIn.email,
          accountRef: `account.${signedIn.accountId}`,
          accountId: signedIn.accountId,
          claimed: true,
          isActive: true,
        }),
      ],
    });
    const container = await render(
      <WorkspaceProvider>
        <LocalUsersPanel />
      </WorkspaceProvider>,
    );
    expect(texts(container, "#local-users-list li > span").slice(0, 3)).toEqual([
      "ben@example.com",
      "Open in this window",
      "Belongs to ben@example.com",
    ]);
    signedIn = { ...SIGNED_IN, authorityRevision: 5 };
    await emitEvent(WORKSPACE_CHANGED_EVENT, { reason: "account" });
    await settle();
    expect(texts(container, "#local-users-list li > span").slice(0, 3)).toEqual([
      "ada@example.com",
      "Open in this window",
      "Belongs to ada@example.com",
    ]);
    expect(callsOf(invoke, "list_user_profiles")).toHaveLength(2);
  });

  // Regression: once the keyring opened the removal finished within a
  // second, but the list left open still said "Being removed… wait for the
  // keyring to be unlocked" until Accounts was opened again.
  it("follows a removal that finishes once the keyring opens", async () => {
    let finished = false;
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({}),
      list_user_profiles: async () => [
        user("default", { isActive: true }),
        ...(finished ? [] : [user("user-0123456789abcdef", { label: "Bo", removal: { filesLeft: false, waitingForKeyring: true } })]),
      ],
    });
    const container = await render(
      <WorkspaceProvider>
        <LocalUsersPanel />
      </WorkspaceProvider>,
    );
    const waiting = 'li[data-profile-id="user-0123456789abcdef"]';
    expect(texts(element(container, waiting), "span")[1]).toBe(removalWords({ filesLeft: false, waitingForKeyring: true }));
    finished = true;
    await emitEvent(USER_PROFILES_CHANGED_EVENT, {});
    expect(container.querySelector(waiting)).toBeNull();
    expect(callsOf(invoke, "list_user_profiles")).toHaveLength(2);
  });

  // Regression: a claimed user read "Belongs to account.7".
  it("names a claimed user's account by its e-mail address, never by its reference", () => {
    const signedIn: AccountSection = {
      status: "signed_in",
      accountId: 7,
      email: "ada@example.com",
      displayName: null,
      message: "",
      signedIn: true,
      authorityRevision: 1,
      updatedAt: "t",
    };
    const cases: Array<[string | null, AccountSection | null, string]> = [
      ["account.7", signedIn, "ada@example.com"],
      ["account.8", signedIn, "another account"],
      ["account.7", { ...signedIn, email: null }, "another account"],
      ["account.7", null, "another account"],
    ];
    for (const [ref, account, words] of cases) expect(ownerWords(ref, account), `${ref}`).toBe(words);
  });

  it("lists the users, and adding or switching ends in a restart prompt", async () => {
    let users = [user("default", { label: "Ana", accountRef: "account.7", claimed: true, isActive: true })];
    const invoke = bridgeAnswering({
      list_user_profiles: async () => users,
      add_user_profile: async () => {
        users = [{ ...users[0]!, isActive: false }, user("user-0123456789abcdef", { isActive: true })];
        return { profileId: "user-0123456789abcdef", restartRequired: true };
      },
      switch_user_profile: async () => ({ profileId: "default", restartRequired: true }),
      restart_app: async () => new Promise(() => {}),
    });
    const page = await render(<LocalUsersPanel />);
    expect(texts(page, "#local-users-list .local-user-label")).toEqual(["Ana"]);
    expect(text(page, "#local-users-list .local-user-claimed")).toBe("Belongs to another account");
    expect(text(page, "#local-users-list .local-user-next")).toBe("Opens at the next start");
    expect(page.querySelector("#local-users-restart")).toBeNull();

    await click(button(page, "Add a user"));
    expect(text(page, "#local-users-restart")).toContain(RESTART_PROMPT);
    expect(texts(page, "#local-users-list .local-user-label")).toEqual(["Ana", "User 2"]);

    await click(button(page, "Switch"));
    expect(callsOf(invoke, "switch_user_profile")).toEqual([{ profileId: "default" }]);
    await click(button(page, "Restart"));
    expect(callsOf(invoke, "restart_app")).toHaveLength(1);
  });

  it("shows the restart prompt only once the list shows the added user", async () => {
    const reading = deferred<unknown>();
    let added = false;
    bridgeAnswering({
      list_user_profiles: () =>
        added ? reading.promise : Promise.resolve([user("default", { label: "Ana", isActive: true })]),
      add_user_profile: async () => {
        added = true;
        return { profileId: "user-0123456789abcdef", restartRequired: true };
      },
    });
    const page = await render(<LocalUsersPanel />);
    await click(button(page, "Add a user"));
    expect(page.querySelector("#local-users-restart")).toBeNull();
    await act(async () =>
      reading.resolve([user("default", { label: "Ana" }), user("user-0123456789abcdef", { isActive: true })]),
    );
    await settle();
    expect(texts(page, "#local-users-list .local-user-label")).toEqual(["Ana", "User 2"]);
    expect(text(page, "#local-users-restart")).toContain(RESTART_PROMPT);
  });

  it("asks for REMOVE, passes the typed word to the core and shows the receipt", async () => {
    const KEPT = 'The user "Ana" of this computer belongs to that account.';
    const MEMORY_KEY = "The key to the protected memory of ana@example.com";
    const TOKEN_KEY = "The key to the provider sign-ins of ana@example.com";
    const invoke = bridgeAnswering({
      list_user_profiles: async () => [user("default", { isActive: true }), user("user-0123456789abcdef")],
      remove_user_profile: async (args) => {
        const input = args["input"] as { confirm: string };
        if (input.confirm !== "REMOVE") throw TYPE_REMOVE;
        return {
          receiptId: "receipt.remove-user.x",
          profileId: "user-0123456789abcdef",
          label: null,
          directoryRemoved: true,
          removedAt: "2026-12-30T10:00:00Z",
          credentialEntriesDeleted: 3,
          credentialEntriesFailed: [],
          credentialEntriesKept: [
            { service: "TALIX_OS_MEMORY_FIELD_CIPHER", user: "memory-fields-account.17", reason: KEPT, entry: MEMORY_KEY },
            { service: "TALIX_OS_PROVIDER_TOKEN_CIPHER", user: "account:17:provider-oauth", reason: KEPT, entry: TOKEN_KEY },
          ],
          sessionSignOut: "queued",
        };
      },
    });
    const page = await render(<LocalUsersPanel />);
    await click(button(page, "Remove"));
    await type(element(page, "#local-user-remove-word"), "remove");
    await click(button(page, "Remove this user"));
    expect(text(page, "#local-users-sentence")).toBe(TYPE_REMOVE);

    await type(element(page, "#local-user-remove-word"), "REMOVE");
    await click(button(page, "Remove this user"));
    expect(callsOf(invoke, "remove_user_profile")[1]).toEqual({
      input: { profileId: "user-0123456789abcdef", confirm: "REMOVE" },
    });
    expect(page.querySelector("#local-user-remove-word")).toBeNull();
    // The receipt the core answered: what went, and which key stayed and why.
    // Regression: it gave the reason once and never said which key it was.
    expect(text(page, "#local-users-removed")).toContain("User 2 was removed from this PC, with its files and 3 keyring entries.");
    expect(text(page, "#local-users-removed")).toContain("being signed out at the account service");
    expect(texts(page, "#local-users-removed-kept li")).toEqual([`${MEMORY_KEY}: ${KEPT}`, `${TOKEN_KEY}: ${KEPT}`]);
    for (const line of texts(page, "#local-users-removed-kept li")) expect(line).not.toContain("memory-fields-account");
    expect(page.querySelector("#local-users-sentence")).toBeNull();
  });

  // Regression: after a removal that could not delete every file, the list
  // still offered Switch and Remove on the user, and Switch answered "That
  // user is not on this PC."
  it("shows a removal that could not finish as being removed, with what is left", async () => {
    const FAILED =
      "Unable to remove the user workspace: Operation not permitted (os error 1) TALIX OS finishes the removal when it next starts.";
    let removing = false;
    const invoke = bridgeAnswering({
      list_user_profiles: async () => [
        user("default", { label: "Ana", isActive: true }),
        removing
          ? user("user-0123456789abcdef", { label: "Bo", createdAt: null, lastActiveAt: null, removal: { filesLeft: true, waitingForKeyring: false } })
          : user("user-0123456789abcdef", { label: "Bo" }),
      ],
      remove_user_profile: async () => {
        removing = true;
        throw FAILED;
      },
    });
    const page = await render(<LocalUsersPanel />);
    await click(button(page, "Remove"));
    await type(element(page, "#local-user-remove-word"), "REMOVE");
    await click(button(page, "Remove this user"));
    // Regression: the sentence showed the system's error number; and then
    // the row said "Being removed" while the line under the list said "This
    // user is off the list". The row says the one state, with the cause in
    // words and the core's sentence under Details; no line repeats it.
    expect(page.querySelector("#local-users-sentence")).toBeNull();
    expect(callsOf(invoke, "list_user_profiles")).toHaveLength(2);
    const row = element(page, 'li[data-profile-id="user-0123456789abcdef"]');
    expect(row.getAttribute("data-removal")).toBe("true");
    expect(texts(row, "span")).toEqual([
      "Bo",
      "Being removed. Some of its files could not be deleted, because permission was refused; they are still on this PC, with its keyring entries. TALIX OS finishes the removal when it next starts.",
    ]);
    expect(text(row, ".error-original")).toBe(FAILED);
    expect(row.querySelector("button")).toBeNull();
    expect(page.querySelector("#local-user-remove-word")).toBeNull();
    expect(removalWords({ filesLeft: false, waitingForKeyring: false })).toBe(
      "Being removed. Its keyring entries are still on this PC. TALIX OS finishes the removal when it next starts.",
    );
    expect(removalWords({ filesLeft: false, waitingForKeyring: true })).toBe(
      "Being removed. Its files are gone; its account session and keyring entries wait for the keyring to be unlocked, and TALIX OS finishes the removal as soon as it is.",
    );
  });

  it("says a removal's file refusal in words, and only that sentence", () => {
    const cases: readonly { name: string; sentence: string; plain: string | null }[] = [
      {
        name: "off the list, files left for the next start",
        sentence: `Unable to remove the user workspace: Device or resource busy (os error 16) ${FINISHES}`,
        plain:
          "This user is off the list, but some of its files could not be deleted, because a file in it is in use. TALIX OS tries again when it next starts.",
      },
      {
        name: "nothing removed",
        sentence: "Unable to remove the user workspace: Permission denied (os error 13)",
        plain: "This user could not be removed, because permission was refused. Nothing was removed.",
      },
      {
        name: "an error number without its own words",
        sentence: "Unable to remove the user workspace: Invalid argument (os error 22)",
        plain: "This user could not be removed, because the system did not allow it. Nothing was removed.",
      },
      { name: "another sentence", sentence: TYPE_REMOVE, plain: null },
    ];
    for (const c of cases) expect({ name: c.name, plain: plainRemovalError(c.sentence) }).toEqual({ name: c.name, plain: c.plain });
    expect([failedLine(1), failedLine(2)]).toEqual([
      "1 keyring entry could not be deleted. You can delete it in your desktop's keyring; its name is under Details.",
      "2 keyring entries could not be deleted. You can delete them in your desktop's keyring; their names are under Details.",
    ]);
  });
});
