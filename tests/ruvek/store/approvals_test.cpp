// Tool approvals on a real database file: approval and rejection with their
// receipts and run states, the claim an approved effect must hold before it
// runs, the checks against the staged call, sibling approvals expired when
// their run moves on, an approval commit killed before it commits, and two
// processes deciding on one approval at once.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <gtest/gtest.h>

#include "batch_fixture.h"
#include "open_store_fixture.h"
#include "ruvek/store/interrupted_runs.h"
#include "ruvek/store/payloads.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::ruvek::store {
namespace approvals_test {

using testing_support::CallPlan;
using testing_support::executed;

class RuvekApprovalsTest : public testing_support::OpenRuvekStoreTest {
protected:
    types::RuvekRun m_run;
    std::vector<types::RuvekToolCall> m_calls;
    int m_staged = 0;

    // A running run whose reply asked for a read (done) and the staged calls.
    void stage(std::vector<CallPlan> plans) {
        m_run = running("req-stage-" + std::to_string(++m_staged));
        plans.insert(plans.begin(), CallPlan{"call-read", "fs.read"});
        auto recorded = store().record_tool_batch(m_run.run_id, testing_support::tool_reply(plans),
                                                  testing_support::exchange_records(plans), 1, "requires_action",
                                                  std::string("tool_approval_required"), std::nullopt);
        ASSERT_TRUE(recorded) << recorded.error();
        m_calls = *recorded;
    }
    std::vector<types::RuvekToolApproval> pending() { return store().pending_tool_approvals().value(); }
};

TEST_F(RuvekApprovalsTest, AnApprovedEffectIsClaimedThenRecordedAndTheRunRequeued) {
    stage({{"call-write", "fs.write", R"({"path":"/tmp/a","text":"hello"})", true}});
    const auto approvals = pending();
    ASSERT_EQ(approvals.size(), 1u);
    const types::RuvekToolApproval approval = approvals[0];
    EXPECT_EQ(approval.tool_call_id, m_calls[1].tool_call_id);
    EXPECT_EQ(approval.preview["tool"], "fs.write");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_tool_approvals WHERE preview_ciphertext LIKE '%fs.write%'"), 0);

    // Recording an effect nobody claimed is refused: it could run twice.
    auto unclaimed = store().commit_approved_tool(approval.approval_id, executed());
    ASSERT_FALSE(unclaimed);
    EXPECT_EQ(unclaimed.error(), "Ruvek tool approval must be claimed before its effect runs");

    auto claimed = store().claim_tool_approval(approval.approval_id);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(claimed->status, "executing");
    EXPECT_TRUE(pending().empty());
    auto second_claim = store().claim_tool_approval(approval.approval_id);
    ASSERT_FALSE(second_claim);
    EXPECT_EQ(second_claim.error(), "Ruvek tool approval is no longer pending");
    // (A rejection meeting the claimed effect stops the run after it: see
    // ACancelOrRejectionDuringAnApprovedEffectEndsTheRunCancelledAfterIt.)

    auto resumed = store().commit_approved_tool(approval.approval_id, executed());
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->status, "queued");
    EXPECT_FALSE(resumed->error_code);
    EXPECT_FALSE(resumed->error_message);
    EXPECT_FALSE(resumed->finished_at);
    const auto done = store().tool_approval(approval.approval_id).value();
    EXPECT_EQ(done.status, "approved");
    EXPECT_TRUE(done.resolved_at);
    const auto call = store().tool_call(approval.tool_call_id).value();
    EXPECT_EQ(call.status, "completed");
    EXPECT_EQ(call.output, json::parse_strict(R"({"bytes":5})").value());
    const auto messages = store().messages(m_run.conversation_id).value();
    EXPECT_EQ(messages.back().content, R"({"written":5})");
    EXPECT_EQ(messages.back().metadata["resultStatus"], "completed");
    const auto receipts = store().receipts_for_run(m_run.run_id).value();
    // Receipts written in one transaction share a millisecond and then sort by
    // their random ids, so they are found by summary, not by position.
    const auto find = [&](std::string_view summary) {
        return std::find_if(receipts.begin(), receipts.end(), [&](const auto& r) { return r.summary == summary; });
    };
    const auto decision = find("User approved the exact staged Ruvek tool effect");
    ASSERT_NE(decision, receipts.end());
    EXPECT_EQ(decision->proof["argumentHash"], approval.preview["argumentHash"]);
    EXPECT_EQ(decision->proof["effectCommitted"], true);
    const auto effect = find("wrote the file");
    ASSERT_NE(effect, receipts.end());
    EXPECT_EQ(effect->kind, "tool");

