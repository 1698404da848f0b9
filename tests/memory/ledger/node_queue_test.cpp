// The tier-2 extraction queue over a real ledger: enqueue, lease, throttle,
// finish with back-off, and leases that outlive their process.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fixture.h"
#include "memory/node/text_safety.h"
#include "support/build_tree.h"
#include "support/credential_sample_file.h"
#include "support/credential_samples.h"
#include "support/failpoint_run.h"

namespace talix::memory::ledger {
namespace node_queue_test {

using testing_support::LedgerFileTest;

class NodeQueueTest : public LedgerFileTest {
protected:
    static node::Tier2Message message(std::string activity, std::string content = "I like green tea",
                                      std::string conversation = "conv-1") {
        // The lease names a message by its source message id.
        std::string source = activity;
        return node::Tier2Message{.activity_id = std::move(activity),
                                  .role = "user",
                                  .project_id = "",
                                  .agent_id = "ruvek",
                                  .conversation_id = std::move(conversation),
                                  .content = std::move(content),
                                  .occurred_at = std::nullopt,
                                  .source_message_id = std::move(source)};
    }

    static std::string at(int seconds) {
        return node::format_utc_millis(node::parse_rfc3339("2026-03-01T09:00:00Z").value() +
                                       std::chrono::seconds(seconds));
    }
};

TEST_F(NodeQueueTest, EnqueueIsIdempotentAndStoresOnlyTheSafeSummary) {
    auto store = open_store();
    auto first = message("act-1", "my password is hunter2 and I like tea");
    first.occurred_at = "2026-03-01T10:00:00+02:00";
    const auto id = store.enqueue_tier2_message(first, at(0)).value();
    EXPECT_EQ(id.size(), 40u);
    EXPECT_TRUE(id.starts_with("async-cognition-"));
    auto moved = first;
    moved.conversation_id = "conv-2";
    moved.project_id = "proj";
    EXPECT_EQ(store.enqueue_tier2_message(moved, at(5)).value(), id);
    auto other_time = message("act-2");
    other_time.occurred_at = "yesterday";
    ASSERT_TRUE(store.enqueue_tier2_message(other_time, "not a time"));

    auto db = raw(path());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_cognition_tasks"), 2);
    EXPECT_EQ(text(db, "SELECT content_summary || '|' || source_occurred_at || '|' || enqueued_at || '|' || status"
                       " FROM memory_node_cognition_tasks WHERE task_id = '" + id + "'"),
              "my password is [REDACTED] and I like tea|2026-03-01T10:00:00+02:00|2026-03-01T09:00:00.000Z|PENDING");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_cognition_tasks WHERE source_occurred_at IS NULL"), 1);
}

// Regression: a chat message's cognition task kept the bare AWS secret, the
// Azure key and the OpenSSH key body in its content summary.
TEST_F(NodeQueueTest, ContentSummaryKeepsNoTypedCredential) {
    auto store = open_store();
    const auto samples = talix::test::typed_credentials();
    std::string content = "Please keep these:";
    for (const auto& sample : samples) content += "\n" + sample.text;
    ASSERT_TRUE(store.enqueue_tier2_message(message("act-secrets", content), at(0)));
    auto db = raw(path());
    const std::string summary = text(db, "SELECT content_summary FROM memory_node_cognition_tasks").value_or("");
    EXPECT_TRUE(summary.starts_with("Please keep these: use [REDACTED] for the upload")) << summary;
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.label);
        EXPECT_EQ(summary.find(sample.secret_line()), std::string::npos) << summary;
    }
}

