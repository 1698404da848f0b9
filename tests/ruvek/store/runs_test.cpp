// The run lifecycle on a real database file: the claim, the transition
// table, a transition whose run another connection moved meanwhile,
// cancellation, failure and completion with their receipts, the counters
// and usage, the run record's flags and sealed message, and a run claimed by
// two processes at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "open_store_fixture.h"
#include "ruvek/store/live_runs.h"
#include "support/build_tree.h"
#include "support/child_process.h"

namespace talix::ruvek::store {
namespace runs_test {

// A key store that runs one step of "another connection" at its next key
// read once armed: a store operation reads its row (opening its sealed
// column) and then writes, and the step falls between the two.
class ArmedKeyStore final : public ondova::crypto::ContinuityKeyStore {
public:
    explicit ArmedKeyStore(ondova::crypto::ContinuityKeyStore& inner) : m_inner(inner) {}
    void arm(std::function<void()> step) { m_step = std::move(step); }
    Result<std::optional<SecretBuffer>> load(std::string_view account) override {
        if (m_step) std::exchange(m_step, nullptr)();
        return m_inner.load(account);
    }
    Result<void> store(std::string_view account, const SecretBuffer& key) override { return m_inner.store(account, key); }
    Result<void> remove(std::string_view account) override { return m_inner.remove(account); }

private:
    ondova::crypto::ContinuityKeyStore& m_inner;
    std::function<void()> m_step;
};

types::ProviderChatResponse reply_with(const char* usage) {
    return {.provider = "openai", .model = "gpt-test", .content = std::string("done"), .tool_calls = {},
            .response_id = std::string("resp-9"), .reported_model = std::nullopt,
            .usage = json::parse_strict(usage).value()};
}

class RuvekRunsTest : public testing_support::OpenRuvekStoreTest {};

TEST_F(RuvekRunsTest, ARunIsClaimedOnceAndKeepsItsFirstStart) {
    const types::RuvekRun run = queued();
    auto claimed = store().claim_run(run.run_id);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(claimed->status, "running");
    ASSERT_TRUE(claimed->started_at);
    auto second = store().claim_run(run.run_id);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Ruvek run is not available for provider dispatch");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_receipts WHERE kind = 'provider' AND status = 'running'"), 1);
    auto unknown = store().claim_run("ruvek.run.none");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Ruvek run is not available for provider dispatch");
    const auto receipt = store().receipts_for_run(run.run_id).value().back();
    EXPECT_EQ(receipt.summary, "Ruvek provider turn started");
    EXPECT_EQ(receipt.proof["allowMemoryRead"], true);
    EXPECT_EQ(receipt.proof["provider"], nullptr);

    // Requeued (as an approval does) and claimed again: the first start stays.
    ASSERT_TRUE(db().execute("UPDATE ruvek_runs SET status = 'queued', started_at = '2000-01-01T00:00:00.000Z'"
                             " WHERE run_id = ?1",
                             run.run_id));
    EXPECT_EQ(store().claim_run(run.run_id).value().started_at, "2000-01-01T00:00:00.000Z");
}

TEST_F(RuvekRunsTest, TransitionsFollowTheTable) {
    const std::vector<std::string> statuses = {"queued", "running", "cancelling", "cancelled",
                                               "requires_action", "completed", "failed"};
    const std::set<std::pair<std::string, std::string>> allowed = {
        {"queued", "queued"}, {"queued", "running"}, {"queued", "failed"}, {"queued", "cancelled"},
        {"running", "running"}, {"running", "cancelling"}, {"running", "requires_action"},
        {"running", "completed"}, {"running", "failed"}, {"running", "cancelled"},
        {"cancelling", "failed"}, {"cancelling", "cancelled"}, {"requires_action", "requires_action"},
        {"completed", "completed"}, {"failed", "failed"}, {"cancelled", "cancelled"}};
    const types::RuvekRun run = queued();
    for (const std::string& from : statuses) {
        for (const std::string& to : statuses) {
            SCOPED_TRACE(from + " -> " + to);
            ASSERT_TRUE(db().execute("UPDATE ruvek_runs SET status = ?1, finished_at = NULL,"
                                     " provider_response_id = 'kept', error_code = 'old' WHERE run_id = ?2",
                                     from, run.run_id));
            auto moved = store().transition_run(run.run_id, to, std::nullopt, std::nullopt, std::nullopt);
            if (!allowed.contains({from, to})) {
                ASSERT_FALSE(moved);
                EXPECT_EQ(moved.error(), "Ruvek run transition from " + from + " to " + to + " is invalid");
                EXPECT_EQ(text("SELECT status FROM ruvek_runs WHERE run_id = '" + run.run_id + "'"), from);
                continue;
            }
            ASSERT_TRUE(moved) << moved.error();
            EXPECT_EQ(moved->status, to);
            EXPECT_EQ(moved->provider_response_id, "kept");
            EXPECT_FALSE(moved->error_code);
            EXPECT_FALSE(moved->error_message);
            const bool finishes = to == "failed" || to == "cancelled" || to == "completed" || to == "requires_action";
            EXPECT_EQ(moved->finished_at.has_value(), finishes);
        }
    }
    for (const char* word : {"done", "RUNNING", ""}) {
        SCOPED_TRACE(word);
        auto refused = store().transition_run("ruvek.run.none", word, std::nullopt, std::nullopt, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Ruvek run status is invalid");
    }
    ASSERT_TRUE(db().execute("UPDATE ruvek_runs SET status = 'running' WHERE run_id = ?1", run.run_id));
    auto with_error = store().transition_run(run.run_id, "cancelled", std::string("resp-1"), std::string("code"),
                                             std::string("gone"));
    ASSERT_TRUE(with_error) << with_error.error();
    EXPECT_EQ(with_error->error_message, "gone");
    EXPECT_EQ(with_error->provider_response_id, "resp-1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_runs WHERE error_message IS NOT NULL"), 0);
}

