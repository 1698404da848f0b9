// The ledger write path on a real database file: evidence of an applied
// write, replays, event-id collisions, the decision table and its clock
// tie-break, refusals that write nothing, nesting in a caller's transaction,
// the write inside a caller's transaction (the same rows as the store's own
// write) and processes stopped inside a write or before its read-back.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "crypto/sha256.h"
#include "fixture.h"
#include "memory/hooks/continuity_event.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/normalize.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/writes.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"

namespace talix::memory::ledger {
namespace writes_test {

using testing_support::LedgerFileTest;
using testing_support::valid_record;
using types::MemoryRecord;

constexpr std::string_view TABLES[] = {"memory_records",          "memory_record_versions", "memory_events",
                                       "memory_event_candidates", "memory_conflicts",       "memory_event_collisions",
                                       "memory_receipts",         "memory_sealed_fields"};

class LedgerWritesTest : public LedgerFileTest {
protected:
    std::optional<MemoryStore> m_store;

    void SetUp() override {
        LedgerFileTest::SetUp();
        m_store.emplace(open_store());
    }

    storage::Connection& db() { return m_store->connection(); }

    types::MemoryWriteOutcome write(MemoryRecord record, std::optional<std::int64_t> expected = std::nullopt) {
        auto outcome = m_store->write(std::move(record), expected);
        EXPECT_TRUE(outcome) << outcome.error();
        return outcome.value_or(types::MemoryWriteOutcome{});
    }

    // Row counts of every table the write path writes, in TABLES order.
    std::vector<std::int64_t> counts() {
        std::vector<std::int64_t> out;
        for (const auto table : TABLES) out.push_back(count(db(), "SELECT COUNT(*) FROM " + std::string(table)));
        return out;
    }

    static MemoryRecord revised(MemoryRecord record, std::int64_t revision, std::string event_id) {
        record.revision = revision;
        record.event_id = std::move(event_id);
        record.hlc.wall_time = record.updated_at = "2025-05-02T10:00:00Z";
        record.title = "Revision " + std::to_string(revision);
        return record;
    }
};

TEST_F(LedgerWritesTest, AnAppliedWriteLeavesOneOfEachEvidence) {
    const auto outcome = write(valid_record());
    EXPECT_TRUE(outcome.applied);
    EXPECT_FALSE(outcome.idempotent);
    EXPECT_EQ(outcome.conflict_id, std::nullopt);
    MemoryRecord expected = valid_record();
    expected.content_hash = record_hash(expected).value();
    EXPECT_EQ(outcome.record, expected);
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{1, 1, 1, 1, 0, 0, 1, 0}));

    // The event receipt, its id and its proof.
    const std::string event_json = text(db(), "SELECT continuity_json FROM memory_events").value_or("");
    EXPECT_EQ(outcome.receipt.action, "memory.upserted");
    EXPECT_EQ(outcome.receipt.status, "accepted");
    EXPECT_EQ(outcome.receipt.target_id, "memory.fact.one");
    EXPECT_EQ(outcome.receipt.input_hash, expected.content_hash);
    EXPECT_EQ(outcome.receipt.output_hash, crypto::sha256_hex(event_json));
    EXPECT_EQ(outcome.receipt.proof, json::Value::parse(R"({"eventId":"event.memory.one","protocolId":)"
                                                        R"("corvantis.continuity.sync.v1","revision":1,"tombstone":false})"));
    EXPECT_EQ(outcome.receipt.receipt_id,
              stable_id("memory-receipt", {"memory.upserted", "accepted", "memory.fact.one", expected.content_hash,
                                           crypto::sha256_hex(event_json), "2025-05-01T10:00:00Z"}));
    EXPECT_EQ(text(db(), "SELECT proof_authority FROM memory_receipts"), "runtime_generated");

    // Stored texts are canonical; the event reads back and names the record.
    auto event = hooks::read_event(event_json);
    ASSERT_TRUE(event) << event.error();
    EXPECT_EQ(event->content_hash, expected.content_hash);
    EXPECT_EQ(encode_json(json::Value::parse(event_json)).value(), event_json);
    const std::string version_json = text(db(), "SELECT record_json FROM memory_record_versions").value_or("");
    EXPECT_EQ(version_json, encode_json(expected).value());
    EXPECT_EQ(text(db(), "SELECT disposition || '|' || COALESCE(conflict_id, 'null') || '|' || receipt_id"
                         " FROM memory_event_candidates"),
              "accepted|null|" + outcome.receipt.receipt_id);
    EXPECT_EQ(text(db(), "SELECT operation || '|' || receipt_id || '|' || created_at FROM memory_events"),
              "memory.upserted|" + outcome.receipt.receipt_id + "|2025-05-01T10:00:00Z");
}