// Regression: the summaries an earlier build stored had gone through its
// credential table only, so the formats that table did not know stayed in
// clear for as long as the task was kept. The first opening under a newer
// table screens them again, once, and keeps the rest of each text.
TEST_F(NodeQueueTest, SummariesScreenedByAnEarlierTableAreScreenedAgainOnOpening) {
    std::vector<talix::test::SampleRow> rows;
    for (auto& row : talix::test::credential_sample_rows())
        if (row.secret && row.text.find('\n') == std::string::npos) rows.push_back(std::move(row));
    {
        auto store = open_store();
        for (std::size_t i = 0; i < rows.size(); ++i)
            ASSERT_TRUE(store.enqueue_tier2_message(message("act-" + std::to_string(i), "note"), at(0)));
    }
    {
        // As an earlier build left them: its summaries, its reply and error
        // texts, and no mark of this table.
        auto db = raw(path());
        for (std::size_t i = 0; i < rows.size(); ++i)
            ASSERT_TRUE(db.execute("UPDATE memory_node_cognition_tasks SET content_summary = ?2, last_error = ?3,"
                                   " provider_response_json = ?3 WHERE source_message_id = ?1",
                                   "act-" + std::to_string(i), "keep it: " + rows[i].text,
                                   "failed with " + rows[i].text));
        ASSERT_TRUE(db.exec("DELETE FROM memory_node_runtime_state WHERE state_key LIKE 'talix.redaction.%'"));
    }
    auto store = open_store();
    auto db = raw(path());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].label + ": " + rows[i].text);
        const std::string where = " FROM memory_node_cognition_tasks WHERE source_message_id = 'act-" +
                                  std::to_string(i) + "'";
        const std::string summary = text(db, "SELECT content_summary" + where).value_or("");
        const std::string error = text(db, "SELECT last_error" + where).value_or("");
        const std::string reply = text(db, "SELECT provider_response_json" + where).value_or("");
        EXPECT_TRUE(summary.starts_with("keep it: ")) << summary;
        EXPECT_NE(summary.find("[REDACTED"), std::string::npos) << summary;
        for (const auto& secret : rows[i].secrets) {
            EXPECT_EQ(summary.find(secret), std::string::npos) << summary;
            EXPECT_EQ(error.find(secret), std::string::npos) << error;
            EXPECT_EQ(reply.find(secret), std::string::npos) << reply;
        }
    }
    // Once per table: later openings read nothing again (a text written
    // past the mark is taken as this build's own).
    ASSERT_TRUE(db.execute("UPDATE memory_node_cognition_tasks SET content_summary = ?1", rows[0].text));
    auto reopened = open_store();
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_cognition_tasks WHERE content_summary = '" + rows[0].text +
                            "'"),
              std::int64_t(rows.size()));
}

TEST_F(NodeQueueTest, LeaseTakesEightOldestAndThrottlesFor30Seconds) {
    auto store = open_store();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(store.enqueue_tier2_message(message("act-" + std::to_string(i), "fact " + std::to_string(i)),
                                                at(i)));
    }
    ASSERT_TRUE(store.enqueue_tier2_message(message("act-future", "later"), at(1000)));
    auto first = store.lease_tier2_batch(at(100)).value();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->task_ids.size(), 8u);
    EXPECT_EQ(first->request.messages[0].activity_id, "act-0");
    EXPECT_EQ(first->request.max_candidates, 8u);
    EXPECT_EQ(first->request.categories, node::default_analyzer_categories());
    EXPECT_NE(first->prompt.find("- activityId: act-7"), std::string::npos);

    EXPECT_FALSE(store.lease_tier2_batch(at(110)).value());
    EXPECT_FALSE(store.lease_tier2_batch(at(50)).value());  // earlier than the last lease: throttled too
    auto second = store.lease_tier2_batch(at(130)).value();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->task_ids.size(), 2u);
    // Nothing due: no batch, and the throttle keeps the last batch's time.
    EXPECT_FALSE(store.lease_tier2_batch(at(170)).value());
    auto db = raw(path());
    EXPECT_EQ(text(db, "SELECT updated_at || value_json FROM memory_node_runtime_state"
                       " WHERE state_key = 'talix.async_cognition.provider_throttle'"),
              at(130) + "{}");
}

