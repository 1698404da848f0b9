// The interrupted-run pass on a migrated database file: which runs end as
// interrupted, their sealed error and single receipt, runs this process
// still executes, a run finished by another connection meanwhile, and a
// second pass that finds nothing.
#include <gtest/gtest.h>

#include "meanwhile_key_store.h"
#include "fixture.h"
#include "ruvek/store/interrupted_runs.h"
#include "ruvek/store/live_runs.h"
#include "ruvek/store/payloads.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"

namespace talix::ruvek::store {
namespace interrupted_runs_test {

class RuvekInterruptedRunsTest : public testing_support::MigratedRuvekStoreTest {
protected:
    void SetUp() override {
        testing_support::MigratedRuvekStoreTest::SetUp();
        for (const char* owner : {"account.3", "account.4"}) {
            const std::string o = owner;
            std::string runs;
            for (const auto& [id, status, cancel] :
                 std::vector<std::tuple<std::string, std::string, int>>{{"r-a", "running", 0},
                                                                        {"r-b", "cancelling", 1},
                                                                        {"r-c", "queued", 0},
                                                                        {"r-d", "requires_action", 0},
                                                                        {"r-e", "completed", 0},
                                                                        {"r-f", "running", 0}}) {
                runs += "INSERT INTO ruvek_runs (owner_account_ref, run_id, conversation_id, requester_message_id,"
                        " attempt, model, status, cancellation_requested, started_at, created_at, updated_at,"
                        " history_cutoff_message_id, exit_reason) VALUES ('" + o + "', '" + id + "', 'c1', 'm1', 1, 'm', '" +
                        status + "', " + std::to_string(cancel) + ", 's', 't', 't', 'm1', 'kept');";
            }
            ASSERT_TRUE(db().exec(
                "INSERT INTO ruvek_conversations VALUES ('" + o + "', 'c1', '[sealed]', 'open', 't', 't', '{}');"
                "INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, role, content, status,"
                " created_at, provider_order) VALUES ('" + o + "', 'm1', 'c1', 'user', '', 'completed', 't', 10);" +
                runs +
                "INSERT INTO ruvek_tool_calls (owner_account_ref, tool_call_id, run_id, tool_id, arguments_json, status,"
                " requested_at) VALUES ('" + o + "', 't1', 'r-a', 'memory.read', '{}', 'pending', 't');"));
        }
    }

    std::string text(const std::string& sql) {
        auto v = db().query_one(sql, [](const storage::Statement& s) { return s.column_text(0); });
        return v && *v ? **v : "<none>";
    }
};

TEST_F(RuvekInterruptedRunsTest, RunsLeftRunningOrCancellingEndAsInterruptedWithOneReceipt) {
    // An interruption receipt of r-b exists already; it stays as it is.
    ASSERT_TRUE(db().execute("INSERT INTO ruvek_receipts (owner_account_ref, receipt_id, run_id, kind, status, summary,"
                             " created_at) VALUES ('account.3', ?1, 'r-b', 'run', 'failed', 'earlier', 'x')",
                             interruption_receipt_id("r-b")));
    const LiveRun executing("account.3", "r-f");
    ASSERT_TRUE(mark_interrupted_runs(db(), *m_cipher, "account.3"));

    EXPECT_EQ(text("SELECT group_concat(run_id || ':' || status || ':' || IFNULL(error_code, '-') || ':' ||"
                   " cancellation_requested || ':' || IFNULL(error_message, '-') || ':' || IFNULL(exit_reason, '-'), ',')"
                   " FROM (SELECT * FROM ruvek_runs WHERE owner_account_ref = 'account.3' ORDER BY run_id)"),
              "r-a:failed:runtime_interrupted:0:-:kept,r-b:failed:runtime_interrupted:1:-:kept,"
              "r-c:failed:runtime_interrupted:0:-:kept,r-d:requires_action:-:0:-:kept,r-e:completed:-:0:-:kept,"
              "r-f:running:-:0:-:kept");
    EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_runs WHERE owner_account_ref = 'account.4' AND status = 'running'"), "2");
    EXPECT_EQ(text("SELECT status FROM ruvek_tool_calls WHERE owner_account_ref = 'account.3'"), "pending");
    EXPECT_EQ(text("SELECT finished_at = updated_at AND started_at = 's' FROM ruvek_runs WHERE run_id = 'r-a'"
                   " AND owner_account_ref = 'account.3'"),
              "1");
    EXPECT_EQ(open_json(*m_cipher, "account.3", "run", "r-a", "errorMessage",
                        text("SELECT error_message_ciphertext FROM ruvek_runs WHERE owner_account_ref = 'account.3'"
                             " AND run_id = 'r-a'"),
                        read_run_error_payload)
                  .value(),
              std::optional<std::string>(INTERRUPTED_ERROR_MESSAGE));

    const std::string receipt_id = interruption_receipt_id("r-a");
    EXPECT_EQ(receipt_id.size(), std::string("ruvek.receipt.interrupted.").size() + 64);
    EXPECT_EQ(text("SELECT run_id || kind || status || summary || proof_json || IFNULL(tool_call_id, '-') FROM"
                   " ruvek_receipts WHERE owner_account_ref = 'account.3' AND receipt_id = '" + receipt_id + "'"),
              "r-arunfailed[sealed]{}-");
    const auto payload = open_json(*m_cipher, "account.3", "receipt", receipt_id, "payload",
                                   text("SELECT payload_ciphertext FROM ruvek_receipts WHERE receipt_id = '" +
                                        receipt_id + "'"),
                                   read_receipt_payload);
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->summary, INTERRUPTED_RECEIPT_SUMMARY);
    EXPECT_EQ(payload_text(*payload).value(),
              R"({"summary":"Ruvek run recovered as interrupted","proof":{"code":"runtime_interrupted","runId":"r-a"}})");
    EXPECT_EQ(text("SELECT summary FROM ruvek_receipts WHERE run_id = 'r-b' AND owner_account_ref = 'account.3'"),
              "earlier");
    EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_receipts"), "3");

