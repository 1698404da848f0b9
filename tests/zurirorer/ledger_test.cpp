// The append on a real SQLite file: numbering per account, idempotent
// repeats, conflicts, the refusals that write nothing, terminal receipts,
// stored rows that do not read, the schema's migrations, and appends from
// two connections at once.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/canonical_json.h"
#include "common/ids.h"
#include "zurirorer/replay.h"
#include "zurirorer/work_snapshot.h"
#include "zurirorer/ledger_fixture.h"

namespace ledger_test {

using namespace talix;
using namespace talix::zurirorer;
using talix::zurirorer::testing::LedgerFile;
using talix::zurirorer::testing::OWNER;

constexpr const char* ACTIVE = R"({"type":"lifecycle_observed","state":"active"})";
constexpr const char* DONE =
    R"({"type":"terminal_reported","outcome":"succeeded","summary":"deployed; password=hunter2","proof":{"b":[1,"token=x"],"a":2}})";

class WorkEventLedger : public LedgerFile {};

TEST_F(WorkEventLedger, AppendsAreNumberedPerAccountAndRepeatsReturnTheStoredEvent) {
    auto first = append(request(" w-1 ", "k-1", ACTIVE));
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->inserted);
    EXPECT_EQ(first->event.local_sequence, 1);
    EXPECT_EQ(first->event.work_id, "w-1");
    EXPECT_EQ(first->event.event_id, stable_id("event", {OWNER, "k-1"}));
    EXPECT_TRUE(first->event.event_id.starts_with("zurirorer.event."));
    EXPECT_EQ(first->snapshot.lifecycle, WorkLifecycleState::active);
    EXPECT_EQ(first->snapshot.last_event_id, first->event.event_id);

    auto other_work = append(request("w-2", "k-2", DONE));
    ASSERT_TRUE(other_work) << other_work.error();
    EXPECT_EQ(other_work->event.local_sequence, 2);
    EXPECT_EQ(other_work->snapshot.work_id, "w-2");
    EXPECT_EQ(other_work->snapshot.lifecycle, WorkLifecycleState::succeeded);

    auto again = append(request("w-1", " k-1 ", ACTIVE));
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->inserted);
    EXPECT_EQ(again->event, first->event);
    EXPECT_EQ(again->snapshot, first->snapshot);
    EXPECT_EQ(count("SELECT last_sequence FROM zurirorer_account_sequences"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_work_events"), 2);

    // Another account starts its own numbering.
    auto other_account = append_work_event(*m_db, "account.8", request("w-1", "k-1", ACTIVE),
                                           EventAuthorityKind::runtime_observer, "actor");
    ASSERT_TRUE(other_account) << other_account.error();
    EXPECT_EQ(other_account->event.local_sequence, 1);
    EXPECT_NE(other_account->event.event_id, first->event.event_id);

    auto all = load_account_work_events(*m_db, OWNER);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0], first->event);
    EXPECT_EQ((*all)[1], other_work->event);
}