    auto again = store().commit_approved_tool(approval.approval_id, executed());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Ruvek tool approval is no longer pending");
    // The requeued run is claimed again by the engine.
    EXPECT_TRUE(store().claim_run(m_run.run_id));
}

TEST_F(RuvekApprovalsTest, ARejectionFailsTheRunAndLeavesTheCallBlocked) {
    stage({{"call-write", "fs.write", R"({"path":"/tmp/a"})", true}});
    const types::RuvekToolApproval approval = pending()[0];
    auto outcome = store().reject_tool_approval(approval.approval_id);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->run.status, "failed");
    EXPECT_EQ(outcome->run.error_code, "tool_approval_rejected");
    EXPECT_EQ(outcome->run.error_message, "The user rejected the staged tool effect");
    EXPECT_EQ(outcome->run.exit_reason, "approval_abandoned");
    EXPECT_TRUE(outcome->run.finished_at);
    EXPECT_EQ(outcome->receipts.back().summary, "User rejected the staged Ruvek tool effect");
    EXPECT_EQ(outcome->receipts.back().proof["effectCommitted"], false);
    EXPECT_EQ(store().tool_call(approval.tool_call_id).value().status, "blocked");
    EXPECT_EQ(store().tool_approval(approval.approval_id).value().status, "rejected");
    for (const char* decision : {"claim", "reject"}) {
        SCOPED_TRACE(decision);
        auto late = std::string(decision) == "claim" ? store().claim_tool_approval(approval.approval_id).error()
                                                     : store().reject_tool_approval(approval.approval_id).error();
        EXPECT_EQ(late, "Ruvek tool approval is no longer pending");
    }
}

TEST_F(RuvekApprovalsTest, AClaimChecksTheStagedCallAndRefusalsChangeNothing) {
    stage({{"call-write", "fs.write", R"({"path":"/tmp/a"})", true}});
    const types::RuvekToolApproval approval = pending()[0];
    const std::string call_id = approval.tool_call_id;
    const auto seal_arguments = [&](const char* arguments) {
        return seal_json(*m_cipher, "account.3", "toolCall", call_id, "payload",
                         ToolCallPayload{.arguments = json::parse_strict(arguments).value(), .output = std::nullopt,
                                         .error_message = std::nullopt})
            .value();
    };
    const auto seal_preview = [&](const char* preview) {
        return seal_json(*m_cipher, "account.3", "toolApproval", approval.approval_id, "preview",
                         json::parse_strict(preview).value())
            .value();
    };
    const std::string original_call =
        text("SELECT payload_ciphertext FROM ruvek_tool_calls WHERE tool_call_id = '" + call_id + "'");
    const std::string original_preview = text("SELECT preview_ciphertext FROM ruvek_tool_approvals");
    struct Case {
        const char* name;
        std::string sql;
        std::string bound;
        std::string error;
    };
    const Case cases[] = {
        {"run no longer waiting", "UPDATE ruvek_runs SET status = 'running'", "",
         "Ruvek approval run is not waiting for an action"},
        {"call no longer blocked", "UPDATE ruvek_tool_calls SET status = 'failed' WHERE tool_call_id = ?1", call_id,
         "Ruvek approval no longer matches the staged tool call"},
        {"another tool", "UPDATE ruvek_tool_approvals SET tool_id = 'fs.delete' WHERE tool_call_id = ?1", call_id,
         "Ruvek approval no longer matches the staged tool call"},
        {"preview without hash", "UPDATE ruvek_tool_approvals SET preview_ciphertext = ?1",
         seal_preview(R"({"tool":"fs.write"})"), "Ruvek approval preview has no argument hash"},
        {"hash of another type", "UPDATE ruvek_tool_approvals SET preview_ciphertext = ?1",
         seal_preview(R"({"argumentHash":7})"), "Ruvek approval preview has no argument hash"},
        {"arguments changed", "UPDATE ruvek_tool_calls SET payload_ciphertext = ?1 WHERE tool_call_id = '" + call_id + "'",
         seal_arguments(R"({"path":"/etc/passwd"})"), "Ruvek approval arguments changed after preview"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bound.empty()) {
            ASSERT_TRUE(db().exec(c.sql));
        } else {
            ASSERT_TRUE(db().execute(c.sql, c.bound));
        }
        const std::string before = footprint();
        auto claimed = store().claim_tool_approval(approval.approval_id);
        ASSERT_FALSE(claimed);
        EXPECT_EQ(claimed.error(), c.error);
        EXPECT_EQ(footprint(), before);
        EXPECT_EQ(store().tool_approval(approval.approval_id).value().status, "pending");
        // Put the staged state back for the next case.
        ASSERT_TRUE(db().execute("UPDATE ruvek_runs SET status = 'requires_action'"));
        ASSERT_TRUE(db().execute("UPDATE ruvek_tool_calls SET status = 'blocked', payload_ciphertext = ?1"
                                 " WHERE tool_call_id = ?2",
                                 original_call, call_id));
        ASSERT_TRUE(db().execute("UPDATE ruvek_tool_approvals SET tool_id = 'fs.write', preview_ciphertext = ?1",
                                 original_preview));
    }
    // An approval that cannot be approved can still be rejected.
    ASSERT_TRUE(db().execute("UPDATE ruvek_tool_approvals SET preview_ciphertext = ?1", seal_preview("{}")));
    EXPECT_TRUE(store().reject_tool_approval(approval.approval_id));
}

