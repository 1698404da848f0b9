// The memory ledger part of a transfer, end to end with real keys in a
// private keyring: sealed records re-sealed under the destination's key,
// re-keying with labelled titles, edges with deferred ends, cross-references,
// missing keys as blockers, rollback of rows and records with notes for
// what changed since, a record the destination refuses among good ones, and
// kills at each step of a page of memory writes and inside a rollback.
#include <gtest/gtest.h>

#include "account_transfer/journal.h"
#include "account_transfer/memory_transfer.h"
#include "account_transfer/rollback.h"
#include "account_transfer/run.h"
#include "account_transfer/transform.h"
#include "dispatcher/record_codec.h"
#include "fixture.h"
#include "memory/cipher/key_store.h"
#include "memory/ledger/reads.h"
#include "memory/projection/projection.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/keyring_suite.h"

namespace talix::account_transfer::migrate {
namespace memory_test {

using memory::types::MemoryFieldClassification;
using memory::types::MemoryRecord;
using transfer_fixture::DESTINATION;
using transfer_fixture::SOURCE;

using transfer_fixture::account_key;
using transfer_fixture::memory_record;
using transfer_fixture::write_memory;

class MemoryTransfer : public talix::test::KeyringSuite {
protected:
    transfer_fixture::TwoAccountWorkspace ws;
    KeyringCiphers ciphers;
    std::filesystem::path journal_path;

    void SetUp() override {
        require_keyring();
        if (HasFatalFailure()) return;
        ws.create();
        if (HasFatalFailure()) return;
        journal_path = ws.dir->path() / "transfer-1.jsonl";
    }

    // Source: a links to b; s sealed; edges a→b and a→outside. Destination:
    // a foreign record under b's id.
    void seed() {
        auto source_key = account_key(SOURCE);
        account_key(DESTINATION);
        auto source = ws.open_ledger(SOURCE);
        write_memory(source, memory_record("memory.a", "Alpha", {"memory.b"}));
        write_memory(source, memory_record("memory.b", "Beta"));
        MemoryRecord sealed = memory_record("memory.s", "Bank PIN");
        sealed.field_classification = MemoryFieldClassification::sensitive;
        sealed.markdown = "1234";
        write_memory(source, sealed, source_key.get());
        ASSERT_TRUE(source.upsert_node_edge("relates", "memory.a", "memory.b", json::Value{{"w", 1}}, "t1"));
        ASSERT_TRUE(source.upsert_node_edge("relates", "memory.a", "elsewhere", json::Value::object(), "t1"));
        auto destination = ws.open_ledger(DESTINATION);
        write_memory(destination, memory_record("memory.b", "Someone else's"));
        ws.exec("INSERT INTO plans VALUES ('account.101', 'plan-a', '{\"title\":\"Garden\"}', 1)");
    }

    Result<MigrationReport> apply_now(std::string transfer_id = "transfer-1") {
        Ctx ctx = ws.ctx(ciphers);
        ctx.transfer_id = transfer_id;
        auto fingerprint = TRY(source_fingerprint(ctx));
        auto journal = TRY(Journal::open(ws.dir->path() / (transfer_id + ".jsonl"), transfer_id, ctx, fingerprint));
        return apply(ctx, journal);
    }

    struct Rolled {
        DeletionResult deleted;
        TombstoneResult tombstoned;
    };
    Result<Rolled> roll_back() {
        const auto rows = TRY(read_inserted_rows(journal_path));
        Rolled out;
        out.deleted = TRY(delete_inserted_rows(ws.root, DESTINATION, rows));
        out.tombstoned = TRY(tombstone_memory_inserts(ws.root, DESTINATION, ciphers, rows));
        return out;
    }