    // Nothing left to recover: the next opening writes nothing.
    const std::int64_t before = count("SELECT total_changes()");
    ASSERT_TRUE(mark_interrupted_runs(db(), *m_cipher, "account.3"));
    EXPECT_EQ(count("SELECT total_changes()"), before);
}

TEST_F(RuvekInterruptedRunsTest, ARunFinishedByAnotherConnectionMeanwhileKeepsItsEndingAndGetsNoReceipt) {
    auto other = open_connection();
    ASSERT_TRUE(other);
    MeanwhileKeyStore keys(m_keys, [&] {
        ASSERT_TRUE(other->exec("UPDATE ruvek_runs SET status = 'completed' WHERE owner_account_ref = 'account.3'"
                                " AND run_id = 'r-a'"));
    });
    cipher::TalixRuvekFieldCipher racing(db_path(), keys);
    ASSERT_TRUE(mark_interrupted_runs(db(), racing, "account.3"));
    EXPECT_EQ(text("SELECT status || IFNULL(error_code, '-') FROM ruvek_runs WHERE owner_account_ref = 'account.3'"
                   " AND run_id = 'r-a'"),
              "completed-");
    EXPECT_EQ(text("SELECT group_concat(run_id) FROM ruvek_receipts WHERE owner_account_ref = 'account.3'"),
              "r-b,r-c,r-f");
}

// Regression: a run left queued by an ended process stayed queued for good,
// iterations of interrupted runs stayed "running", and an approved effect
// cut short left its approval "executing". A run queued by this process
// waits for its thread and is left alone.
TEST_F(RuvekInterruptedRunsTest, QueuedRunsIterationsAndCutEffectsOfAnEndedProcessAreSettled) {
    note_queued_here("account.3", "r-queued-here");
    ASSERT_TRUE(db().exec(
        "INSERT INTO ruvek_runs (owner_account_ref, run_id, conversation_id, requester_message_id, attempt, model,"
        " status, cancellation_requested, created_at, updated_at, history_cutoff_message_id) VALUES"
        " ('account.3', 'r-queued-here', 'c1', 'm1', 1, 'm', 'queued', 0, 't', 't', 'm1');"
        "INSERT INTO ruvek_run_iterations (owner_account_ref, run_id, iteration, status, started_at) VALUES"
        " ('account.3', 'r-a', 1, 'completed', 't'), ('account.3', 'r-a', 2, 'running', 't'),"
        " ('account.3', 'r-e', 1, 'running', 't');"
        "INSERT INTO ruvek_tool_calls (owner_account_ref, tool_call_id, run_id, tool_id, arguments_json, status,"
        " requested_at) VALUES ('account.3', 't-d1', 'r-d', 'fs.write', '{}', 'blocked', 't'),"
        " ('account.3', 't-d2', 'r-d', 'fs.write', '{}', 'blocked', 't');"
        "INSERT INTO ruvek_tool_approvals (owner_account_ref, approval_id, run_id, tool_call_id, tool_id, status,"
        " preview_ciphertext, created_at) VALUES ('account.3', 'a-d1', 'r-d', 't-d1', 'fs.write', 'executing', 'x',"
        " 't'), ('account.3', 'a-d2', 'r-d', 't-d2', 'fs.write', 'pending', 'x', 't')"));
    ASSERT_TRUE(mark_interrupted_runs(db(), *m_cipher, "account.3"));
    EXPECT_EQ(text("SELECT group_concat(run_id || ':' || status, ',') FROM (SELECT * FROM ruvek_runs"
                   " WHERE owner_account_ref = 'account.3' AND run_id IN ('r-c', 'r-d', 'r-queued-here') ORDER BY run_id)"),
              "r-c:failed,r-d:failed,r-queued-here:queued");
    EXPECT_EQ(text("SELECT group_concat(run_id || iteration || ':' || status, ',') FROM (SELECT * FROM"
                   " ruvek_run_iterations ORDER BY run_id, iteration)"),
              "r-a1:completed,r-a2:failed,r-e1:running");
    EXPECT_EQ(text("SELECT group_concat(approval_id || ':' || status, ',') FROM (SELECT * FROM ruvek_tool_approvals"
                   " ORDER BY approval_id)"),
              "a-d1:failed,a-d2:expired");
    EXPECT_EQ(open_json(*m_cipher, "account.3", "run", "r-d", "errorMessage",
                        text("SELECT error_message_ciphertext FROM ruvek_runs WHERE owner_account_ref = 'account.3'"
                             " AND run_id = 'r-d'"),
                        read_run_error_payload)
                  .value(),
              std::optional<std::string>(INTERRUPTED_EFFECT_MESSAGE));
    const std::string effect_receipt = interrupted_approval_receipt_id("a-d1");
    const auto payload = open_json(*m_cipher, "account.3", "receipt", effect_receipt, "payload",
                                   text("SELECT payload_ciphertext FROM ruvek_receipts WHERE receipt_id = '" +
                                        effect_receipt + "'"),
                                   read_receipt_payload);
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->summary, INTERRUPTED_EFFECT_MESSAGE);
    EXPECT_EQ(payload->proof["effectMayHaveRun"], true);
    EXPECT_EQ(text("SELECT tool_call_id || kind || status FROM ruvek_receipts WHERE receipt_id = '" + effect_receipt +
                   "'"),
              "t-d1approvalfailed");
}

