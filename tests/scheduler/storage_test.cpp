// Stored schedules and the run store on the real workspace database and the
// private keyring: the seal at rest, the lifecycle of a desktop schedule, the
// due pass (exactly once, missed occurrences collapsed, timing faults
// quarantined, other faults left due), manual runs, retries, claims,
// cancellation, recovery and the races two connections meet.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "crypto/base64.h"
#include "scheduler/runs.h"
#include "scheduler/storage.h"
#include "scheduler_fixture.h"
#include "support/child_process.h"
#include "support/file_text.h"

namespace talix::scheduler::storage_test {

using testing::SchedulerSuite;
using testing::DEVICE_TEXT;

class StorageTest : public SchedulerSuite {
protected:
    void SetUp() override {
        SchedulerSuite::SetUp();
        if (HasFatalFailure()) return;
        m_conversation = seed_conversation();
    }

    // A desktop schedule saved straight through storage.
    types::StoredSchedule save(const std::string& rrule = "FREQ=MINUTELY;INTERVAL=10", bool enabled = true,
                               std::optional<std::string> id = std::nullopt,
                               const std::string& capability = "ruvek.prompt") {
        auto database = db();
        storage::DesktopScheduleFields fields{id,     DEVICE_TEXT, "Morning summary", capability, m_conversation,
                                              "Summarize my day", rrule, "Etc/UTC", enabled};
        auto saved = storage::upsert_desktop_schedule(database, m_keys, 7, fields);
        EXPECT_TRUE(saved) << saved.error();
        return saved ? *saved : types::StoredSchedule{};
    }

    storage::DueQueueOutcome due_pass() {
        auto database = db();
        auto outcome = storage::queue_due_runs(database, m_keys, 7, types::now());
        EXPECT_TRUE(outcome) << outcome.error();
        return outcome ? *outcome : storage::DueQueueOutcome{};
    }

    std::string file_bytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return ::talix::test::stream_text(in);
    }

    ondova::crypto::OsContinuityKeyStore m_keyring;
    ondova::crypto::OperationKeyCache m_keys{m_keyring};
    std::string m_conversation;
};

TEST_F(StorageTest, TitleAndPromptLiveOnlyInTheSealWhichPythonOpensUnderItsBinding) {
    using namespace std::string_literals;
    const auto saved = save();
    EXPECT_EQ(saved.title, "Morning summary");
    EXPECT_EQ(saved.prompt, "Summarize my day");
    EXPECT_EQ(text("SELECT title FROM scheduler_schedules"), "[protected]");
    EXPECT_FALSE(text("SELECT prompt FROM scheduler_schedules"));
    const auto stored = text("SELECT payload_ciphertext FROM scheduler_schedules");
    ASSERT_TRUE(stored && stored->starts_with("talix-field:v3:"));
    for (const char* file : {"talix.db", "talix.db-wal"}) {
        SCOPED_TRACE(file);
        const std::string bytes = file_bytes(m_root / "system" / file);
        EXPECT_EQ(bytes.find("Summarize my day"), std::string::npos);
        EXPECT_EQ(bytes.find("Morning summary"), std::string::npos);
    }

    auto decoded = talix::crypto::base64url_decode(std::string_view(*stored).substr(15));
    ASSERT_TRUE(decoded);
    const auto envelope = nlohmann::json::parse(decoded->begin(), decoded->end());
    const std::string key_id = envelope["keyId"];
    auto key = m_keyring.load("continuity-data-" + key_id.substr(ondova::crypto::CONTINUITY_KEY_ID_PREFIX.size()));
    ASSERT_TRUE(key && *key) << (key ? "no key" : key.error());
    const std::string aad = "corvantis.talix.field-at-rest.v3\0"s + "account.7" + '\0' + "continuity" + '\0' +
                            saved.schedule_id + '\0' + "scheduler.local" + '\0' + "1" + '\0' + DEVICE_TEXT + '\0' +
                            "payload";
    const nlohmann::json request = {{"key", talix::crypto::base64url_encode((*key)->reveal())},
                                    {"nonce", envelope["nonce"]},
                                    {"ciphertext", envelope["ciphertext"]},
                                    {"aad", talix::crypto::base64url_encode(aad)}};
    const char* script =
        "import base64,json,sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "r=json.load(sys.stdin)\n"
        "b=lambda s: base64.urlsafe_b64decode(s+'='*(-len(s)%4))\n"
        "sys.stdout.write(AESGCM(b(r['key'])).decrypt(b(r['nonce']),b(r['ciphertext']),b(r['aad'])).decode())\n";
    // The key goes to Python on stdin, never on its command line.
    auto opened = talix::test::run_command({"python3", "-c", script}, std::chrono::seconds(60), std::nullopt,
                                           request.dump());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->exit_code, 0) << opened->output;
    EXPECT_EQ(opened->output, R"({"prompt":"Summarize my day","title":"Morning summary"})");
}