    std::optional<MemoryRecord> destination_record(const std::string& id) {
        auto store = memory::ledger::MemoryStore::open(ws.ledger(DESTINATION).string());
        EXPECT_TRUE(store) << store.error();
        auto found = memory::ledger::read_raw(store->connection(), id);
        EXPECT_TRUE(found) << found.error();
        return found.value_or(std::nullopt);
    }
};

TEST_F(MemoryTransfer, ApplyReSealsReKeysCarriesEdgesAndRollsBack) {
    seed();
    const Ctx ctx = ws.ctx(ciphers);
    // A dry run migrates the ledgers but writes no record.
    const auto dry = run(ctx, Mode::DryRun, nullptr);
    ASSERT_TRUE(dry) << dry.error();
    EXPECT_TRUE(dry->blockers.empty());
    EXPECT_EQ(dry->table("memory_records")->inserted, 3);
    EXPECT_FALSE(destination_record("memory.a"));

    const auto applied = apply_now();
    ASSERT_TRUE(applied) << applied.error();
    const auto* records = applied->table("memory_records");
    EXPECT_EQ(records->source_rows, 3);
    EXPECT_EQ(records->inserted, 3);
    EXPECT_EQ(records->rekeyed, 1);
    EXPECT_EQ(applied->table("memory_sealed_fields")->sealed, 1);
    EXPECT_EQ(applied->table("memory_node_edges")->inserted, 1);
    EXPECT_EQ(applied->table("memory_node_edges")->deferred, 1);
    const std::string new_b = derive_id(SOURCE, Dom::Memory, "memory.b");
    EXPECT_EQ(applied->id_moves.back(), (IdMove{"Memory", "memory.b", new_b}));
    const auto moved_b = destination_record(new_b);
    ASSERT_TRUE(moved_b);
    EXPECT_EQ(moved_b->title, "Beta (from Work)");
    EXPECT_EQ(destination_record("memory.b")->title, "Someone else's");
    const auto moved_a = destination_record("memory.a");
    ASSERT_TRUE(moved_a);
    EXPECT_EQ(moved_a->links, std::vector<std::string>{new_b});
    EXPECT_EQ(moved_a->revision, 2);
    EXPECT_EQ(moved_a->provenance.evidence_refs, std::vector<std::string>{transfer_evidence_marker(SOURCE, "memory.a")});

    // The sealed fields open with the destination's key only.
    {
        auto store = memory::ledger::MemoryStore::open(ws.ledger(DESTINATION).string());
        ASSERT_TRUE(store);
        auto opened = store->read_sensitive_fields(owner_principal(DESTINATION), "memory.s", *account_key(DESTINATION));
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->title, "Bank PIN");
        EXPECT_EQ(opened->markdown, "1234");
        EXPECT_FALSE(store->read_sensitive_fields(owner_principal(DESTINATION), "memory.s", *account_key(SOURCE)));
        EXPECT_EQ(destination_record("memory.s")->title, "Protected memory");
    }

    const auto check = run(ctx, Mode::Check, nullptr);
    ASSERT_TRUE(check) << check.error();
    for (const auto& t : check->tables) EXPECT_EQ(t.missing, 0) << t.table;

    // Edited since: the destination's plan row and one record stay, noted.
    ws.exec("UPDATE plans SET updated_at = 99 WHERE owner_account_ref = 'account.202'");
    {
        auto store = memory::ledger::MemoryStore::open(ws.ledger(DESTINATION).string());
        ASSERT_TRUE(store);
        MemoryRecord edited = *destination_record(new_b);
        edited.markdown = "edited";
        edited.revision = 2;
        edited.event_id = "event.edited";
        edited.content_hash.clear();
        ASSERT_TRUE(store->write(edited, 1));
    }
    const auto rolled = roll_back();
    ASSERT_TRUE(rolled) << rolled.error();
    EXPECT_EQ(rolled->deleted.counts.at("plans"), 0);
    EXPECT_EQ(rolled->deleted.notes, std::vector<std::string>{"plans \"plan-a\": changed since transfer; left in place"});
    EXPECT_EQ(rolled->tombstoned.tombstoned, 2);
    EXPECT_EQ(rolled->tombstoned.notes,
              std::vector<std::string>{new_b + " (memory.b): edited since the transfer (revision 2); left in place"});
    const auto gone_s = destination_record("memory.s");
    EXPECT_TRUE(gone_s->tombstone);
    EXPECT_EQ(gone_s->event_id, destination_record("memory.s")->event_id);
    EXPECT_TRUE(gone_s->event_id.ends_with("-rb"));
    EXPECT_TRUE(destination_record("memory.a")->tombstone);
    EXPECT_FALSE(destination_record("memory.b")->tombstone);

    // Running the rollback again is harmless.
    const auto again = roll_back();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->tombstoned.tombstoned, 0);
}