TEST_F(RuvekApprovalsTest, SiblingApprovalsExpireWhenTheirRunMovesOn) {
    for (const char* decision : {"approve", "reject"}) {
        SCOPED_TRACE(decision);
        stage({{std::string("call-a-") + decision, "fs.write", R"({"n":1})", true},
               {std::string("call-b-") + decision, "fs.delete", R"({"n":2})", true}});
        const auto staged = pending();
        ASSERT_EQ(staged.size(), 2u);
        const auto& first = staged[0];
        if (std::string(decision) == "approve") {
            ASSERT_TRUE(store().claim_tool_approval(first.approval_id));
            // One effect at a time per run: the sibling cannot be claimed meanwhile.
            auto sibling = store().claim_tool_approval(staged[1].approval_id);
            ASSERT_FALSE(sibling);
            EXPECT_EQ(sibling.error(), "Ruvek approval run already has an approved tool effect in progress");
            ASSERT_TRUE(store().commit_approved_tool(first.approval_id, executed()));
        } else {
            ASSERT_TRUE(store().reject_tool_approval(first.approval_id));
        }
        EXPECT_TRUE(pending().empty());
        const auto other = store().tool_approval(staged[1].approval_id).value();
        EXPECT_EQ(other.status, "expired");
        EXPECT_TRUE(other.resolved_at);
        const auto receipts = store().receipts_for_run(m_run.run_id).value();
        EXPECT_EQ(std::count_if(receipts.begin(), receipts.end(),
                                [](const types::RuvekReceipt& r) { return r.status == "expired"; }),
                  1);
        auto late = store().claim_tool_approval(other.approval_id);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error(), "Ruvek tool approval is no longer pending");
    }
}

TEST_F(RuvekApprovalsTest, ACommitThatCannotFindItsResultUndoesEverything) {
    stage({{"call-write", "fs.write", R"({"path":"/tmp/a"})", true}});
    const types::RuvekToolApproval approval = pending()[0];
    ASSERT_TRUE(store().claim_tool_approval(approval.approval_id));
    ASSERT_TRUE(db().execute("DELETE FROM ruvek_messages WHERE role = 'tool' AND provider_order = 40"));
    const std::string before = footprint();
    auto committed = store().commit_approved_tool(approval.approval_id, executed());
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), "Ruvek approval has no matching provider tool result");
    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(store().tool_call(approval.tool_call_id).value().status, "blocked");
    EXPECT_EQ(store().run(m_run.run_id).value().status, "requires_action");
    // The claim stays: the effect may have run, so it is never claimed again.
    EXPECT_EQ(store().tool_approval(approval.approval_id).value().status, "executing");

    auto twice = store().create_tool_approval(m_run.run_id, approval.tool_call_id, "fs.write", json::Value::object());
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().starts_with("Unable to stage Ruvek tool approval: UNIQUE constraint failed"))
        << twice.error();
    auto resolve = store().resume_or_finish_approval_run(m_run.run_id, "running", std::nullopt, std::nullopt);
    ASSERT_FALSE(resolve);
    EXPECT_EQ(resolve.error(), "Ruvek approval resolution status is invalid");
}