TEST_F(StorageTest, APayloadMovedToAnotherRowOrRevisionDoesNotOpen) {
    const auto first = save();
    const auto second = save();
    exec("UPDATE scheduler_schedules SET payload_ciphertext = (SELECT payload_ciphertext FROM scheduler_schedules "
         "WHERE schedule_id = '" + first.schedule_id + "') WHERE schedule_id = '" + second.schedule_id + "'");
    auto database = db();
    const std::string refused =
        "continuity_crypto.authentication_failed: ciphertext authentication failed; the protected value was not "
        "returned";
    EXPECT_EQ(storage::load_schedule(database, m_keys, second.schedule_id, 7).error(), refused);
    EXPECT_EQ(storage::list_schedules(database, m_keys, 7).error(), refused);
    exec("UPDATE scheduler_schedules SET revision = 5 WHERE schedule_id = '" + first.schedule_id + "'");
    EXPECT_EQ(storage::load_schedule(database, m_keys, first.schedule_id, 7).error(), refused);
}

TEST_F(StorageTest, SavesRaiseTheRevisionAndDecideTheStateFromTheDefinition) {
    const auto created = save();
    EXPECT_EQ(created.revision, 1);
    EXPECT_EQ(created.state, "active");
    EXPECT_EQ(created.next_run_at, "2026-01-05T10:10:00Z");
    advance(30);
    const auto updated = save("FREQ=MINUTELY;INTERVAL=10", false, created.schedule_id);
    EXPECT_EQ(updated.revision, 2);
    EXPECT_EQ(updated.state, "paused");
    EXPECT_FALSE(updated.next_run_at);
    EXPECT_EQ(updated.created_at, created.created_at);
    EXPECT_EQ(updated.updated_at, "2026-01-05T10:00:30Z");
    EXPECT_EQ(text("SELECT group_concat(summary, '|') FROM (SELECT summary FROM scheduler_receipts WHERE kind = "
                   "'schedule' ORDER BY created_at, rowid)"),
              "Schedule created|Schedule updated");
    EXPECT_EQ(text("SELECT proof_json FROM scheduler_receipts WHERE summary = 'Schedule updated'"),
              R"({"capability":"ruvek.prompt","enabled":false,"revision":2,"source":"desktop"})");

    const auto research = save("FREQ=MINUTELY", true, std::nullopt, "research");
    EXPECT_EQ(research.state, "blocked");
    EXPECT_EQ(research.blocked_reason, "Capability research is not executable in this desktop runtime.");
    EXPECT_TRUE(research.enabled);
    EXPECT_FALSE(research.next_run_at);

    // A paused schedule keeps a rule that does not parse; enabling it is refused.
    advance(1);
    const auto broken = save("FREQ=YEARLY", false);
    EXPECT_EQ(broken.state, "paused");
    auto database = db();
    EXPECT_EQ(storage::set_schedule_enabled(database, m_keys, broken.schedule_id, 7, true).error(),
              "Schedule frequency must be MINUTELY, HOURLY, or DAILY.");
    EXPECT_EQ(storage::load_schedule(database, m_keys, broken.schedule_id, 7)->revision, 1);

    // Listing: enabled first (the blocked research one has no next run time
    // and sorts first), then the paused ones, most recently changed first.
    auto listed = storage::list_schedules(database, m_keys, 7);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> order;
    for (const auto& s : *listed) order.push_back(s.schedule_id);
    EXPECT_EQ(order, (std::vector<std::string>{research.schedule_id, broken.schedule_id, created.schedule_id}));
}