TEST_F(LedgerWritesTest, ARepeatedDeliveryReplaysAndWritesNothing) {
    const auto first = write(valid_record());
    const auto before = counts();
    const auto again = write(valid_record());
    EXPECT_FALSE(again.applied);
    EXPECT_TRUE(again.idempotent);
    EXPECT_EQ(again.receipt, first.receipt);
    EXPECT_EQ(again.conflict_id, first.conflict_id);
    EXPECT_EQ(again.record, first.record);
    EXPECT_EQ(counts(), before);
}

TEST_F(LedgerWritesTest, OtherContentUnderAnEventIdCollides) {
    write(valid_record());
    const std::string stored_hash = read_raw(db(), "memory.fact.one").value()->content_hash;
    const auto before = counts();

    // Only updatedAt differs: a collision, not a replay.
    MemoryRecord later = valid_record();
    later.updated_at = "2025-05-01T10:00:01Z";
    const auto collided = write(later);
    EXPECT_FALSE(collided.applied);
    EXPECT_FALSE(collided.idempotent);
    ASSERT_TRUE(collided.conflict_id);
    const std::string later_hash = record_hash(normalize_record(later, false).value()).value();
    EXPECT_EQ(*collided.conflict_id, stable_id("memory-conflict", {"event.memory.one", stored_hash, later_hash,
                                                                   "event-id-content-hash-collision"}));
    EXPECT_EQ(collided.receipt.action, "memory.event_collision");
    EXPECT_EQ(collided.receipt.status, "conflict");
    EXPECT_EQ(collided.receipt.output_hash, stored_hash);
    EXPECT_EQ(collided.receipt.proof["existingRevision"], 1);
    EXPECT_EQ(collided.record.updated_at, "2025-05-01T10:00:01Z");
    EXPECT_EQ(read_raw(db(), "memory.fact.one").value()->content_hash, stored_hash);
    auto expected = before;
    expected[3] += 1;  // candidate
    expected[5] += 1;  // collision
    expected[6] += 1;  // receipt
    EXPECT_EQ(counts(), expected);
    EXPECT_EQ(text(db(), "SELECT disposition FROM memory_event_candidates WHERE content_hash = '" + later_hash + "'"),
              "event_id_collision");

    // Delivered again, the collision replays.
    const auto replayed = write(later);
    EXPECT_TRUE(replayed.idempotent);
    EXPECT_EQ(replayed.conflict_id, collided.conflict_id);
    EXPECT_EQ(replayed.receipt, collided.receipt);
    EXPECT_EQ(counts(), expected);

    // The same event id on another memory collides too, naming the accepted
    // candidate and leaving the other memory unwritten.
    MemoryRecord other = valid_record("memory.fact.two", "event.memory.one");
    const auto across = write(other);
    EXPECT_FALSE(across.applied);
    EXPECT_EQ(text(db(), "SELECT existing_memory_id || '|' || existing_content_hash || '|' || incoming_memory_id"
                         " FROM memory_event_collisions WHERE incoming_memory_id = 'memory.fact.two'"),
              "memory.fact.one|" + stored_hash + "|memory.fact.two");
    EXPECT_FALSE(read_raw(db(), "memory.fact.two").value());
}

