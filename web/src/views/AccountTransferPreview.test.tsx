// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { MALFORMED_PREVIEW_SENTENCE } from "../bridge/accountTransfer";
import { bridgeAnswering, button, callsOf, click, deferred, element, render, settle, text, texts, type, unmount } from "../testing/dom";
import { AccountTransferPreview } from "./AccountTransferPreview";

afterEach(unmount);

const ROW = {
  product: "Vault",
  category: "provider entries",
  disposition: "move/re-seal",
  database: "account.7:system/talix.db",
  table: "vault_entries",
  bindingColumn: "owner_account_ref",
  sourceCount: 2,
  destinationCount: 1,
  unownedCount: 0,
  maxRevision: null,
  payloadHash: "ab".repeat(32),
  safeNames: ["Alpha · <b>Main</b>"],
};
const PREVIEW = {
  from: "account.8",
  to: "account.7",
  rows: [
    ROW,
    {
      ...ROW,
      product: "TALIX",
      category: "profile registry",
      disposition: "drop/history",
      database: "users/registry.json",
      table: "user_profiles",
      safeNames: [],
      payloadHash: undefined,
    },
  ],
  unknownBindings: [],
  keyringPresence: [
    { database: "account.7:system/talix.db", table: "vault_entries", present: false },
    { database: "account.7:system/talix.db", table: "vault_entries", present: true },
  ],
  blocked: false,
  previewHash: "0123456789abcdef".repeat(4),
};

async function ask(answer: () => Promise<unknown>, destination: string | null = "account.7") {
  const invoke = bridgeAnswering({ account_transfer_preview: answer });
  const container = await render(<AccountTransferPreview destination={destination} destinationEmail="ada@example.com" />);
  await type(element<HTMLInputElement>(container, "#account-transfer-source"), "  account.8 ");
  await click(button(container, "Preview"));
  return { container, invoke };
}