// Regression: a save or an enable of a deleted schedule recomputed its state,
// so the schedule came back and ran after the phone was told it was gone.
TEST_F(StorageTest, ADeletedScheduleStaysDeleted) {
    const auto saved = save();
    auto database = db();
    ASSERT_TRUE(storage::queue_manual_run(database, m_keys, saved.schedule_id, 7, "click-0001", types::now()));
    auto tombstoned = storage::tombstone_schedule(database, m_keys, saved.schedule_id, 7);
    ASSERT_TRUE(tombstoned) << tombstoned.error();
    EXPECT_EQ(tombstoned->state, "tombstoned");
    EXPECT_EQ(tombstoned->revision, 2);
    EXPECT_EQ(text("SELECT status || ':' || cancellation_requested || ':' || IFNULL(finished_at, '-') FROM "
                   "scheduler_runs"),
              "cancelled:1:-");
    EXPECT_EQ(storage::set_schedule_enabled(database, m_keys, saved.schedule_id, 7, true).error(),
              "Schedule was not found for the active account.");
    storage::DesktopScheduleFields fields{saved.schedule_id, DEVICE_TEXT, "Back again", "ruvek.prompt",
                                          m_conversation,    "Run again", "FREQ=MINUTELY", "Etc/UTC", true};
    EXPECT_EQ(storage::upsert_desktop_schedule(database, m_keys, 7, fields).error(),
              "Schedule was not found for the active account.");
    EXPECT_EQ(text("SELECT state || ':' || enabled || ':' || revision FROM scheduler_schedules"), "tombstoned:0:2");
    // Deleting again still works and raises the revision.
    EXPECT_EQ(storage::tombstone_schedule(database, m_keys, saved.schedule_id, 7)->revision, 3);
    EXPECT_TRUE(storage::list_schedules(database, m_keys, 7)->empty());
}

TEST_F(StorageTest, DuePassQueuesEachOccurrenceOnceAndCollapsesMissedOnes) {
    const auto saved = save("FREQ=MINUTELY;INTERVAL=10");
    EXPECT_TRUE(due_pass().queued_runs.empty());  // 10:00, next at 10:10
    advance(600);
    auto first = due_pass();
    ASSERT_EQ(first.queued_runs.size(), 1u);
    EXPECT_EQ(first.queued_runs[0].trigger, "scheduled");
    EXPECT_EQ(first.queued_runs[0].scheduled_for, "2026-01-05T10:10:00Z");
    const auto identity = storage::run_identity(saved.schedule_id + ":2026-01-05T10:10:00+00:00");
    EXPECT_EQ(first.queued_runs[0].run_id, identity.run_id);
    EXPECT_EQ(first.queued_runs[0].request_id, identity.request_id);
    EXPECT_EQ(text("SELECT next_run_at FROM scheduler_schedules"), "2026-01-05T10:20:00Z");
    EXPECT_TRUE(due_pass().queued_runs.empty());

    // At 10:55, 10:20, 10:30, 10:40 and 10:50 have passed; one run for 10:50.
    advance(45 * 60);
    auto missed = due_pass();
    ASSERT_EQ(missed.queued_runs.size(), 1u);
    EXPECT_EQ(missed.queued_runs[0].trigger, "missed");
    EXPECT_EQ(missed.queued_runs[0].scheduled_for, "2026-01-05T10:50:00Z");
    EXPECT_EQ(text("SELECT next_run_at FROM scheduler_schedules"), "2026-01-05T11:00:00Z");
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_runs"), 2);
    EXPECT_EQ(text("SELECT proof_json FROM scheduler_receipts WHERE run_id = '" + missed.queued_runs[0].run_id + "'"),
              R"({"attempt":1,"requestId":")" + missed.queued_runs[0].request_id +
                  R"(","scheduledFor":"2026-01-05T10:50:00Z","trigger":"missed"})");

    // An occurrence already stored is returned, nothing inserted, the
    // schedule still advances.
    exec("UPDATE scheduler_schedules SET next_run_at = '2026-01-05T10:50:00Z'");
    const auto receipts = count("SELECT COUNT(*) FROM scheduler_receipts");
    auto again = due_pass();
    ASSERT_EQ(again.queued_runs.size(), 1u);
    EXPECT_EQ(again.queued_runs[0].run_id, missed.queued_runs[0].run_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_receipts"), receipts);
    EXPECT_EQ(text("SELECT next_run_at FROM scheduler_schedules"), "2026-01-05T11:00:00Z");
}