TEST_F(MemoryTransfer, MissingKeysAreBlockersAndApplyWritesNothing) {
    // Sealed under a key the keyring never held, for accounts without keys.
    constexpr std::string_view LOST_SOURCE = "account.303";
    constexpr std::string_view LOST_DESTINATION = "account.404";
    SecretBuffer raw(memory::cipher::FIELD_KEY_SIZE);
    auto outside = memory::cipher::Aes256GcmMemoryFieldCipher::from_key("key.memory.fields.lost", std::move(raw));
    ASSERT_TRUE(outside) << outside.error();
    auto source = ws.open_ledger(LOST_SOURCE);
    ws.open_ledger(LOST_DESTINATION);
    for (int i = 0; i < 8; ++i) {
        MemoryRecord sealed = memory_record("memory.s" + std::to_string(i), "Secret");
        sealed.field_classification = MemoryFieldClassification::sensitive;
        write_memory(source, sealed, outside->get());
    }
    Ctx ctx = ws.ctx(ciphers);
    ctx.source = std::string(LOST_SOURCE);
    ctx.destination = std::string(LOST_DESTINATION);
    const auto dry = run(ctx, Mode::DryRun, nullptr);
    ASSERT_TRUE(dry) << dry.error();
    // The two up-front blockers, then per record while fewer than five.
    ASSERT_EQ(dry->blockers.size(), 5u);
    EXPECT_EQ(dry->blockers[0], "A sealed memory row cannot be opened with the source key: memory field cipher key is not present for this account");
    EXPECT_EQ(dry->blockers[1], "Sealed memory cannot be re-sealed: the destination key is not present: memory field cipher key is not present for this account");
    EXPECT_EQ(dry->table("memory_sealed_fields")->source_rows, 8);
    EXPECT_EQ(dry->table("memory_sealed_fields")->inserted, 0);

    auto journal = Journal::open(journal_path, "transfer-1", ctx, "f");
    ASSERT_TRUE(journal);
    const auto applied = apply(ctx, *journal);
    ASSERT_FALSE(applied);
    for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(dry->blockers[i], dry->blockers[0]);
    std::string joined;
    for (const auto& blocker : dry->blockers) joined += (joined.empty() ? "" : "; ") + blocker;
    EXPECT_EQ(applied.error(), "Transfer blocked: " + joined);
    auto store = memory::ledger::MemoryStore::open(ws.ledger(LOST_DESTINATION).string());
    ASSERT_TRUE(store);
    EXPECT_TRUE(memory::ledger::list_raw(store->connection(), true)->empty());
}

// A record the destination's ledger refuses, second in the second page of
// two: the page goes back whole (the record before it in the same page
// leaves no record, version, event, receipt or candidate), the first page
// stays with its journal lines, the apply fails with the ledger's error,
// and once the refusal is gone a resumed apply writes exactly the rest.
TEST_F(MemoryTransfer, ARefusedRecordTakesItsPageBackWholeAndTheApplyResumes) {
    account_key(SOURCE);
    account_key(DESTINATION);
    {
        auto source = ws.open_ledger(SOURCE);
        for (int i = 1; i <= 5; ++i)
            write_memory(source, memory_record("memory.n" + std::to_string(i), "Note " + std::to_string(i)));
        ws.open_ledger(DESTINATION);
    }
    const auto destination_ledger = ws.ledger(DESTINATION);
    {
        auto db = storage::Connection::open(destination_ledger.string());
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec("CREATE TRIGGER refuse_n4 BEFORE INSERT ON memory_records WHEN NEW.memory_id = 'memory.n4'"
                             " BEGIN SELECT RAISE(ABORT, 'refused by the ledger'); END"));
    }
    Ctx ctx = ws.ctx(ciphers, 2);
    ctx.transfer_id = "transfer-1";
    const auto apply_once = [&]() -> Result<MigrationReport> {
        auto fingerprint = TRY(source_fingerprint(ctx));
        auto journal = TRY(Journal::open(journal_path, "transfer-1", ctx, fingerprint));
        return apply(ctx, journal);
    };
    const auto failed = apply_once();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("refused by the ledger"), std::string::npos) << failed.error();

    const auto rows = [&](const std::string& table) {
        return ws.count(destination_ledger, "SELECT COUNT(*) FROM " + table);
    };
    const std::vector<std::string> evidence = {"memory_records", "memory_record_versions", "memory_events",
                                               "memory_receipts", "memory_event_candidates"};
    for (const auto& table : evidence) {
        SCOPED_TRACE(table);
        EXPECT_EQ(rows(table), 2);
        EXPECT_EQ(ws.count(destination_ledger, "SELECT COUNT(*) FROM " + table +
                                                   " WHERE " + (table == "memory_receipts" ? "target_id" : "memory_id") +
                                                   " = 'memory.n3'"),
                  0);
    }
    EXPECT_TRUE(destination_record("memory.n1"));
    EXPECT_TRUE(destination_record("memory.n2"));
    auto journaled = read_journal(journal_path);
    ASSERT_TRUE(journaled) << journaled.error();
    std::vector<std::string> inserted;
    for (const auto& line : journaled->records)
        if (line.value("kind", "") == "memory-insert") inserted.push_back(line.value("memoryId", ""));
    EXPECT_EQ(inserted, (std::vector<std::string>{"memory.n1", "memory.n2"}));

    {
        auto db = storage::Connection::open(destination_ledger.string());
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec("DROP TRIGGER refuse_n4"));
    }
    const auto resumed = apply_once();
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->table("memory_records")->already_present, 2);
    EXPECT_EQ(resumed->table("memory_records")->inserted, 3);
    for (const auto& table : evidence) {
        SCOPED_TRACE(table);
        EXPECT_EQ(rows(table), 5);
    }
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(destination_record("memory.n" + std::to_string(i))->revision, 1);
}