describe("AccountTransferPreview", () => {
  it("asks for the typed source into the signed-in account and shows the inventory", async () => {
    const { container, invoke } = await ask(async () => PREVIEW);
    expect(callsOf(invoke, "account_transfer_preview")).toEqual([{ from: "account.8", to: "account.7" }]);
    // Regression: the destination read "account.7"; it is the signed-in account's e-mail.
    expect(text(container, ".account-transfer-destination")).toBe("Destination: ada@example.com (this account)");
    expect(texts(container, ".account-transfer-product h3")).toEqual(["Vault", "TALIX"]);
    expect(texts(container, ".account-transfer-row .source-count")).toEqual(["2", "2"]);
    // Names are shown as text, never as markup.
    expect(container.querySelector(".account-transfer-row b")).toBeNull();
    expect(text(container, ".account-transfer-row")).toContain("Alpha · <b>Main</b>");
    expect(text(container, ".account-transfer-missing-secrets")).toContain("missing for 1 of");
    expect(text(container, ".account-transfer-hash")).toBe("Fingerprint of what was counted 0123456789ab");
    expect(container.querySelector(".account-transfer-blocked")).toBeNull();
    expect(container.querySelector(".account-transfer-elsewhere")).toBeNull();
    // The summary comes first, in the areas' words; the table waits behind Details.
    expect(text(container, ".account-transfer-arriving")).toBe("2 records of account.8 would come into ada@example.com:");
    expect(texts(container, ".account-transfer-arriving-list .account-transfer-summary-category")).toEqual(["provider entries: 2"]);
    expect(texts(container, ".account-transfer-staying-list .account-transfer-summary-category")).toEqual(["profile registry: 2"]);
    expect(element<HTMLDetailsElement>(container, ".account-transfer-details").open).toBe(false);
    // The line to run is whole once the source's sign-in name is typed.
    expect(container.querySelector(".account-transfer-hint")).toBeNull();
    await type(element<HTMLInputElement>(container, "#account-transfer-source-login"), "grace o'hara");
    expect(text(container, ".account-transfer-hint")).toBe(
      "talix accounts transfer prepare --from account.8 --source-login 'grace o'\\''hara' --destination-email ada@example.com",
    );
  });

  // Regression: an account with nothing to move drew every bound table (a
  // 12,267-px page) and offered "prepare --from account.123", which the
  // command line refuses for want of a source sign-in name.
  it("says plainly when the source has nothing to move, and offers no command", async () => {
    const empty = { ...PREVIEW, rows: PREVIEW.rows.map((r) => ({ ...r, sourceCount: 0 })), keyringPresence: [] };
    const { container } = await ask(async () => empty);
    expect(text(container, ".account-transfer-empty")).toBe(
      "account.8 has no data on this computer, so there is nothing to move into ada@example.com.",
    );
    expect(container.querySelector(".account-transfer-next")).toBeNull();
    expect(element<HTMLDetailsElement>(container, ".account-transfer-details").open).toBe(false);
  });

  // Regression: the total added up every table's source rows, those the
  // transfer drops or keeps as history included, and the summary spoke in
  // plan words ("(move/re-seal/history)", "(drop/reissue/history)").
  it("counts only the rows that would arrive and names the rest as staying", async () => {
    const mixed = {
      ...PREVIEW,
      rows: [
        { ...ROW, product: "KELDA", category: "memory and wiki", disposition: "move/re-seal/history", table: "memory_records", sourceCount: 5 },
        { ...ROW, product: "Ondova", category: "operational continuity", disposition: "drop/reissue/history", table: "ondova_sync_state", sourceCount: 3 },
        { ...ROW, product: "Velmarr", category: "runs", disposition: "history", table: "ruvek_runs", sourceCount: 4 },
        { ...ROW, product: "Velmarr", category: "authored task plans", disposition: "move", table: "plans", sourceCount: 1 },
      ],
      keyringPresence: [],
    };
    const { container } = await ask(async () => mixed);
    expect(text(container, ".account-transfer-arriving")).toBe("6 records of account.8 would come into ada@example.com:");
    expect(texts(container, ".account-transfer-arriving-list .account-transfer-summary-category")).toEqual([
      "memory and wiki: 5",
      "authored task plans: 1",
    ]);
    expect(text(container, ".account-transfer-staying summary")).toBe(
      "7 records stay with account.8: caches the destination rebuilds, and history",
    );
    expect(texts(container, ".account-transfer-staying-list .account-transfer-summary-category")).toEqual([
      "operational continuity: 3",
      "runs: 4",
    ]);
    expect(text(container, ".account-transfer-summary")).not.toMatch(/move|drop|re-seal|reissue|\//);
    expect(container.querySelector(".account-transfer-next")).not.toBeNull();
  });

  // Regression: the preview filed every Ruvek table as coming ("Velmarr ›
  // conversations and runtime: 73") while the transfer moves none, and
  // after it ran nothing said why the chats were not there.
  it("counts Ruvek conversations, their settings and saved model servers as staying, and says so", async () => {
    const stays = "Ruvek conversations, their settings and saved model servers stay with the source account.";
    const ruvek = {
      ...PREVIEW,
      rows: [
        { ...ROW, product: "KELDA", category: "memory and wiki", disposition: "move/re-seal/history", table: "memory_records", sourceCount: 5 },
        { ...ROW, product: "Velmarr", category: "conversations and runtime", disposition: "stay", table: "ruvek_messages", sourceCount: 73 },
        { ...ROW, product: "Velmarr", category: "saved model servers", disposition: "stay", table: "openai_compatible_servers", sourceCount: 2 },
      ],
      keyringPresence: [],
      staysWithSource: stays,
    };
    const { container } = await ask(async () => ruvek);
    expect(text(container, ".account-transfer-arriving")).toBe("5 records of account.8 would come into ada@example.com:");
    expect(texts(container, ".account-transfer-staying-list .account-transfer-summary-category")).toEqual([
      "conversations and runtime: 73",
      "saved model servers: 2",
    ]);
    expect(text(container, ".account-transfer-stays")).toBe(stays);
  });

  // Regression: on the second local user, a preview of the first user's
  // account showed "98 records of account.7 would come into account.8" and
  // the line to prepare, which prepare then refused. Its advice then ("open
  // that user, sign in there as account.7") could not be followed, since an
  // account with a workspace of its own cannot sign in to another's; and
  // rows of a trial sign-in in this user's own workspace were counted as the
  // other user's.
  it("counts each row where it is, says rows in another local user's workspace cannot be moved, and offers no prepare line", async () => {
    const elsewhere = {
      ...PREVIEW,
      rows: [
        { ...ROW, database: "account.9:system/talix.db", table: "plans", category: "authored task plans", disposition: "move", sourceCount: 3 },
        { ...ROW, database: "account.9:system/memory/accounts/account.8/talix.db", table: "wiki_items", category: "authored task plans", disposition: "move", sourceCount: 4 },
        { ...ROW, database: "account.7:system/talix.db", sourceCount: 0 },
        { ...ROW, database: "account.7:system/memory/accounts/account.8/talix.db", table: "memory_records", category: "memory and wiki", disposition: "move", sourceCount: 6 },
        PREVIEW.rows[1],
      ],
      keyringPresence: [],
    };
    const { container } = await ask(async () => elsewhere);
    expect(text(container, ".account-transfer-elsewhere")).toBe(
      "Rows of account.8 are in another local user's workspace on this PC. A transfer moves only what is in this " +
        "user's own workspace, and rows in another local user's workspace cannot be moved, so this transfer cannot " +
        "be prepared. To keep using those rows, open that user from Users.",
    );
    expect(text(container, ".account-transfer-elsewhere")).not.toContain("sign in there");
    expect(text(container, ".account-transfer-found-elsewhere")).toBe("7 records of account.8 are in another local user's workspace:");
    expect(texts(container, ".account-transfer-found-elsewhere-list .account-transfer-summary-category")).toEqual(["authored task plans: 7"]);
    expect(text(container, ".account-transfer-found-here")).toBe("6 records of account.8 are in this user's workspace:");
    expect(texts(container, ".account-transfer-found-here-list .account-transfer-summary-category")).toEqual(["memory and wiki: 6"]);
    expect(text(container, ".account-transfer-summary")).not.toContain("would come into");
    expect(container.querySelector(".account-transfer-next")).toBeNull();
    expect(container.querySelector("#account-transfer-source-login")).toBeNull();
    expect(container.querySelector(".account-transfer-hint")).toBeNull();
  });

  // Regression: prepare refused ("session_sources holds a different row for
  // a re-keyed id") a transfer whose preview had offered the line to run; the
  // dry run's refusal never reached the window.
  it("shows what prepare would refuse and offers no line to run", async () => {
    const refused = "The destination memory store does not exist yet; sign in to the destination account first";
    const { container } = await ask(async () => ({ ...PREVIEW, planError: refused }));
    expect(text(container, ".account-transfer-plan-error")).toBe(`This transfer cannot be prepared: ${refused}`);
    expect(container.querySelector(".account-transfer-next")).toBeNull();
    expect(container.querySelector(".account-transfer-hint")).toBeNull();
    // The inventory is still there to read.
    expect(text(container, ".account-transfer-arriving")).toBe("2 records of account.8 would come into ada@example.com:");
  });

  it("shows the blocked banner with every unknown binding and no prepare hint", async () => {
    const blocked = {
      ...PREVIEW,
      blocked: true,
      unknownBindings: [
        { database: "account.8:system/talix.db", table: "planted", column: "owner_account_ref", sourceCount: 2, destinationCount: 0, unownedCount: 1, maxRevision: null },
      ],
    };
    const { container } = await ask(async () => blocked);
    expect(text(container, ".account-transfer-blocked .unknown-table")).toBe("planted");
    expect(text(container, ".account-transfer-unknown")).toBe("account.8:system/talix.dbplantedowner_account_ref201");
    expect(container.querySelector(".account-transfer-hint")).toBeNull();
  });

  it("shows the core's refusal verbatim, a malformed answer as its own sentence, and a busy state", async () => {
    const cases = [
      { answer: () => Promise.reject("Sign in to the destination account before preview"), sentence: "Sign in to the destination account before preview" },
      { answer: async () => ({ ...PREVIEW, rows: [{ ...ROW, sourceCount: "2" }] }), sentence: MALFORMED_PREVIEW_SENTENCE },
    ];
    for (const c of cases) {
      const { container } = await ask(c.answer);
      expect(text(container, ".account-transfer-error")).toBe(c.sentence);
      unmount();
    }
    const later = deferred<unknown>();
    const { container } = await ask(() => later.promise);
    expect(container.querySelector("[aria-busy=true]")).not.toBeNull();
    expect(button(container, "Preview").disabled).toBe(true);
    later.resolve(PREVIEW);
    await settle();
    expect(container.querySelector("[aria-busy=true]")).toBeNull();
  });

  it("cannot ask while nobody is signed in", async () => {
    bridgeAnswering({});
    const container = await render(<AccountTransferPreview destination={null} />);
    await type(element<HTMLInputElement>(container, "#account-transfer-source"), "account.8");
    expect(button(container, "Preview").disabled).toBe(true);
    expect(text(container, ".account-transfer-destination")).toBe("Destination: sign in first");
  });
});