TEST_F(WorkEventLedger, StoredEventsCarryTheRedactedBodyItsTimesAndItsReceipt) {
    auto done = append(request("w-1", "k-1", DONE));
    ASSERT_TRUE(done) << done.error();
    const WorkEvent& event = done->event;
    EXPECT_EQ(event.redaction_count, 2u);
    const auto* body = std::get_if<body::TerminalReported>(&event.event.value);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->summary, "deployed; [REDACTED]");
    EXPECT_EQ(*text("SELECT payload_json FROM zurirorer_work_events"),
              R"({"type":"terminal_reported","outcome":"succeeded","summary":"deployed; [REDACTED]",)"
              R"("proof":{"a":2,"b":[1,"[REDACTED]"]}})");
    // Without occurredAt the observation time is the time of receipt.
    EXPECT_EQ(event.occurred_at, event.received_at);
    EXPECT_TRUE(std::regex_match(event.received_at,
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << event.received_at;
    EXPECT_EQ(*text("SELECT updated_at FROM zurirorer_account_sequences"), event.received_at);

    ASSERT_TRUE(event.terminal_receipt);
    const TerminalReceipt& receipt = *event.terminal_receipt;
    EXPECT_TRUE(receipt.receipt_id.starts_with("zurirorer.terminal-receipt."));
    EXPECT_EQ(receipt.proof_hash, sha256_hex(R"({"a":2,"b":[1,"[REDACTED]"]})"));
    EXPECT_EQ(receipt.receipt_id,
              stable_id("terminal-receipt", {event.event_id, "w-1", "1", receipt.proof_hash}));
    EXPECT_EQ(receipt.summary, "deployed; [REDACTED]");
    EXPECT_EQ(receipt.redaction_count, 2u);
    EXPECT_EQ(*text("SELECT terminal_receipt_json FROM zurirorer_work_events"), *write_receipt(receipt));
    EXPECT_EQ(done->snapshot.terminal_receipt, receipt);

    auto active = append(request("w-1", "k-2", ACTIVE, "2026-01-02T03:04:05.5-07:00"));
    ASSERT_TRUE(active) << active.error();
    EXPECT_FALSE(active->event.terminal_receipt);
    EXPECT_EQ(active->event.occurred_at, "2026-01-02T03:04:05.5-07:00");
    EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_work_events WHERE terminal_receipt_json IS NULL"), 1);
    // Terminal stays terminal.
    EXPECT_EQ(active->snapshot.lifecycle, WorkLifecycleState::succeeded);
}

TEST_F(WorkEventLedger, AKeyUsedAgainForAnotherRequestIsAConflictAndChangesNothing) {
    const std::string stamp = "2026-01-01T00:00:00Z";
    auto first = append(request("w-1", "k-1", ACTIVE, stamp));
    ASSERT_TRUE(first) << first.error();
    auto without_stamp = append(request("w-1", "k-2", ACTIVE));
    ASSERT_TRUE(without_stamp) << without_stamp.error();
    struct Case {
        const char* name;
        AppendWorkEventRequest request;
        EventAuthorityKind kind = EventAuthorityKind::runtime_observer;
        std::string authority_id = "actor";
    };
    const Case cases[] = {
        {"another work id", request("w-2", "k-1", ACTIVE, stamp)},
        {"another body", request("w-1", "k-1", R"({"type":"lifecycle_observed","state":"waiting"})", stamp)},
        {"another detail", request("w-1", "k-1", R"({"type":"lifecycle_observed","state":"active","detail":""})", stamp)},
        {"another authority kind", request("w-1", "k-1", ACTIVE, stamp), EventAuthorityKind::independent_verifier},
        {"another authority id", request("w-1", "k-1", ACTIVE, stamp), EventAuthorityKind::runtime_observer, "other"},
        {"occurredAt omitted", request("w-1", "k-1", ACTIVE)},
        {"occurredAt written another way", request("w-1", "k-1", ACTIVE, "2026-01-01T00:00:00+00:00")},
        {"occurredAt given where it was omitted", request("w-1", "k-2", ACTIVE, stamp)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = append(c.request, c.kind, c.authority_id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), IDEMPOTENCY_CONFLICT);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_work_events"), 2);
    EXPECT_EQ(count("SELECT last_sequence FROM zurirorer_account_sequences"), 2);
    auto stored = load_by_idempotency(*m_db, OWNER, "k-1");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->event, first->event);
}

TEST_F(WorkEventLedger, RequestsThatDifferOnlyInsideRedactedTextAreTheSameRequest) {
    auto first = append(request("w-1", "k-1", R"({"type":"observation_lost","detail":"password=one"})"));
    ASSERT_TRUE(first) << first.error();
    auto second = append(request("w-1", "k-1", R"({"type":"observation_lost","detail":"password=two"})"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->inserted);
    EXPECT_EQ(second->event.event_id, first->event.event_id);
}

TEST_F(WorkEventLedger, RefusedRequestsNameTheirFaultAndWriteNothing) {
    const std::string long_text(8193, 'x');
    const auto summary = [](const std::string& text) {
        json::Value body = {{"type", "evidence_claimed"}, {"summary", text}};
        return body.dump();
    };
    struct Case {
        const char* name;
        AppendWorkEventRequest request;
        std::string error;
        std::string owner = OWNER;
    };
    const Case cases[] = {
        {"owner not canonical", request("w", "k", ACTIVE), "account authority reference is not canonical", "account.07"},
        {"workId of 201 bytes", request(std::string(201, 'w'), "k", ACTIVE), "workId must contain 1 to 200 characters"},
        {"workId of spaces", request("   ", "k", ACTIVE), "workId must contain 1 to 200 characters"},
        {"workId empty", request("", "k", ACTIVE), "workId must contain 1 to 200 characters"},
        {"workId with U+0085 inside", request("w\u0085x", "k", ACTIVE), "workId cannot contain control characters"},
        {"workId with U+007F", request("w\x7fx", "k", ACTIVE), "workId cannot contain control characters"},
        {"workId with a tab inside", request("w\tx", "k", ACTIVE), "workId cannot contain control characters"},
        {"idempotencyKey of 201 bytes", request("w", std::string(201, 'k'), ACTIVE),
         "idempotencyKey must contain 1 to 200 characters"},
        {"idempotencyKey with U+009F", request("w", "k\u009f", ACTIVE), "idempotencyKey cannot contain control characters"},
        {"claim id blank",
         request("w", "k", R"({"type":"evidence_verdict","verdict":"verified","claim_event_id":"  ","summary":"s"})"),
         "claimEventId must contain 1 to 200 characters"},
        {"claim id with a control character",
         request("w", "k", R"({"type":"evidence_verdict","verdict":"verified","claim_event_id":"c\u0001","summary":"s"})"),
         "claimEventId cannot contain control characters"},
        {"summary of 8193 bytes", request("w", "k", summary(long_text)), std::string(TEXT_TOO_LONG)},
        {"8193 bytes that redaction would shorten", request("w", "k", summary("password=" + std::string(8184, 'x'))),
         std::string(TEXT_TOO_LONG)},
        {"detail of 8193 bytes",
         request("w", "k", json::Value{{"type", "observation_lost"}, {"detail", long_text}}.dump()),
         std::string(TEXT_TOO_LONG)},
        {"reason of 8193 bytes",
         request("w", "k", json::Value{{"type", "interrupt_requested"}, {"reason", long_text}}.dump()),
         std::string(TEXT_TOO_LONG)},
        {"occurredAt Z", request("w", "k", ACTIVE, "Z"), std::string(OCCURRED_AT_INVALID)},
        {"occurredAt +01:00", request("w", "k", ACTIVE, "+01:00"), std::string(OCCURRED_AT_INVALID)},
        {"occurredAt without offset", request("w", "k", ACTIVE, "2026-01-01T00:00:00"), std::string(OCCURRED_AT_INVALID)},
        {"occurredAt in month 13", request("w", "k", ACTIVE, "2026-13-01T00:00:00Z"), std::string(OCCURRED_AT_INVALID)},
        {"occurredAt empty", request("w", "k", ACTIVE, ""), std::string(OCCURRED_AT_INVALID)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused =
            append_work_event(*m_db, c.owner, c.request, EventAuthorityKind::runtime_observer, "actor");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_work_events"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_account_sequences"), 0);
}

TEST_F(WorkEventLedger, TheLimitsThemselvesAreAccepted) {
    const std::string exactly(8192, 'x');
    auto at_limit = append(request(std::string(200, 'w'), std::string(200, 'k'),
                                   json::Value{{"type", "evidence_claimed"}, {"summary", exactly}}.dump()));
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->event.work_id.size(), 200u);
    // Unicode white space around an identifier is trimmed.
    auto trimmed = append(request("\u3000w-3\u00a0", "k-3", ACTIVE));
    ASSERT_TRUE(trimmed) << trimmed.error();
    EXPECT_EQ(trimmed->event.work_id, "w-3");
    // A claim id is checked trimmed but stored as given.
    auto verdict = append(request(
        "w-3", "k-4", R"({"type":"evidence_verdict","verdict":"verified","claim_event_id":" c-1 ","summary":"s"})"));
    ASSERT_TRUE(verdict) << verdict.error();
    const auto* body = std::get_if<body::EvidenceVerdict>(&verdict->event.event.value);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->claim_event_id, " c-1 ");
}