TEST_F(NodeQueueTest, FinishReviewsOrBacksOff) {
    auto store = open_store();
    ASSERT_TRUE(store.enqueue_tier2_message(message("act-1"), at(0)));
    auto db = raw(path());
    struct Step {
        int attempts_before;
        int delay;
    };
    // Retries: 60 s doubling per lease, capped at 1800 s.
    const std::vector<Step> steps{{1, 60}, {2, 120}, {3, 240}, {4, 480}, {5, 960}, {6, 1800}, {7, 1800}};
    int clock = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.attempts_before);
        clock += 3600;
        auto batch = store.lease_tier2_batch(at(clock)).value();
        ASSERT_TRUE(batch);
        auto none = store.finish_tier2_batch(*batch, std::nullopt, "local", "m", std::string(300, 'e'), true, at(clock));
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
        EXPECT_EQ(text(db, "SELECT next_attempt_at FROM memory_node_cognition_tasks"), at(clock + step.delay));
        EXPECT_EQ(count(db, "SELECT attempt_count FROM memory_node_cognition_tasks"), step.attempts_before);
    }
    EXPECT_EQ(count(db, "SELECT length(last_error) FROM memory_node_cognition_tasks"), 240);

    clock += 3600;
    auto batch = store.lease_tier2_batch(at(clock)).value();
    ASSERT_TRUE(batch);
    auto candidates = store.finish_tier2_batch(
        *batch, std::string("```json\n{\"candidates\":[{\"key\":\"tea\",\"value\":\"Likes green tea.\"}]}\n```"),
        "local", "model-1", std::nullopt, false, at(clock));
    ASSERT_TRUE(candidates);
    ASSERT_EQ(candidates->size(), 1u);
    EXPECT_EQ((*candidates)[0].source_activity_id, "act-1");
    EXPECT_EQ(text(db, "SELECT status || '|' || reviewed_at || '|' || last_error || '|' || model_id"
                       " FROM memory_node_cognition_tasks"),
              "REVIEWED|" + at(clock) + "||model-1");
    // A reviewed task is never queued or leased again.
    ASSERT_TRUE(store.enqueue_tier2_message(message("act-1"), at(clock + 1)));
    EXPECT_FALSE(store.lease_tier2_batch(at(clock + 10000)).value());

    ASSERT_TRUE(store.enqueue_tier2_message(message("act-2", "other"), at(clock)));
    auto dismissed = store.lease_tier2_batch(at(clock + 20000)).value();
    ASSERT_TRUE(dismissed);
    ASSERT_TRUE(store.finish_tier2_batch(*dismissed, std::nullopt, "local", "m", std::string("boom"), false,
                                         at(clock + 20000)));
    EXPECT_FALSE(store.lease_tier2_batch(at(clock + 90000)).value());
}

TEST_F(NodeQueueTest, AProcessKilledBetweenLeaseAndFinishLosesNoTask) {
    // Regression: a lease nobody finished used to strand its tasks in
    // IN_PROGRESS for good.
    {
        auto store = open_store();
        ASSERT_TRUE(store.enqueue_tier2_message(message("act-1"), at(0)));
        ASSERT_TRUE(store.enqueue_tier2_message(message("act-2", "other"), at(0)));
    }
    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_MEMORY_LEDGER_CRASH_HELPER), "lease-tier2", path(), at(100)},
        "node.tier2.leased", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    auto store = open_store();
    auto db = raw(path());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_cognition_tasks WHERE status = 'IN_PROGRESS'"), 2);
    // Within the lease time-out the tasks stay with their lease.
    EXPECT_FALSE(store.lease_tier2_batch(at(100 + 300)).value());
    auto later = store.lease_tier2_batch(at(100 + 600)).value();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->task_ids.size(), 2u);
    ASSERT_TRUE(store.finish_tier2_batch(*later, std::string("{}"), "local", "m", std::nullopt, false, at(700)));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_cognition_tasks WHERE status = 'REVIEWED'"), 2);
    EXPECT_EQ(count(db, "SELECT MAX(attempt_count) FROM memory_node_cognition_tasks"), 2);
}

TEST_F(NodeQueueTest, CaptureCardAndLeaseFromSeveralThreadsUnderOneLock) {
    auto store = open_store();
    std::mutex memory_lock;  // the memory command state's lock, as its callers hold it
    std::vector<std::jthread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                std::lock_guard guard(memory_lock);
                const std::string n = std::to_string(t) + "-" + std::to_string(i);
                node::NodeCaptureInput input{.account_principal_id = "account.42",
                                             .origin_device_id = "device.desk",
                                             .runtime_id = "runtime.desk",
                                             .agent_id = "ruvek",
                                             .conversation_id = "conv-" + n,
                                             .source_kind = "ruvek.runtime.user_message",
                                             .text = "my goal is to finish task " + n,
                                             .labels = {},
                                             .created_at = at(i),
                                             .message_id = "msg-" + n,
                                             .project_id = std::nullopt};
                if (!store.capture_node_memory(input, nullptr)) ++failures;
                node::ContextCardRequest request;
                request.agent_id = "ruvek";
                request.conversation_id = "conv-" + n;
                request.query = "what is my goal for task " + n;
                request.occurred_at = at(i);
                if (!store.build_context_card(request)) ++failures;
                if (!store.enqueue_tier2_message(message("act-" + n, "text " + n), at(i))) ++failures;
                if (!store.lease_tier2_batch(at(i * 40))) ++failures;
            }
        });
    }
    threads.clear();
    EXPECT_EQ(failures.load(), 0);
    auto db = raw(path());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_records WHERE memory_id LIKE 'profile_fact:goal_%'"), 40);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_cognition_tasks"), 40);
}

}  // namespace node_queue_test
}  // namespace talix::memory::ledger