// Regression: any error of a due schedule (a locked keyring, a busy write)
// disabled it for good; only faults of its timing quarantine it now.
TEST_F(StorageTest, OnlyTimingFaultsQuarantineADueSchedule) {
    const auto good = save();
    const auto bad_rule = save();
    const auto bad_time = save();
    const auto unreadable = save();
    exec("UPDATE scheduler_schedules SET next_run_at = '2026-01-05T10:00:00Z'");
    exec("UPDATE scheduler_schedules SET rrule = 'FREQ=WEEKLY' WHERE schedule_id = '" + bad_rule.schedule_id + "'");
    exec("UPDATE scheduler_schedules SET next_run_at = '2026-01-05 10:00' WHERE schedule_id = '" +
         bad_time.schedule_id + "'");
    // A seal that does not open stands for content the keyring cannot give.
    exec("UPDATE scheduler_schedules SET payload_ciphertext = (SELECT payload_ciphertext FROM scheduler_schedules "
         "WHERE schedule_id = '" + good.schedule_id + "') WHERE schedule_id = '" + unreadable.schedule_id + "'");
    const auto outcome = due_pass();
    EXPECT_EQ(outcome.queued_runs.size(), 1u);
    EXPECT_EQ(outcome.quarantined_schedules, 2u);
    EXPECT_EQ(outcome.deferred_schedules, 1u);
    struct Row {
        std::string id, expected;
    };
    for (const Row& row : {Row{good.schedule_id, "1|active|2026-01-05T10:10:00Z|-"},
                           Row{bad_rule.schedule_id, "0|blocked|-|Schedule timing requires repair."},
                           Row{bad_time.schedule_id, "0|blocked|-|Schedule timing requires repair."},
                           Row{unreadable.schedule_id, "1|active|2026-01-05T10:00:00Z|-"}}) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(text("SELECT enabled || '|' || state || '|' || IFNULL(next_run_at, '-') || '|' || "
                       "IFNULL(blocked_reason, '-') FROM scheduler_schedules WHERE schedule_id = '" + row.id + "'"),
                  row.expected);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_receipts WHERE summary = 'Invalid schedule timing quarantined' "
                    "AND proof_json = '{\"reason\":\"timing_invalid\"}'"),
              2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_runs WHERE schedule_id = '" + unreadable.schedule_id + "'"), 0);
    // A blocked schedule's manual run answers with its reason.
    auto database = db();
    EXPECT_EQ(storage::queue_manual_run(database, m_keys, bad_rule.schedule_id, 7, "click-0001", types::now()).error(),
              "Schedule timing requires repair.");
}