TEST_F(WorkEventLedger, AStoredRowThatDoesNotReadFailsEveryReadNamingItsColumn) {
    ASSERT_TRUE(append(request("w-1", "k-1", ACTIVE)));
    ASSERT_TRUE(append(request("w-1", "k-2", DONE)));
    struct Case {
        const char* name;
        const char* update;
        const char* column;
    };
    const Case cases[] = {
        {"payload not JSON", "UPDATE zurirorer_work_events SET payload_json = '{not json' WHERE local_sequence = 1",
         "column 7"},
        {"payload no body", R"(UPDATE zurirorer_work_events SET payload_json = '{"type":"paused"}' WHERE local_sequence = 1)",
         "column 7"},
        {"payload with trailing text",
         R"(UPDATE zurirorer_work_events SET payload_json = payload_json || ' x' WHERE local_sequence = 1)", "column 7"},
        {"receipt missing a key",
         R"(UPDATE zurirorer_work_events SET terminal_receipt_json = '{"receiptId":"r"}' WHERE local_sequence = 2)",
         "column 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_db->exec("SAVEPOINT broken"));
        ASSERT_TRUE(m_db->exec(c.update));
        auto all = load_account_work_events(*m_db, OWNER);
        ASSERT_FALSE(all);
        EXPECT_NE(all.error().find(c.column), std::string::npos) << all.error();
        auto replayed = replay_work_events(*m_db, OWNER, "w-1");
        ASSERT_FALSE(replayed);
        EXPECT_EQ(replayed.error(), all.error());
        auto snapshot = read_work_snapshot(*m_db, OWNER, "w-1");
        ASSERT_FALSE(snapshot);
        EXPECT_EQ(snapshot.error(), all.error());
        ASSERT_TRUE(m_db->exec("ROLLBACK TO broken; RELEASE broken"));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_work_events"), 2);
    // An append whose replay meets the broken row keeps nothing of itself.
    ASSERT_TRUE(m_db->exec("UPDATE zurirorer_work_events SET payload_json = '[]' WHERE local_sequence = 1"));
    auto appended = append(request("w-1", "k-9", ACTIVE));
    ASSERT_FALSE(appended);
    EXPECT_NE(appended.error().find("column 7"), std::string::npos) << appended.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_work_events"), 2);
    EXPECT_EQ(count("SELECT last_sequence FROM zurirorer_account_sequences"), 2);
    // The authority kind's column refuses other texts itself; a table
    // without that check (a copy made by hand) still reads as column 8.
    ASSERT_TRUE(m_db->exec("CREATE TEMP TABLE copy AS SELECT * FROM zurirorer_work_events WHERE local_sequence = 2"));
    ASSERT_TRUE(m_db->exec("UPDATE copy SET authority_kind = 'Runtime_Observer'"));
    auto rows = m_db->query_all(std::string("SELECT ") + std::string(EVENT_COLUMNS) + " FROM copy", event_from_row);
    ASSERT_FALSE(rows);
    EXPECT_NE(rows.error().find("column 8"), std::string::npos) << rows.error();
    EXPECT_NE(rows.error().find(UNKNOWN_AUTHORITY_KIND), std::string::npos) << rows.error();
}

TEST_F(WorkEventLedger, SnapshotReadsCheckTheAccountAndTheWorkId) {
    ASSERT_TRUE(append(request("w-1", "k-1", ACTIVE)));
    auto snapshot = read_work_snapshot(*m_db, OWNER, "\tw-1 ");
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->work_id, "w-1");
    EXPECT_EQ(snapshot->lifecycle, WorkLifecycleState::active);
    auto empty = read_work_snapshot(*m_db, OWNER, "no-events");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->lifecycle, WorkLifecycleState::never_started);
    EXPECT_EQ(empty->last_local_sequence, 0);
    const std::pair<std::string, std::string> refused[] = {
        {"", "workId must contain 1 to 200 characters"},
        {"\u2003 \u0085", "workId must contain 1 to 200 characters"},
        {"w\u0085x", "workId cannot contain control characters"},
    };
    for (const auto& [id, error] : refused) {
        SCOPED_TRACE(id);
        auto read = read_work_snapshot(*m_db, OWNER, id);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), error);
    }
    auto foreign = read_work_snapshot(*m_db, "account.x", "w-1");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "account authority reference is not canonical");
}