// Regression: a claimed approval whose effect failed was never released, so
// the run stayed waiting for good. The run fails and its approvals settle:
// one whose effect never started expires (never carried out), one whose
// effect may have happened ends failed with a receipt saying so.
TEST_F(RuvekApprovalsTest, AFailedClaimEndsItsRunAndSettlesItsApprovals) {
    for (const bool may_have_run : {false, true}) {
        SCOPED_TRACE(may_have_run);
        stage({{"call-w-" + std::to_string(may_have_run), "fs.write", R"({"path":"/tmp/a"})", true},
               {"call-x-" + std::to_string(may_have_run), "fs.write", R"({"path":"/tmp/b"})", true}});
        const auto staged = pending();
        ASSERT_EQ(staged.size(), 2u);
        ASSERT_TRUE(store().claim_tool_approval(staged[0].approval_id));
        auto ended = store().fail_claimed_approval(staged[0].approval_id, may_have_run, "approval_worker_failed",
                                                   "fetch failed: Authorization: Bearer sk-live-abc123secret");
        ASSERT_TRUE(ended) << ended.error();
        EXPECT_EQ(ended->run.status, "failed");
        EXPECT_EQ(ended->run.error_code, std::optional<std::string>("approval_worker_failed"));
        EXPECT_EQ(ended->run.exit_reason, std::optional<std::string>("provider_error(approval_worker_failed)"));
        ASSERT_TRUE(ended->run.error_message);
        EXPECT_EQ(ended->run.error_message->find("abc123secret"), std::string::npos);
        EXPECT_EQ(store().tool_approval(staged[0].approval_id).value().status, may_have_run ? "failed" : "expired");
        EXPECT_EQ(store().tool_approval(staged[1].approval_id).value().status, "expired");
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_receipts WHERE kind = 'approval' AND status = 'failed'"
                        " AND tool_call_id = '" + staged[0].tool_call_id + "'"),
                  may_have_run ? 1 : 0);
        EXPECT_TRUE(pending().empty());
        auto again = store().fail_claimed_approval(staged[0].approval_id, false, "approval_worker_failed", "again");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "Ruvek tool approval is no longer pending");
    }
}

// Regression: a cancel or a rejection while an approved effect ran was
// ignored, and the run resumed to completion. The effect is recorded and the
// run ends cancelled, with no further approvals left waiting.
TEST_F(RuvekApprovalsTest, ACancelOrRejectionDuringAnApprovedEffectEndsTheRunCancelledAfterIt) {
    for (const char* stop : {"cancel", "reject"}) {
        SCOPED_TRACE(stop);
        stage({{std::string("call-c-") + stop, "fs.write", R"({"path":"/tmp/a"})", true},
               {std::string("call-d-") + stop, "fs.write", R"({"path":"/tmp/b"})", true}});
        const auto staged = pending();
        ASSERT_EQ(staged.size(), 2u);
        // Waiting for approvals only, a cancel leaves the run as it is.
        EXPECT_EQ(store().cancel_run(m_run.run_id).value().status, "requires_action");
        ASSERT_TRUE(store().claim_tool_approval(staged[0].approval_id));
        if (std::string(stop) == "cancel") {
            EXPECT_EQ(store().cancel_run(m_run.run_id).value().status, "cancelling");
        } else {
            EXPECT_EQ(store().reject_tool_approval(staged[0].approval_id).value().run.status, "cancelling");
        }
        auto recorded = store().commit_approved_tool(staged[0].approval_id, executed());
        ASSERT_TRUE(recorded) << recorded.error();
        EXPECT_EQ(recorded->status, "cancelled");
        EXPECT_EQ(recorded->exit_reason, std::optional<std::string>("cancelled"));
        EXPECT_EQ(store().tool_approval(staged[0].approval_id).value().status, "approved");
        EXPECT_EQ(store().tool_approval(staged[1].approval_id).value().status, "expired");
        EXPECT_EQ(store().tool_call(staged[0].tool_call_id).value().status, "completed");
    }
}

TEST_F(RuvekApprovalsTest, PendingApprovalsAreListedOldestFirst) {
    stage({{"call-a", "fs.write", R"({"n":1})", true}, {"call-b", "fs.write", R"({"n":2})", true}});
    ASSERT_TRUE(db().exec("UPDATE ruvek_tool_approvals SET created_at = '2030-01-01T00:00:00.000Z'"));
    const auto listed = pending();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_LT(listed[0].approval_id, listed[1].approval_id);
}