TEST_F(RuvekInterruptedRunsTest, AFailedWriteKeepsEveryRunAsItWas) {
    // A receipt table that refuses every insert makes the second statement
    // of the first run fail; the first run's update is rolled back with it.
    ASSERT_TRUE(db().exec("CREATE TRIGGER refuse BEFORE INSERT ON ruvek_receipts BEGIN"
                          " SELECT RAISE(ABORT, 'receipts are read-only'); END"));
    auto pass = mark_interrupted_runs(db(), *m_cipher, "account.3");
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error(), "receipts are read-only");
    EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_runs WHERE owner_account_ref = 'account.3' AND status = 'failed'"), "0");
    EXPECT_TRUE(db().is_autocommit());
}

TEST_F(RuvekInterruptedRunsTest, AProcessKilledBeforeTheCommitLeavesTheRunsForTheNextOpening) {
    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER), db_path(), "interrupt", "account.3"},
        "ruvek_store.interrupted_runs_written", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_runs WHERE owner_account_ref = 'account.3' AND status = 'failed'"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_receipts"), "0");
    ASSERT_TRUE(mark_interrupted_runs(db(), *m_cipher, "account.3"));
    EXPECT_EQ(text("SELECT group_concat(run_id) FROM (SELECT run_id FROM ruvek_receipts ORDER BY run_id)"),
              "r-a,r-b,r-c,r-f");
}

}  // namespace interrupted_runs_test
}  // namespace talix::ruvek::store