TEST_F(WorkEventLedger, SchemaStepsAreRepeatableAndMigrateOldTables) {
    ASSERT_TRUE(append(request("w-1", "k-1", ACTIVE)));
    const auto migrations = text("SELECT group_concat(version || ':' || name, ',') FROM zurirorer_schema_migrations");
    EXPECT_EQ(migrations, "1:work_event_ledger,2:event_redaction_count");
    ASSERT_TRUE(initialize_schema(*m_db));
    EXPECT_EQ(text("SELECT group_concat(version || ':' || name, ',') FROM zurirorer_schema_migrations"), migrations);
    EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_work_events"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_zurirorer_work_events_replay', "
                    "'idx_zurirorer_work_events_kind')"),
              2);
    // A table that already has the column only gets migration 2 recorded.
    ASSERT_TRUE(m_db->exec("DELETE FROM zurirorer_schema_migrations WHERE version = 2"));
    ASSERT_TRUE(initialize_schema(*m_db));
    EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_schema_migrations"), 2);
    EXPECT_TRUE(std::regex_match(*text("SELECT applied_at FROM zurirorer_schema_migrations WHERE version = 2"),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")));
}

TEST_F(WorkEventLedger, AVersionOneTableWithRowsMigratesAndReadsBackNoRedactions) {
    auto done = append(request("w-1", "k-1", DONE));
    ASSERT_TRUE(done) << done.error();
    // Rebuild the table as version 1 had it, without redaction_count.
    ASSERT_TRUE(m_db->exec(
        "CREATE TABLE v1 AS SELECT owner_account_ref, work_id, event_id, idempotency_key, local_sequence, "
        "occurred_at, received_at, event_kind, payload_json, authority_kind, authority_id, request_hash, "
        "terminal_receipt_json FROM zurirorer_work_events;"
        "DROP TABLE zurirorer_work_events; DELETE FROM zurirorer_schema_migrations WHERE version = 2;"
        "CREATE TABLE zurirorer_work_events (owner_account_ref TEXT NOT NULL, work_id TEXT NOT NULL, "
        "event_id TEXT NOT NULL, idempotency_key TEXT NOT NULL, local_sequence INTEGER NOT NULL "
        "CHECK(local_sequence > 0), occurred_at TEXT NOT NULL, received_at TEXT NOT NULL, event_kind TEXT NOT NULL, "
        "payload_json TEXT NOT NULL, authority_kind TEXT NOT NULL CHECK(authority_kind IN ('runtime_observer', "
        "'independent_verifier')), authority_id TEXT NOT NULL, request_hash TEXT NOT NULL, terminal_receipt_json "
        "TEXT, PRIMARY KEY(owner_account_ref, event_id), UNIQUE(owner_account_ref, idempotency_key), "
        "UNIQUE(owner_account_ref, local_sequence));"
        "INSERT INTO zurirorer_work_events SELECT * FROM v1; DROP TABLE v1;"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('zurirorer_work_events') WHERE name = 'redaction_count'"),
              0);
    ASSERT_TRUE(initialize_schema(*m_db));
    EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_schema_migrations"), 2);
    auto all = load_account_work_events(*m_db, OWNER);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].redaction_count, 0u);
    EXPECT_EQ((*all)[0].event, done->event.event);
    EXPECT_EQ((*all)[0].terminal_receipt, done->event.terminal_receipt);
}