TEST_F(StorageTest, ManualRunKeysAreCheckedAndRepeatTheFirstRun) {
    const auto saved = save();
    auto database = db();
    struct Case {
        std::string key;
        bool valid;
    };
    const Case cases[] = {
        {std::string(7, 'a'), false},        {std::string(8, 'a'), true},
        {std::string(128, 'b'), true},       {std::string(129, 'c'), false},
        {"click/0001", false},               {"click 0001", false},
        {"  Ab.9-:_z  ", true},              {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto run = storage::queue_manual_run(database, m_keys, saved.schedule_id, 7, c.key, types::now());
        if (c.valid) {
            EXPECT_TRUE(run) << run.error();
        } else {
            ASSERT_FALSE(run);
            EXPECT_EQ(run.error(), "Schedule idempotency key is invalid.");
        }
        advance(1);  // one run per second and schedule
    }
    const auto first = storage::queue_manual_run(database, m_keys, saved.schedule_id, 7, "click-0009", types::now());
    ASSERT_TRUE(first);
    ASSERT_TRUE(storage::fail_run(database, first->run_id, 7, "failed", "x", "y"));
    advance(5);
    const auto repeated = storage::queue_manual_run(database, m_keys, saved.schedule_id, 7, "click-0009", types::now());
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->run_id, first->run_id);
    EXPECT_EQ(repeated->status, "failed");
    // A second key in the same second names the same occurrence and attempt:
    // refused before any receipt says it was queued.
    ASSERT_TRUE(storage::queue_manual_run(database, m_keys, saved.schedule_id, 7, "click-0010", types::now()));
    const auto receipts = [&] { return count("SELECT COUNT(*) FROM scheduler_receipts"); };
    const auto before = receipts();
    const auto same_second =
        storage::queue_manual_run(database, m_keys, saved.schedule_id, 7, "click-0011", types::now());
    ASSERT_FALSE(same_second);
    EXPECT_EQ(same_second.error(), std::string(storage::RUN_ALREADY_QUEUED_THIS_SECOND));
    EXPECT_EQ(receipts(), before);
}

TEST_F(StorageTest, RunsMoveThroughClaimCompletionFailureRetryAndRecovery) {
    const auto saved = save();
    auto database = db();
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        auto run = storage::queue_manual_run(database, m_keys, saved.schedule_id, 7, "click-000" + std::to_string(i),
                                             types::now());
        ASSERT_TRUE(run) << run.error();
        ids.push_back(run->run_id);
        advance(1);
    }
    auto claimed = storage::claim_queued_runs(database, 7, 3);
    ASSERT_TRUE(claimed);
    ASSERT_EQ(claimed->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*claimed)[i].run_id, ids[i]);
    ASSERT_TRUE(storage::attach_ruvek_run(database, ids[0], 7, "run.ruvek.one"));
    auto completed = storage::complete_run(database, ids[0], 7, "queued", std::string("receipt.outbox.one"));
    ASSERT_TRUE(completed) << completed.error();
    EXPECT_EQ(completed->status, "completed");
    EXPECT_EQ(text("SELECT proof_json FROM scheduler_receipts WHERE run_id = '" + ids[0] +
                   "' AND status = 'completed'"),
              R"({"ruvekRunId":"run.ruvek.one","syncReceiptId":"receipt.outbox.one","syncStatus":"queued"})");
    EXPECT_EQ(text("SELECT last_run_at FROM scheduler_schedules"), now_text());
    // Attaching to a run no longer running changes nothing.
    ASSERT_TRUE(storage::attach_ruvek_run(database, ids[0], 7, "run.ruvek.other"));
    EXPECT_EQ(text("SELECT ruvek_run_id FROM scheduler_runs WHERE run_id = '" + ids[0] + "'"), "run.ruvek.one");

    // Cancelling: a running run becomes cancelling, a queued one cancelled, a
    // completed one is returned unchanged without a receipt.
    EXPECT_EQ(storage::request_cancellation(database, ids[1], 7)->status, "cancelling");
    EXPECT_EQ(storage::request_cancellation(database, ids[3], 7)->status, "cancelled");
    const auto receipts = count("SELECT COUNT(*) FROM scheduler_receipts");
    EXPECT_EQ(storage::request_cancellation(database, ids[0], 7)->status, "completed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_receipts"), receipts);

    // Recovery fails what a restart interrupted; those runs can be retried.
    EXPECT_EQ(storage::recover_interrupted_runs(database, 7).value(), 2);
    EXPECT_EQ(run_status(ids[2]), "failed");
    EXPECT_EQ(text("SELECT error_code FROM scheduler_runs WHERE run_id = '" + ids[2] + "'"), "process_restarted");
    auto retry = storage::queue_retry(database, m_keys, ids[2], 7);
    ASSERT_TRUE(retry) << retry.error();
    EXPECT_EQ(retry->trigger, "retry");
    EXPECT_EQ(retry->attempt, 2);
    EXPECT_EQ(storage::queue_retry(database, m_keys, ids[2], 7)->run_id, retry->run_id);
    EXPECT_EQ(storage::queue_retry(database, m_keys, retry->run_id, 7).error(),
              "Only failed, cancelled, or quarantined schedule runs may retry.");
    ASSERT_TRUE(storage::fail_run(database, retry->run_id, 7, "failed", "boom", "Boom."));
    EXPECT_EQ(storage::queue_retry(database, m_keys, retry->run_id, 7)->attempt, 3);
    // Another account sees none of it.
    EXPECT_EQ(storage::load_run(database, ids[0], 8).error(), "Schedule run was not found for the active account.");
    EXPECT_TRUE(storage::list_runs(database, 8)->empty());
}