// Memory records move a page at a time, one transaction each, the page's
// journal lines made durable before its COMMIT. A kill at each step of a
// page (two records to a page here, so the kill lands on the page
// boundary): inside the page after its first record's write and after all
// of them, before its lines, between its lines and its
// COMMIT, and after its COMMIT with the next page still to come. The
// resumed run writes exactly what is missing, never a record twice (every
// moved record at the revision a single run gives it), and the rollback,
// itself killed once and run again, tombstones every moved record.
TEST_F(MemoryTransfer, AKillAtEachStepOfAMemoryPageResumesAndRollsBackWhole) {
    struct Case {
        const char* failpoint;
        int journaled_inserts;  // "memory-insert" lines when the kill came
        int committed;          // moved records at the destination then
        int resumed_present;
        int resumed_inserted;
    };
    const std::vector<Case> cases = {
        {"account_transfer.dry_run_done", 0, 0, 0, 3},
        {"account_transfer.memory_record_written", 0, 0, 0, 3},
        {"account_transfer.memory_written", 0, 0, 0, 3},
        {"account_transfer.memory_journaled", 2, 0, 0, 3},
        {"account_transfer.memory_committed", 2, 2, 2, 1},
    };
    const std::string helper = talix::test::in_build_tree(TALIX_ACCOUNT_TRANSFER_HELPER);
    const std::string new_b = derive_id(SOURCE, Dom::Memory, "memory.b");
    const std::vector<std::string> moved = {"memory.a", "memory.s", new_b};
    const auto count_moved = [&] {
        int n = 0;
        for (const auto& id : moved) n += destination_record(id).has_value() ? 1 : 0;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failpoint);
        ws.create();
        journal_path = ws.dir->path() / "transfer-1.jsonl";
        seed();
        auto killed = talix::test::run_to_failpoint({helper, "apply", ws.root.string(), std::string(SOURCE),
                                                     std::string(DESTINATION), journal_path.string(), "2"},
                                                    c.failpoint, failpoint::Action::exit);
        ASSERT_TRUE(killed) << killed.error();
        auto before = read_journal(journal_path);
        ASSERT_TRUE(before) << before.error();
        int inserts = 0;
        for (const auto& record : before->records) inserts += record.value("kind", "") == "memory-insert" ? 1 : 0;
        EXPECT_EQ(inserts, c.journaled_inserts);
        EXPECT_EQ(count_moved(), c.committed);

        const auto resumed = apply_now();
        ASSERT_TRUE(resumed) << resumed.error();
        EXPECT_EQ(resumed->table("memory_records")->already_present, c.resumed_present);
        EXPECT_EQ(resumed->table("memory_records")->inserted, c.resumed_inserted);
        // a is rewritten once for its link to the re-keyed b; s and b are not.
        EXPECT_EQ(destination_record("memory.a")->revision, 2);
        EXPECT_EQ(destination_record("memory.s")->revision, 1);
        EXPECT_EQ(destination_record(new_b)->revision, 1);

        auto stopped = talix::test::run_to_failpoint(
            {helper, "rollback", ws.root.string(), std::string(DESTINATION), journal_path.string()},
            "account_transfer.rollback_tombstoned", failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        const auto rolled = roll_back();
        ASSERT_TRUE(rolled) << rolled.error();
        EXPECT_TRUE(rolled->tombstoned.notes.empty());
        for (const auto& id : moved) {
            SCOPED_TRACE(id);
            const auto found = destination_record(id);
            ASSERT_TRUE(found);
            EXPECT_TRUE(found->tombstone);
        }
        EXPECT_FALSE(destination_record("memory.b")->tombstone);
        EXPECT_EQ(ws.count("SELECT COUNT(*) FROM plans WHERE owner_account_ref = 'account.202'"), 0);
    }

    // A new transfer revives the tombstoned records with revision + 1.
    const auto revived = apply_now("transfer-2");
    ASSERT_TRUE(revived) << revived.error();
    EXPECT_EQ(revived->table("memory_records")->inserted, 3);
    EXPECT_FALSE(destination_record("memory.s")->tombstone);
}