TEST_F(LedgerWritesTest, DecisionTableAndClockTieBreak) {
    struct Case {
        std::string name;
        std::function<void(MemoryRecord&)> stored;    // changes to the first write
        std::function<void(MemoryRecord&)> incoming;  // changes to the second write
        std::optional<std::int64_t> expected_revision;
        bool applied;
        std::optional<std::string> rule;  // the conflict's rule, none without conflict
        bool incoming_won;                // the conflict's winner
        std::string operation;            // of the incoming event when applied
    };
    auto rev = [](std::int64_t r) { return [r](MemoryRecord& m) { m.revision = r; }; };
    auto rev_dead = [](std::int64_t r) {
        return [r](MemoryRecord& m) {
            m.revision = r;
            m.tombstone = true;
        };
    };
    auto same = [](MemoryRecord&) {};
    const std::string up = "memory.upserted";
    const std::string dead = "memory.tombstoned";
    const std::vector<Case> cases = {
        {"expected revision differs", rev(2), rev(3), 1, false, "optimistic-revision-mismatch", false, ""},
        {"expected revision matches", rev(2), rev(3), 2, true, std::nullopt, false, up},
        {"tombstone holds its revision", rev_dead(5), rev(5), std::nullopt, false, "revision-hlc-device-event", false,
         ""},
        {"tombstone holds below", rev_dead(5), rev_dead(4), std::nullopt, false, "revision-hlc-device-event", false,
         ""},
        {"tombstone replaced above", rev_dead(5), rev(6), std::nullopt, true, std::nullopt, false, up},
        {"incoming tombstone above", rev(2), rev_dead(3), std::nullopt, true, std::nullopt, false, dead},
        {"incoming tombstone at revision", rev(2), rev_dead(2), std::nullopt, true, "revision-hlc-device-event", true,
         dead},
        {"greater revision whatever the gap", rev(2), rev(40), std::nullopt, true, std::nullopt, false, up},
        {"lower revision with later clock", rev(3),
         [](MemoryRecord& m) {
             m.revision = 2;
             m.hlc.wall_time = m.updated_at = "2030-01-01T00:00:00Z";
         },
         std::nullopt, false, "revision-hlc-device-event", false, ""},
        {"later wall time", same, [](MemoryRecord& m) { m.hlc.wall_time = m.updated_at = "2025-05-01T10:00:01Z"; },
         std::nullopt, true, "revision-hlc-device-event", true, up},
        {"earlier wall time", [](MemoryRecord& m) { m.hlc.wall_time = m.updated_at = "2025-05-01T10:00:01Z"; },
         [](MemoryRecord& m) { m.updated_at = "2025-05-01T10:00:05Z"; }, std::nullopt, false,
         "revision-hlc-device-event", false, ""},
        {"one nanosecond later", same,
         [](MemoryRecord& m) { m.hlc.wall_time = m.updated_at = "2025-05-01T10:00:00.000000001Z"; }, std::nullopt,
         true, "revision-hlc-device-event", true, up},
        {"same instant written longer", same,
         [](MemoryRecord& m) {
             m.hlc.wall_time = "2025-05-01T10:00:00.000Z";
             m.updated_at = "2025-05-01T10:00:02Z";
         },
         std::nullopt, false, "revision-hlc-device-event", false, ""},
        {"greater counter", same, [](MemoryRecord& m) { m.hlc.counter = 1; }, std::nullopt, true,
         "revision-hlc-device-event", true, up},
        {"smaller counter", [](MemoryRecord& m) { m.hlc.counter = 2; }, [](MemoryRecord& m) { m.hlc.counter = 1; },
         std::nullopt, false, "revision-hlc-device-event", false, ""},
        {"greater device", same,
         [](MemoryRecord& m) { m.origin_device_id = m.hlc.node_id = m.provenance.origin_device_id = "device.desl"; },
         std::nullopt, true, "revision-hlc-device-event", true, up},
        {"longer device", same,
         [](MemoryRecord& m) { m.origin_device_id = m.hlc.node_id = m.provenance.origin_device_id = "device.desk2"; },
         std::nullopt, true, "revision-hlc-device-event", true, up},
        {"smaller device", same,
         [](MemoryRecord& m) { m.origin_device_id = m.hlc.node_id = m.provenance.origin_device_id = "device.des"; },
         std::nullopt, false, "revision-hlc-device-event", false, ""},
        {"greater event id", [](MemoryRecord& m) { m.event_id = "event.tie.m"; },
         [](MemoryRecord& m) { m.event_id = "event.tie.n"; }, std::nullopt, true, "revision-hlc-device-event", true,
         up},
        {"smaller event id", [](MemoryRecord& m) { m.event_id = "event.tie.m"; },
         [](MemoryRecord& m) { m.event_id = "event.tie.l"; }, std::nullopt, false, "revision-hlc-device-event", false,
         ""},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "memory.case" + std::to_string(++round);
        // Event ids are unique in the ledger: each case's carry its number.
        MemoryRecord stored = valid_record(id, "event.stored");
        c.stored(stored);
        stored.event_id += "." + std::to_string(round);
        write(stored);
        MemoryRecord incoming = valid_record(id, "event.incoming");
        incoming.title = "Incoming";
        c.incoming(incoming);
        incoming.event_id += "." + std::to_string(round);
        auto stored_after = read_raw(db(), id).value();
        const auto events_before = count(db(), "SELECT COUNT(*) FROM memory_events");
        const auto outcome = write(incoming, c.expected_revision);
        EXPECT_EQ(outcome.applied, c.applied);
        EXPECT_FALSE(outcome.idempotent);
        const auto current = read_raw(db(), id).value();
        ASSERT_TRUE(current);
        EXPECT_EQ(current->title, c.applied ? "Incoming" : stored_after->title);
        EXPECT_EQ(outcome.record.title, current->title);
        EXPECT_EQ(current->created_at, stored_after->created_at);
        if (c.rule) {
            ASSERT_TRUE(outcome.conflict_id);
            EXPECT_EQ(text(db(), "SELECT rule || '|' || winner_event_id FROM memory_conflicts WHERE conflict_id = '" +
                                     *outcome.conflict_id + "'"),
                      *c.rule + "|" + (c.incoming_won ? incoming.event_id : stored_after->event_id));
            EXPECT_EQ(*outcome.conflict_id,
                      stable_id("memory-conflict", {id, stored_after->event_id, incoming.event_id, *c.rule}));
        } else {
            EXPECT_EQ(outcome.conflict_id, std::nullopt);
        }
        if (c.applied) {
            EXPECT_EQ(outcome.receipt.action, c.operation);
            EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_events"), events_before + 1);
            EXPECT_EQ(text(db(), "SELECT operation FROM memory_events WHERE event_id = '" + incoming.event_id + "'"),
                      c.operation);
        } else {
            EXPECT_EQ(outcome.receipt.action, "memory.conflict");
            EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_events"), events_before);
            EXPECT_EQ(text(db(), "SELECT disposition FROM memory_event_candidates WHERE event_id = '" +
                                     incoming.event_id + "'"),
                      "conflict");
        }
    }
}