TEST_F(RuvekApprovalsTest, AnApprovalCommitKilledBeforeItsCommitLeavesTheClaimToRecord) {
    stage({{"call-write", "fs.write", R"({"path":"/tmp/a"})", true}});
    const types::RuvekToolApproval approval = pending()[0];
    const std::string before = footprint();
    auto stopped = talix::test::run_to_failpoint({talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER), db_path(),
                                                  "approve", "account.3", approval.approval_id},
                                                 "ruvek_store.approval_commit_written", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    // The claim committed before the effect ran; nothing of the record did.
    EXPECT_EQ(footprint(), before);
    // The next opening finds the claim of a process that has ended: the
    // effect may have happened, so the approval fails (never run again) and
    // the run ends interrupted.
    auto reopened = open_store();
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(reopened->tool_approval(approval.approval_id).value().status, "failed");
    const types::RuvekRun ended = reopened->run(m_run.run_id).value();
    EXPECT_EQ(ended.status, "failed");
    EXPECT_EQ(ended.error_code, std::optional<std::string>("runtime_interrupted"));
    EXPECT_EQ(ended.error_message, std::optional<std::string>(std::string(INTERRUPTED_EFFECT_MESSAGE)));
    EXPECT_EQ(reopened->tool_call(approval.tool_call_id).value().status, "blocked");
    EXPECT_FALSE(reopened->claim_tool_approval(approval.approval_id));
    auto recorded = reopened->commit_approved_tool(approval.approval_id, executed());
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), "Ruvek tool approval is no longer pending");

    // A rejection killed before its commit leaves the approval pending.
    stage({{"call-write-2", "fs.write", R"({"path":"/tmp/b"})", true}});
    ASSERT_EQ(pending().size(), 1u);
    const types::RuvekToolApproval second = pending()[0];
    auto rejected = talix::test::run_to_failpoint({talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER),
                                                   db_path(), "reject", "account.3", second.approval_id},
                                                  "ruvek_store.approval_rejection_written", failpoint::Action::exit);
    ASSERT_TRUE(rejected) << rejected.error();
    EXPECT_EQ(store().tool_approval(second.approval_id).value().status, "pending");
    EXPECT_EQ(store().run(m_run.run_id).value().status, "requires_action");
}

TEST_F(RuvekApprovalsTest, TwoProcessesDecidingOneApprovalRecordOneDecision) {
    for (const char* other : {"approve", "reject"}) {
        SCOPED_TRACE(other);
        stage({{std::string("call-") + other, "fs.write", R"({"path":"/tmp/a"})", true}});
        const types::RuvekToolApproval approval = pending()[0];
        std::vector<talix::test::ChildProcess> children;
        auto meet = talix::test::TempDir::create("approval-meet");
        ASSERT_TRUE(meet) << meet.error();
        for (const char* mode : {"approve", other}) {
            talix::test::SpawnOptions options;
            options.argv = {talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER), db_path(), mode, "account.3",
                            approval.approval_id};
            options.env = talix::test::environment_with({{"TALIX_TEST_MEET_DIR", meet->path().string()}});
            auto child = talix::test::ChildProcess::spawn(options);
            ASSERT_TRUE(child) << child.error();
            children.push_back(std::move(*child));
        }
        // Both have opened the store before either decides.
        const auto opened = [&] {
            std::size_t n = 0;
            for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(meet->path())) ++n;
            return n;
        };
        for (int i = 0; i < 12000 && opened() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(opened(), 2u);
        ASSERT_TRUE(meet->write_file("go", ""));
        int succeeded = 0;
        for (auto& child : children) {
            auto status = child.wait_exit(std::chrono::seconds(120));
            ASSERT_TRUE(status) << status.error();
            ASSERT_TRUE(WIFEXITED(*status)) << talix::test::describe_wait_status(*status);
            if (WEXITSTATUS(*status) == 0) ++succeeded;
        }
        const std::string status = store().tool_approval(approval.approval_id).value().status;
        EXPECT_TRUE(status == "approved" || status == "rejected") << status;
        if (succeeded == 2) {
            // A rejection that comes after the approval has claimed the
            // effect cannot undo it: it succeeds as a cancel, the effect is
            // recorded and the run ends cancelled right after it.
            EXPECT_STREQ(other, "reject");
            EXPECT_EQ(status, "approved");
            EXPECT_EQ(store().run(approval.run_id).value().status, "cancelled");
        } else {
            EXPECT_EQ(succeeded, 1);
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_receipts WHERE kind = 'approval' AND tool_call_id = '" +
                        approval.tool_call_id + "'"),
                  1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_receipts WHERE kind = 'tool' AND status = 'completed'"
                        " AND tool_call_id = '" + approval.tool_call_id + "'"),
                  status == "approved" ? 1 : 0);
    }
}

}  // namespace approvals_test
}  // namespace talix::ruvek::store