TEST_F(RuvekRunsTest, ATransitionNeverOverwritesWhatAnotherConnectionWroteMeanwhile) {
    const types::RuvekRun run = running();
    const LiveRun live("account.3", run.run_id);
    ArmedKeyStore armed(m_keys);
    auto cipher = std::make_shared<const cipher::TalixRuvekFieldCipher>(db_path(), armed);
    auto engine = RuvekStore::open_for_authority(db_path(), cipher,
                                                 {.owner_account_ref = "account.3", .account_id = 3,
                                                  .authority_revision = 1});
    ASSERT_TRUE(engine) << engine.error();
    // The run completes on another connection after the engine read it as
    // running and before it writes its failure.
    armed.arm([&] {
        ASSERT_TRUE(store().transition_run(run.run_id, "completed", std::nullopt, std::nullopt, std::nullopt));
    });
    auto failed = engine->transition_run(run.run_id, "failed", std::nullopt, std::string("provider_timeout"),
                                         std::string("late"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Ruvek run changed status while its transition was recorded");
    const auto kept = store().run(run.run_id).value();
    EXPECT_EQ(kept.status, "completed");
    EXPECT_FALSE(kept.error_code);
    EXPECT_FALSE(kept.error_message);
}

TEST_F(RuvekRunsTest, CancellationDependsOnWhereTheRunIs) {
    struct Case {
        const char* status;
        std::string after;
        bool writes;
    };
    const Case cases[] = {
        {"queued", "cancelled", true},           {"running", "cancelling", true},
        {"cancelling", "cancelling", true},      {"requires_action", "requires_action", false},
        {"completed", "completed", false},       {"failed", "failed", false},
        {"cancelled", "cancelled", false},
    };
    int request = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const types::RuvekRun run = queued("req-" + std::to_string(++request));
        ASSERT_TRUE(db().execute("UPDATE ruvek_runs SET status = ?1 WHERE run_id = ?2", std::string(c.status),
                                 run.run_id));
        const auto receipts = store().receipts_for_run(run.run_id).value().size();
        auto cancelled = store().cancel_run(run.run_id);
        ASSERT_TRUE(cancelled) << cancelled.error();
        EXPECT_EQ(cancelled->status, c.after);
        EXPECT_EQ(cancelled->cancellation_requested, c.writes);
        EXPECT_EQ(store().receipts_for_run(run.run_id).value().size(), receipts + (c.writes ? 1 : 0));
        EXPECT_EQ(cancelled->finished_at.has_value(), c.after == "cancelled" && c.writes);
        EXPECT_EQ(cancelled->exit_reason.has_value(), c.after == "cancelled" && c.writes);
        EXPECT_EQ(store().cancellation_requested(run.run_id).value(), c.writes);
    }
    auto claim = store().claim_run(store().recent_runs().value().back().run_id);
    ASSERT_FALSE(claim);
    // Active runs of the account: queued, running and cancelling ones only.
    const types::RuvekRun active = queued("req-active");
    const auto all = store().cancel_active_runs();
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->size(), 3u);  // the two cancelling runs again, and the new one
    EXPECT_EQ(std::count_if(all->begin(), all->end(),
                            [&](const types::RuvekRun& r) { return r.run_id == active.run_id && r.status == "cancelled"; }),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_runs WHERE status = 'requires_action'"), 1);
    auto missing = store().cancellation_requested("ruvek.run.none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Unable to read Ruvek cancellation state: ")) << missing.error();
}