TEST_F(LedgerWritesTest, AReplayedLosingWriteReturnsWhatItSubmitted) {
    MemoryRecord stored = valid_record();
    stored.revision = 3;
    write(stored);
    MemoryRecord loser = valid_record("memory.fact.one", "event.memory.loser");
    loser.revision = 2;
    loser.title = "Loser";
    const auto first = write(loser);
    EXPECT_FALSE(first.applied);
    EXPECT_EQ(first.record.revision, 3);
    const auto replay = write(loser);
    EXPECT_TRUE(replay.idempotent);
    EXPECT_EQ(replay.record.title, "Loser");
    EXPECT_EQ(replay.record.revision, 2);
    EXPECT_EQ(replay.conflict_id, first.conflict_id);
    EXPECT_EQ(replay.receipt, first.receipt);
}

TEST_F(LedgerWritesTest, RefusalsWriteNothing) {
    struct Case {
        std::string name;
        std::function<void(MemoryRecord&)> change;
        std::optional<std::int64_t> expected_revision;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing at expected revision", [](MemoryRecord&) {}, 1,
         "memory record does not exist at the expected revision"},
        {"sensitive", [](MemoryRecord& r) { r.field_classification = types::MemoryFieldClassification::sensitive; },
         std::nullopt, "sensitive memory requires the authenticated field cipher; plaintext persistence is disabled"},
        {"restricted", [](MemoryRecord& r) { r.field_classification = types::MemoryFieldClassification::restricted; },
         std::nullopt, "restricted memory must be reviewed and explicitly reclassified before use"},
        {"no account source", [](MemoryRecord& r) { r.provenance.source_id.reset(); }, std::nullopt,
         "memory continuity provenance sourceId must be an account id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryRecord record = valid_record();
        c.change(record);
        auto refused = m_store->write(record, c.expected_revision);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(counts(), std::vector<std::int64_t>(std::size(TABLES), 0));
        EXPECT_TRUE(db().is_autocommit());
    }
    // Expected revision 0 asks that the record does not exist yet.
    EXPECT_TRUE(write(valid_record(), 0).applied);

    auto bad_time = write_receipt(db(), {.action = "memory.retrieve",
                                         .status = "completed",
                                         .target_id = "agent.x",
                                         .input_hash = "h",
                                         .output_hash = std::nullopt,
                                         .proof = json::Value::object(),
                                         .created_at = "2025-05-01 10:00:00Z"});
    ASSERT_FALSE(bad_time);
    EXPECT_EQ(bad_time.error(), "receipt.createdAt must be a strict UTC RFC3339 timestamp");
}