TEST_F(StorageTest, TwoConnectionsQueueOneOccurrenceOnce) {
    const auto saved = save();
    advance(600);
    std::vector<Result<storage::DueQueueOutcome>> outcomes(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            auto database = workspace::open_database(m_root);
            if (!database) {
                outcomes[i] = fail(database.error());
                return;
            }
            ondova::crypto::OsContinuityKeyStore keyring;
            ondova::crypto::OperationKeyCache keys(keyring);
            outcomes[i] = storage::queue_due_runs(*database, keys, 7, types::now());
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> seen;
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome) << outcome.error();
        for (const auto& run : outcome->queued_runs) seen.insert(run.run_id);
    }
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_runs"), 1);
    EXPECT_EQ(text("SELECT next_run_at FROM scheduler_schedules"), "2026-01-05T10:20:00Z");
}

// A cancellation that read the run as queued and a claim that wins before
// its write: the run carries the request, and execution never starts it.
TEST_F(StorageTest, CancellationMeetingAClaimStillStopsTheRun) {
    const auto saved = save();
    auto database = db();
    const auto run = storage::queue_manual_run(database, m_keys, saved.schedule_id, 7, "click-0001", types::now());
    ASSERT_TRUE(run);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        exec("UPDATE scheduler_runs SET status = 'queued', cancellation_requested = 0, finished_at = NULL");
        std::optional<Result<std::vector<types::ScheduleRunRecord>>> claimed;
        std::thread claimer([&] {
            auto other = workspace::open_database(m_root);
            if (other) claimed = storage::claim_queued_runs(*other, 7, 3);
        });
        auto cancelled = storage::request_cancellation(database, run->run_id, 7);
        claimer.join();
        ASSERT_TRUE(cancelled) << cancelled.error();
        ASSERT_TRUE(claimed && *claimed);
        const auto after = storage::load_run(database, run->run_id, 7);
        ASSERT_TRUE(after);
        EXPECT_TRUE(after->cancellation_requested);
        // Claimed or not, nothing may start it now: the claim skips a
        // requested run, and preparation refuses one that carries the flag.
        EXPECT_TRUE(storage::claim_queued_runs(database, 7, 3)->empty());
    }
}

}  // namespace talix::scheduler::storage_test