TEST_F(WorkEventLedger, TwoConnectionsAppendingAtOnceNeitherLoseNorRepeatASequence) {
    constexpr int PER_THREAD = 40;
    std::vector<std::string> errors[2];
    int inserted_same_key = 0;
    std::mutex lock;
    const auto writer = [&](int which) {
        auto db = open();
        for (int i = 0; i < PER_THREAD; ++i) {
            const auto own = append_work_event(db, OWNER,
                                               request("w-" + std::to_string(which), fmt::format("k-{}-{}", which, i),
                                                       ACTIVE),
                                               EventAuthorityKind::runtime_observer, "actor");
            if (!own) errors[which].push_back(own.error());
            // Both threads append the same shared key: one inserts, the other replays.
            const auto shared = append_work_event(db, OWNER, request("w-shared", fmt::format("shared-{}", i), ACTIVE),
                                                  EventAuthorityKind::runtime_observer, "actor");
            if (!shared) {
                errors[which].push_back(shared.error());
            } else if (shared->inserted) {
                std::lock_guard guard(lock);
                ++inserted_same_key;
            }
        }
    };
    std::thread a(writer, 0);
    std::thread b(writer, 1);
    a.join();
    b.join();
    EXPECT_TRUE(errors[0].empty()) << errors[0].front();
    EXPECT_TRUE(errors[1].empty()) << errors[1].front();
    EXPECT_EQ(inserted_same_key, PER_THREAD);
    const std::int64_t total = 3 * PER_THREAD;
    EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_work_events"), total);
    EXPECT_EQ(count("SELECT MIN(local_sequence) FROM zurirorer_work_events"), 1);
    EXPECT_EQ(count("SELECT MAX(local_sequence) FROM zurirorer_work_events"), total);
    EXPECT_EQ(count("SELECT last_sequence FROM zurirorer_account_sequences"), total);
}

}  // namespace ledger_test