TEST_F(LedgerWritesTest, ANestedWriteThatFailsUndoesOnlyItself) {
    exec(db(), "BEGIN IMMEDIATE");
    exec(db(), "INSERT INTO memory_seal_provenance (memory_id, sealed_by, sealed_at) VALUES ('memory.caller', 'owner', 'now')");
    EXPECT_TRUE(m_store->write(valid_record(), std::nullopt));
    MemoryRecord second = valid_record("memory.fact.two", "event.memory.two");
    // A trigger refuses the second write's event row, after its receipt.
    exec(db(), "CREATE TEMP TRIGGER refuse_second BEFORE INSERT ON memory_events"
               " WHEN NEW.memory_id = 'memory.fact.two' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    auto failed = m_store->write(second, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "refused by test");
    EXPECT_FALSE(db().is_autocommit());
    exec(db(), "COMMIT");
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_seal_provenance"), 1);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_records"), 1);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_receipts"), 1);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_event_candidates WHERE memory_id = 'memory.fact.two'"), 0);
}

// Every row of `table` in insertion order, each column as SQLite's quote()
// gives it: text byte for byte, numbers with their storage class.
std::vector<std::string> dump(storage::Connection& db, std::string_view table) {
    auto columns = db.query_all("SELECT name FROM pragma_table_info(?1) ORDER BY cid",
                                [](const storage::Statement& s) { return s.column_text(0); }, table);
    EXPECT_TRUE(columns) << columns.error();
    std::string select;
    for (const auto& column : columns.value_or(std::vector<std::string>{}))
        select += (select.empty() ? "" : " || '|' || ") + std::string("quote(") + column + ")";
    auto rows = db.query_all("SELECT " + select + " FROM " + std::string(table) + " ORDER BY rowid",
                             [](const storage::Statement& s) { return s.column_text(0); });
    EXPECT_TRUE(rows) << table << ": " << rows.error();
    return rows.value_or(std::vector<std::string>{});
}