TEST_F(RuvekRunsTest, FailureAndCompletionWriteEverythingOrNothing) {
    const types::RuvekRun done = running("req-1");
    // An earlier iteration's answer of the same run: not the final message.
    ASSERT_TRUE(store().insert_message(done.conversation_id, done.run_id, std::nullopt, "assistant", "Looking first.",
                                       "completed", json::Value::object()));
    auto completed = store().complete_assistant_run(done.run_id, reply_with(R"({"total_tokens":3})"), "All set.");
    ASSERT_TRUE(completed) << completed.error();
    // What the completion hands back is the outcome a later read assembles.
    auto reread = store().outcome(done.run_id);
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(types::to_json(*completed).value().dump(), types::to_json(*reread).value().dump());
    EXPECT_EQ(completed->run.status, "completed");
    EXPECT_EQ(completed->run.exit_reason, "completed");
    EXPECT_EQ(completed->run.provider_response_id, "resp-9");
    ASSERT_TRUE(completed->assistant_message);
    EXPECT_EQ(completed->assistant_message->content, "All set.");
    ASSERT_EQ(completed->receipts.size(), 4u);
    // Receipts of one millisecond sort by their random ids: find them by status.
    const auto with_status = [&](std::string_view status) {
        return std::find_if(completed->receipts.begin(), completed->receipts.end(),
                            [&](const auto& r) { return r.status == status; });
    };
    const auto response = with_status("provider_response_received");
    ASSERT_NE(response, completed->receipts.end());
    EXPECT_EQ(response->proof["toolCallCount"], 0);
    const auto answer = std::find_if(completed->receipts.begin(), completed->receipts.end(), [](const auto& r) {
        return r.proof.is_object() && r.proof.contains("assistantMessageId");
    });
    ASSERT_NE(answer, completed->receipts.end());
    EXPECT_EQ(answer->proof["assistantMessageId"], completed->assistant_message->message_id);

    const std::string before = footprint();
    auto refail = store().fail_run(done.run_id, "late", "x");
    ASSERT_FALSE(refail);
    EXPECT_EQ(refail.error(), "Ruvek run transition from completed to failed is invalid");
    EXPECT_EQ(footprint(), before);

    const types::RuvekRun stopping = running("req-2");
    ASSERT_TRUE(store().cancel_run(stopping.run_id));
    auto late = store().complete_assistant_run(stopping.run_id, reply_with("{}"), "too late");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "Ruvek run transition from cancelling to completed is invalid");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE run_id = '" + stopping.run_id + "'"), 0);

    auto failed = store().fail_run(stopping.run_id, "provider_error", "Bearer sk-abcdefghijklmnopqrstuvwxyz123456");
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(failed->run.status, "failed");
    EXPECT_EQ(failed->run.exit_reason, "provider_error(provider_error)");
    ASSERT_TRUE(failed->run.error_message);
    EXPECT_EQ(failed->run.error_message->find("sk-abcdefghij"), std::string::npos);
    EXPECT_EQ(failed->receipts.back().summary, "Ruvek turn failed");
    EXPECT_EQ(failed->receipts.back().proof["error"], *failed->run.error_message);
}