// Regression: killed after the moved wiki page was committed and before the
// transfer projected it, the restarted program projected the page itself (no
// transfer marker, no journal line), and the rollback left that record of the
// source in the destination. The projection of every journaled page that is
// gone goes with it, whether the apply was resumed first or not, and when the
// rollback itself is killed and run again.
TEST_F(MemoryTransfer, ARollbackRemovesTheProjectionTheRestartedProgramWroteOfAMovedPage) {
    const std::string helper = talix::test::in_build_tree(TALIX_ACCOUNT_TRANSFER_HELPER);
    const std::string projected = memory::projection::wiki_memory_id(DESTINATION, "item-1");
    for (const bool resumed : {false, true}) {
        SCOPED_TRACE(resumed ? "apply resumed before the rollback" : "rolled back at once");
        ws.create();
        journal_path = ws.dir->path() / "transfer-1.jsonl";
        seed();
        ws.exec(ws.ledger(SOURCE),
                "INSERT INTO wiki_items VALUES ('account.101', 'item-1', 'page', 'Home', 'Moved page body', 1, "
                "'ver-1', '2026-01-01T00:00:00Z', 0, '[]');"
                "INSERT INTO wiki_item_versions VALUES ('account.101', 'item-1', 'ver-1', 1, 'page', 'Home', "
                "'Moved page body', 0, '[]', '2026-01-01T00:00:00Z');");
        auto killed = talix::test::run_to_failpoint({helper, "apply", ws.root.string(), std::string(SOURCE),
                                                     std::string(DESTINATION), journal_path.string(), "2"},
                                                    "account_transfer.memory_committed", failpoint::Action::exit);
        ASSERT_TRUE(killed) << killed.error();
        EXPECT_EQ(ws.count(ws.ledger(DESTINATION), "SELECT COUNT(*) FROM wiki_items WHERE account_ref = 'account.202'"),
                  1);
        EXPECT_FALSE(destination_record(projected));

        // The next start projects the destination's wiki as it finds it.
        {
            auto destination = ws.open_ledger(DESTINATION);
            const memory::projection::WikiProjection wiki{"this-desktop", std::string(memory::types::CANONICAL_AGENT_ID),
                                                          account_key(DESTINATION)};
            auto backfilled =
                memory::projection::backfill_wiki_projection(destination, wiki, DESTINATION, "2026-01-02T00:00:00Z");
            ASSERT_TRUE(backfilled) << backfilled.error();
            ASSERT_EQ(backfilled->projected, 1u);
        }
        ASSERT_TRUE(destination_record(projected));
        if (resumed) ASSERT_TRUE(apply_now());

        auto stopped = talix::test::run_to_failpoint(
            {helper, "rollback", ws.root.string(), std::string(DESTINATION), journal_path.string()},
            "account_transfer.rollback_tombstoned", failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        const auto rolled = roll_back();
        ASSERT_TRUE(rolled) << rolled.error();
        EXPECT_TRUE(rolled->tombstoned.notes.empty());
        EXPECT_EQ(ws.count(ws.ledger(DESTINATION), "SELECT COUNT(*) FROM wiki_items WHERE account_ref = 'account.202'"),
                  0);
        const auto projection = destination_record(projected);
        ASSERT_TRUE(projection);
        EXPECT_TRUE(projection->tombstone);
        EXPECT_FALSE(destination_record("memory.b")->tombstone);
    }
}

}  // namespace memory_test
}  // namespace talix::account_transfer::migrate