// The account transfer writes a page of records through
// write_prepared_in_transaction; the ledger it leaves must be the one the
// store's own write leaves for the same records, down to the byte: records
// with awkward text and numbers, a new revision, a losing write, a replay,
// an event-id collision and a tombstone, each decided against the record
// the caller read.
TEST_F(LedgerWritesTest, AWriteInTheCallersTransactionStoresTheSameRowsAsTheStoresWrite) {
    MemoryRecord awkward = valid_record("memory.awkward", "event.awkward");
    awkward.title = "Caf\u00e9 \u2615 \u2014 \U0001D11E na\u0308ive \"quoted\" back\\slash";
    awkward.markdown = "line one\nline\ttwo \u00a0 \u200b end\\n\r\n\U0001F600";
    awkward.data = json::Value::parse(
        R"({"z":1,"a":[1.5e-7,1e16,-2.5,123456789012345678,0.1,true,null,{"\u00e9":"x","":""}],"":{"nested":[[]]}})");
    awkward.tags = {"\u00fcn\u00ef", "b", "a"};
    awkward.links = {"memory.numbers", "memory.absent"};
    awkward.project_id = "project.garden";
    awkward.thread_id = "thread.1";
    awkward.confidence = 0.3333333333333333;
    awkward.provenance.evidence_refs = {"xfer:abc", "ref.two"};
    MemoryRecord numbers = valid_record("memory.numbers", "event.numbers");
    numbers.title = std::string(150, 'x') + "\u00e9";
    numbers.data = json::Value::parse(R"({"big":9007199254740993,"neg":-0.0,"tiny":5e-324,"max":1.7976931348623157e308})");
    numbers.confidence = 1.0;
    numbers.fresh_until = "2026-01-01T00:00:00Z";

    struct Step {
        const char* what;
        MemoryRecord record;
        std::optional<std::int64_t> expected_revision;
    };
    MemoryRecord second_revision = revised(awkward, 2, "event.awkward.2");
    MemoryRecord losing = revised(awkward, 1, "event.awkward.late");
    MemoryRecord colliding = valid_record("memory.colliding", "event.numbers");
    MemoryRecord tombstone = revised(numbers, 2, "event.numbers.gone");
    tombstone.tombstone = true;
    MemoryRecord stale = revised(numbers, 3, "event.numbers.stale");
    const std::vector<Step> steps = {
        {"a new record with awkward text", awkward, std::nullopt},
        {"a new record with awkward numbers", numbers, std::nullopt},
        {"a new revision", second_revision, std::nullopt},
        {"a losing lower revision", losing, std::nullopt},
        {"a replayed delivery", numbers, std::nullopt},
        {"an event id collision", colliding, std::nullopt},
        {"a tombstone", tombstone, std::nullopt},
        {"a stale expected revision", stale, 1},
    };

    std::optional<MemoryStore> batched_store;
    {
        auto opened = MemoryStore::open(m_dir->file("batched.db"));
        ASSERT_TRUE(opened) << opened.error();
        batched_store.emplace(std::move(*opened));
    }
    std::vector<MemoryStore::TransactionWrite> batched;
    auto page = batched_store->with_immediate_transaction([&](storage::Connection& page_db) -> Result<void> {
        for (const Step& step : steps) {
            MemoryRecord prepared = TRY(normalize_record(step.record, true));
            prepared.content_hash = TRY(record_hash(prepared));
            const auto stored = TRY(read_raw(page_db, prepared.memory_id));
            batched.push_back(
                TRY(batched_store->write_prepared_in_transaction(std::move(prepared), step.expected_revision, stored)));
        }
        return {};
    });
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(batched.size(), steps.size());

    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].what);
        auto prepared = normalize_record(steps[i].record, true);
        ASSERT_TRUE(prepared) << prepared.error();
        prepared->content_hash = record_hash(*prepared).value();
        auto single = m_store->write_prepared(std::move(*prepared), steps[i].expected_revision, std::nullopt);
        ASSERT_TRUE(single) << single.error();
        EXPECT_EQ(batched[i].applied, single->applied);
        EXPECT_EQ(batched[i].idempotent, single->idempotent);
        EXPECT_EQ(batched[i].conflict_id, single->conflict_id);
        EXPECT_EQ(batched[i].record, single->record);
        EXPECT_EQ(batched[i].receipt_id, single->receipt.receipt_id);
    }
    // The steps took every branch they name.
    EXPECT_TRUE(batched[2].applied);
    EXPECT_FALSE(batched[3].applied);
    EXPECT_TRUE(batched[4].idempotent);
    EXPECT_TRUE(batched[5].conflict_id.has_value());
    EXPECT_TRUE(batched[6].applied);
    EXPECT_FALSE(batched[7].applied);

    for (const auto table : TABLES) {
        SCOPED_TRACE(table);
        const auto expected = dump(db(), table);
        EXPECT_FALSE(expected.empty() && table != "memory_sealed_fields");
        EXPECT_EQ(dump(batched_store->connection(), table), expected);
    }
}

TEST_F(LedgerWritesTest, AWriteInTheCallersTransactionNeedsOneOpen) {
    MemoryRecord record = valid_record();
    record.content_hash = record_hash(record).value();
    const auto refused = m_store->write_prepared_in_transaction(record, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "a ledger write in the caller's transaction needs an open transaction");
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(LedgerWritesTest, AProcessStoppedInAWriteLeavesAllEvidenceOrNone) {
    struct Case {
        std::string failpoint;
        std::int64_t rows;
    };
    const std::string record_text = dispatcher::write_text(valid_record()).value();
    for (const Case& c : std::vector<Case>{{"memory_write.evidence_written", 0}, {"memory_write.committed", 1}}) {
        SCOPED_TRACE(c.failpoint);
        m_store.reset();
        std::filesystem::remove(path());
        std::filesystem::remove(path() + "-wal");
        std::filesystem::remove(path() + "-shm");
        auto stopped = talix::test::run_to_failpoint(
            {talix::test::in_build_tree(TALIX_MEMORY_LEDGER_CRASH_HELPER), "write", path(), record_text}, c.failpoint,
            failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        m_store.emplace(open_store());
        EXPECT_EQ(counts(), std::vector<std::int64_t>({c.rows, c.rows, c.rows, c.rows, 0, 0, c.rows, 0}));
        // The retry applies the write, or replays the committed one.
        const auto retried = write(valid_record());
        EXPECT_EQ(retried.applied, c.rows == 0);
        EXPECT_EQ(retried.idempotent, c.rows == 1);
        EXPECT_EQ(counts(), (std::vector<std::int64_t>{1, 1, 1, 1, 0, 0, 1, 0}));
    }
}

}  // namespace writes_test
}  // namespace talix::memory::ledger