TEST_F(RuvekRunsTest, UsageAndGuardCountersAddUp) {
    const types::RuvekRun run = running();
    struct Case {
        const char* usage;
        std::int64_t input, output, total;
    };
    const Case cases[] = {
        {R"({"prompt_tokens":10,"completion_tokens":5})", 10, 5, 15},
        {R"({"input_tokens":7,"output_tokens":3,"total_tokens":4})", 7, 3, 10},
        {R"({"promptTokenCount":-5})", 0, 0, 0},
        {R"({"prompt_tokens":2.5,"input_tokens":6})", 6, 0, 6},
        {R"({"prompt_tokens":18446744073709551615,"input_tokens":"9","promptTokenCount":4})", 4, 0, 4},
        {"{}", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usage);
        const types::RuvekRun before = store().run(run.run_id).value();
        ASSERT_TRUE(store().record_finalization_usage(run.run_id, reply_with(c.usage)));
        const types::RuvekRun after = store().run(run.run_id).value();
        EXPECT_EQ(after.provider_call_count - before.provider_call_count, 1);
        EXPECT_EQ(after.input_tokens - before.input_tokens, c.input);
        EXPECT_EQ(after.output_tokens - before.output_tokens, c.output);
        EXPECT_EQ(after.total_tokens - before.total_tokens, c.total);
    }
    // Usage of a run that does not exist is a failure, not a silent loss.
    auto unknown = store().record_finalization_usage("ruvek.run.none", reply_with("{}"));
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().starts_with("Unable to record Ruvek finalization usage: ")) << unknown.error();

    for (const char* name : {"no_progress", "malformed_args", "invalid_tool", "invalid_tool"}) {
        ASSERT_TRUE(store().increment_guard_counter(run.run_id, name));
    }
    const auto counted = store().run(run.run_id).value();
    EXPECT_EQ(counted.no_progress_count, 1);
    EXPECT_EQ(counted.malformed_args_count, 1);
    EXPECT_EQ(counted.invalid_tool_count, 2);
    for (const char* name : {"no_progress_count", "iteration", ""}) {
        SCOPED_TRACE(name);
        auto refused = store().increment_guard_counter(run.run_id, name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Unknown Ruvek guard counter");
    }
    auto exit_unknown = store().set_run_exit_reason("ruvek.run.none", "x");
    ASSERT_FALSE(exit_unknown);
    EXPECT_TRUE(exit_unknown.error().starts_with("Unable to load Ruvek run: ")) << exit_unknown.error();
}

TEST_F(RuvekRunsTest, RunRecordsReadTheirFlagsStrictlyAndNeedTheirSealedMessage) {
    const types::RuvekRun run = queued();
    ASSERT_TRUE(db().execute("UPDATE ruvek_runs SET cancellation_requested = 2, allow_memory_read = 2 WHERE run_id = ?1",
                             run.run_id));
    const auto flagged = store().run(run.run_id).value();
    EXPECT_FALSE(flagged.cancellation_requested);
    EXPECT_FALSE(flagged.allow_memory_read);
    ASSERT_TRUE(db().execute("UPDATE ruvek_runs SET error_message_ciphertext = NULL WHERE run_id = ?1", run.run_id));
    auto unsealed = store().run(run.run_id);
    ASSERT_FALSE(unsealed);
    EXPECT_EQ(unsealed.error(), "Unable to load Ruvek run: Ruvek sensitive field has no sealed representation");
    // A run of another account is not there for this store.
    ASSERT_TRUE(db().exec("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(db().execute("UPDATE ruvek_runs SET owner_account_ref = 'account.4' WHERE run_id = ?1", run.run_id));
    ASSERT_TRUE(db().exec("PRAGMA foreign_keys = ON"));
    auto elsewhere = store().run(run.run_id);
    ASSERT_FALSE(elsewhere);
    EXPECT_TRUE(elsewhere.error().starts_with("Unable to load Ruvek run: ")) << elsewhere.error();
}

TEST_F(RuvekRunsTest, RecentRunsAreTheFortyNewest) {
    for (int i = 0; i < 41; ++i) queued("req-" + std::to_string(i));
    ASSERT_TRUE(db().exec("UPDATE ruvek_runs SET created_at = '2030-01-01T00:00:00.000Z'"));
    const auto recent = store().recent_runs();
    ASSERT_TRUE(recent) << recent.error();
    ASSERT_EQ(recent->size(), 40u);
    // All in one millisecond: the greater run id first.
    EXPECT_EQ(recent->front().run_id, text("SELECT MAX(run_id) FROM ruvek_runs"));
    EXPECT_GT(recent->at(0).run_id, recent->at(1).run_id);
}

TEST_F(RuvekRunsTest, TwoProcessesClaimingOneRunLeaveOneClaim) {
    const types::RuvekRun run = queued();
    std::vector<talix::test::ChildProcess> children;
    for (int i = 0; i < 2; ++i) {
        talix::test::SpawnOptions options;
        options.argv = {talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER), db_path(), "claim", "account.3",
                        run.run_id};
        auto child = talix::test::ChildProcess::spawn(options);
        ASSERT_TRUE(child) << child.error();
        children.push_back(std::move(*child));
    }
    int succeeded = 0;
    for (auto& child : children) {
        auto status = child.wait_exit(std::chrono::seconds(120));
        ASSERT_TRUE(status) << status.error();
        ASSERT_TRUE(WIFEXITED(*status)) << talix::test::describe_wait_status(*status);
        if (WEXITSTATUS(*status) == 0) ++succeeded;
    }
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(text("SELECT status FROM ruvek_runs"), "running");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_receipts WHERE kind = 'provider' AND status = 'running'"), 1);
}

}  // namespace runs_test
}  // namespace talix::ruvek::store
