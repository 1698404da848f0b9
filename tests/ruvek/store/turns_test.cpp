// Turn preparation, retries and outcomes on a real database file: the
// checks of a turn (first violation only, nothing written), a repeated
// request answered with its own run, the run snapshot and its receipts,
// retries, the history a run shows its provider and its frozen settings;
// a request sent by two processes at once; and the composer's draft, which
// goes with the message it became in the same commit.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/sha256.h"
#include "open_store_fixture.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"

namespace talix::ruvek::store {
namespace turns_test {

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

class RuvekTurnsTest : public testing_support::OpenRuvekStoreTest {};

TEST_F(RuvekTurnsTest, TurnInputIsCheckedBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        types::RuvekTurnInput input;
        std::string error;
        bool prefix = false;
    };
    const Case cases[] = {
        {"blank content before a missing request id", {" \n\t ", std::nullopt, std::nullopt, std::nullopt},
         "Ruvek turn content is required"},
        {"content over the limit", {repeat("é", 100001), std::nullopt, "r", std::nullopt},
         "Ruvek turn content exceeds 100000 characters"},
        {"no request id", {"hi", std::nullopt, std::nullopt, std::nullopt},
         "Ruvek request id is required for crash-safe execution"},
        {"blank request id", {"hi", std::nullopt, "   ", std::nullopt},
         "Ruvek request id is required for crash-safe execution"},
        {"request id over the limit", {"hi", std::nullopt, repeat("r", 301), std::nullopt},
         "Ruvek request id exceeds 300 characters"},
        {"unknown conversation", {"hi", "ruvek.conversation.none", "r", std::nullopt},
         "Unable to load Ruvek conversation: ", true},
    };
    const std::string before = footprint();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto prepared = store().prepare_turn(c.input);
        ASSERT_FALSE(prepared);
        if (c.prefix) {
            EXPECT_TRUE(prepared.error().starts_with(c.error)) << prepared.error();
        } else {
            EXPECT_EQ(prepared.error(), c.error);
        }
        EXPECT_EQ(footprint(), before);
    }
}

TEST_F(RuvekTurnsTest, AFirstTurnQueuesASnapshottedRunInItsRequestsConversation) {
    const std::string content = repeat("é", 100000);
    const std::string request = repeat("r", 300);
    auto prepared = store().prepare_turn({"  " + content + "\n", std::nullopt, " " + request + " ", false});
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(std::holds_alternative<types::QueuedRun>(*prepared));
    const types::RuvekRun run = std::get<types::QueuedRun>(*prepared).run;
    EXPECT_EQ(run.conversation_id, "ruvek.conversation.request." + talix::crypto::sha256_hex(request));
    EXPECT_EQ(run.status, "queued");
    EXPECT_EQ(run.attempt, 1);
    EXPECT_FALSE(run.provider);  // no provider configured
    EXPECT_EQ(run.provider_method, "");
    EXPECT_EQ(run.model, "openai/gpt-4.1-mini");
    EXPECT_EQ(run.privacy_policy, "authorized_content_only.v1");
    EXPECT_EQ(run.history_cutoff_message_id, run.requester_message_id);
    EXPECT_FALSE(run.allow_memory_read);
    EXPECT_FALSE(run.error_message);

    const auto user = store().message(run.requester_message_id).value();
    EXPECT_EQ(user.content, content);
    EXPECT_EQ(user.request_id, request);
    EXPECT_EQ(user.metadata, json::parse_strict(R"({"source":"ruvek.native"})").value());
    EXPECT_EQ(store().conversation_summary(run.conversation_id).value().title, "New Ruvek conversation");

    const auto receipts = store().receipts_for_run(run.run_id).value();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].summary, "Ruvek turn queued");
    EXPECT_EQ(receipts[0].proof,
              json::parse_strict(R"({"allowMemoryRead":false,"historyCutoffMessageId":")" + run.requester_message_id +
                                 R"(","model":"openai/gpt-4.1-mini","privacyPolicy":"authorized_content_only.v1",)"
                                 R"("provider":null,"providerMethod":"","requesterMessageId":")" +
                                 run.requester_message_id + R"(","retryOf":null})")
                  .value());
    // The run executes with the settings of its queueing.
    auto settings = store().settings().value();
    RuvekRuntimeSettingsUpdate update{.model = "anthropic/claude", .max_context_messages = 30,
                                      .iteration_limit = 200, .tool_batch_limit = 64, .tool_concurrency = 8,
                                      .tool_timeout_seconds = 120, .provider_timeout_seconds = 300,
                                      .run_timeout_seconds = 7200, .no_progress_repeat_limit = 3,
                                      .invalid_tool_retry_limit = 3, .malformed_args_retry_limit = 3,
                                      .context_recent_iterations = 24, .context_tool_output_chars = 16000,
                                      .mutating_approval_mode = "ask"};
    ASSERT_TRUE(store().update_settings(update));
    EXPECT_EQ(store().settings_for_run(run.run_id).value(), settings);
}

TEST_F(RuvekTurnsTest, ARepeatedRequestGetsItsOwnRunAndDifferentInputIsRefused) {
    const types::RuvekRun first = queued("req-1", "hello");
    const std::string before = footprint();
    auto again = store().prepare_turn({"  hello ", std::nullopt, "req-1", std::nullopt});
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(std::holds_alternative<types::QueuedRun>(*again));
    EXPECT_EQ(std::get<types::QueuedRun>(*again).run.run_id, first.run_id);

    const auto other = store().create_conversation(std::nullopt).value();
    struct Case {
        const char* name;
        types::RuvekTurnInput input;
    };
    const Case reused[] = {
        {"other content", {"hello!", std::nullopt, "req-1", std::nullopt}},
        {"a conversation where the first named none", {"hello", other.conversation_id, "req-1", std::nullopt}},
        {"other memory permission", {"hello", std::nullopt, "req-1", false}},
    };
    for (const Case& c : reused) {
        SCOPED_TRACE(c.name);
        auto refused = store().prepare_turn(c.input);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Ruvek request id was reused with different turn input");
    }
    ASSERT_TRUE(store().claim_run(first.run_id));
    const std::string claimed = footprint();
    auto existing = store().prepare_turn({"hello", std::nullopt, "req-1", true});
    ASSERT_TRUE(existing) << existing.error();
    ASSERT_TRUE(std::holds_alternative<types::ExistingOutcome>(*existing));
    const auto& outcome = std::get<types::ExistingOutcome>(*existing).outcome;
    EXPECT_EQ(outcome.run.run_id, first.run_id);
    EXPECT_EQ(outcome.run.status, "running");
    EXPECT_EQ(outcome.user_message.content, "hello");
    EXPECT_FALSE(outcome.assistant_message);
    EXPECT_EQ(outcome.receipts.size(), 2u);
    EXPECT_EQ(footprint(), claimed);

    // A message whose run was lost is reported, not queued again.
    ASSERT_TRUE(store().insert_message(other.conversation_id, std::nullopt, std::string("req-2"), "user", "x",
                                       "submitted", json::Value::object()));
    auto orphan = store().prepare_turn({"x", other.conversation_id, "req-2", std::nullopt});
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error(), "Ruvek request exists without its transactional run");
}

TEST_F(RuvekTurnsTest, ARunIsRetriedOnceFromItsSnapshot) {
    const types::RuvekRun first = running("req-1");
    for (const char* status : {"queued", "running", "cancelling", "completed"}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(db().execute("UPDATE ruvek_runs SET status = ?1 WHERE run_id = ?2", status, first.run_id));
        auto refused = store().prepare_retry(first.run_id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Only failed, interrupted, or approval-gated Ruvek runs may be retried");
    }
    ASSERT_TRUE(db().execute("UPDATE ruvek_runs SET status = 'failed', privacy_policy = 'legacy.unsnapshotted.v1'"
                             " WHERE run_id = ?1",
                             first.run_id));
    auto legacy = store().prepare_retry(first.run_id);
    ASSERT_FALSE(legacy);
    EXPECT_EQ(legacy.error(), "Legacy Ruvek run has no retry-safe execution snapshot");
    ASSERT_TRUE(db().execute("UPDATE ruvek_runs SET privacy_policy = 'authorized_content_only.v1' WHERE run_id = ?1",
                             first.run_id));

    // The chat's model was changed after the run failed (it failed on its
    // model, say): the retry goes with the choice the chat has now.
    // Regression: a retry sent the failed run's model again.
    ASSERT_TRUE(db().execute("UPDATE ruvek_runtime_settings SET model = 'model-picked-since' WHERE owner_account_ref = "
                             "'account.3'"));
    ASSERT_NE(first.model, "model-picked-since");
    auto now = store().provider_state();
    ASSERT_TRUE(now) << now.error();
    auto retry = store().prepare_retry(first.run_id, *now);
    ASSERT_TRUE(retry) << retry.error();
    const types::RuvekRun second = std::get<types::QueuedRun>(*retry).run;
    EXPECT_EQ(second.retry_of_run_id, first.run_id);
    EXPECT_EQ(second.model, "model-picked-since");
    EXPECT_EQ(second.attempt, 2);
    EXPECT_EQ(second.history_cutoff_message_id, first.history_cutoff_message_id);
    const auto receipts = store().receipts_for_run(second.run_id).value();
    ASSERT_EQ(receipts.size(), 2u);
    // Both are written in one millisecond, where receipts sort by their random
    // ids: they are found by summary.
    const auto queued = std::find_if(receipts.begin(), receipts.end(),
                                     [](const auto& r) { return r.summary == "Ruvek turn queued"; });
    const auto retried = std::find_if(receipts.begin(), receipts.end(),
                                      [](const auto& r) { return r.summary == "Ruvek turn retry queued"; });
    ASSERT_NE(queued, receipts.end());
    ASSERT_NE(retried, receipts.end());
    EXPECT_EQ(retried->proof["retryOf"], first.run_id);
    EXPECT_EQ(retried->proof["model"], "model-picked-since");

    auto same = store().prepare_retry(first.run_id);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(std::get<types::QueuedRun>(*same).run.run_id, second.run_id);
    // The request now answers with its newest attempt.
    const auto newest = store().outcome_for_request("req-1").value();
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->run.run_id, second.run_id);
}

TEST_F(RuvekTurnsTest, TheHistoryOfARunStopsAtItsCutoffButKeepsItsOwnAndItsSourcesMessages) {
    const types::RuvekRun first = running("req-1");
    const std::string conversation = first.conversation_id;
    const auto args = json::Value::object();
    // The first run completed one tool call, then failed.
    ASSERT_TRUE(store().insert_message(conversation, first.run_id, std::nullopt, "assistant", "", "completed",
                                       json::parse_strict(R"({"providerToolCalls":[{"id":"c1","name":"t","arguments":{}}]})")
                                           .value()));
    const auto call = store().create_tool_call_at_iteration(first.run_id, "c1", "t", args, 1).value();
    ASSERT_TRUE(store().complete_tool_call(call.tool_call_id, "completed", json::Value::object(), std::nullopt));
    ASSERT_TRUE(store().insert_message(conversation, first.run_id, std::nullopt, "tool", "{}", "completed",
                                       json::parse_strict(R"({"providerToolCallId":"c1"})").value()));
    ASSERT_TRUE(store().fail_run(first.run_id, "provider_error", "boom"));
    // A later user turn of the same conversation.
    ASSERT_TRUE(queued("req-2", "later", conversation).run_id.size());
    const types::RuvekRun retry = std::get<types::QueuedRun>(store().prepare_retry(first.run_id).value()).run;
    ASSERT_TRUE(store().insert_message(conversation, retry.run_id, std::nullopt, "assistant", "own", "completed",
                                       json::Value::object()));
    const auto history = store().messages_for_run_history(retry);
    ASSERT_TRUE(history) << history.error();
    std::vector<std::string> contents;
    for (const auto& m : *history) contents.push_back(m.role + ":" + m.content);
    EXPECT_EQ(contents, (std::vector<std::string>{"user:hello", "assistant:", "tool:{}", "assistant:own"}));

    // The outcome of a run that is not completed has no assistant message.
    const auto outcome = store().outcome(retry.run_id).value();
    EXPECT_FALSE(outcome.assistant_message);

    ASSERT_TRUE(db().execute("UPDATE ruvek_runs SET runtime_config_json = '{}' WHERE run_id = ?1", retry.run_id));
    EXPECT_EQ(store().settings_for_run(retry.run_id).value(), store().settings().value());
    ASSERT_TRUE(db().execute("UPDATE ruvek_runs SET runtime_config_json = json_remove(?1, '$.toolBatchLimit')"
                             " WHERE run_id = ?2",
                             text("SELECT runtime_config_json FROM ruvek_runs WHERE run_id = '" + first.run_id + "'"),
                             retry.run_id));
    auto broken = store().settings_for_run(retry.run_id);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Unable to decode Ruvek run settings: ")) << broken.error();
}

TEST_F(RuvekTurnsTest, TwoProcessesSendingOneRequestQueueOneRun) {
    std::vector<talix::test::ChildProcess> children;
    for (int i = 0; i < 2; ++i) {
        talix::test::SpawnOptions options;
        options.argv = {talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER), db_path(), "turn", "account.3",
                        "req-race"};
        auto child = talix::test::ChildProcess::spawn(options);
        ASSERT_TRUE(child) << child.error();
        children.push_back(std::move(*child));
    }
    for (auto& child : children) {
        auto status = child.wait_exit(std::chrono::seconds(120));
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(*status, 0) << talix::test::describe_wait_status(*status);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE request_id = 'req-race'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_runs"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_conversations"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_receipts WHERE status = 'queued'"), 1);
}

// The draft the composer holds when its message is sent, read back.
std::string draft_of(RuvekStore& store, const std::string& conversation_id) {
    auto kept = store.draft(conversation_id);
    if (!kept) return "(unread: " + kept.error() + ")";
    return *kept ? (*kept)->content : "(none)";
}

// The fault: the window dropped the draft with a call of its own after the
// send's reply, so a crash in between showed the sent words as unsent.
TEST_F(RuvekTurnsTest, ASendFromTheComposerDropsTheDraftItWasInTheSameCommit) {
    const std::string existing = store().create_conversation(std::string("Errands")).value().conversation_id;
    struct Case {
        const char* name;
        std::string draft;
        bool from_composer;
        bool dropped;
    };
    const Case cases[] = {
        {"the whole message", "  book the ferry \n", true, true},
        {"its beginning, the last keys not kept yet", "book the fe", true, true},
        {"typed on beyond the message", "book the ferry and the hotel", true, false},
        {"other words", "call the garage", true, false},
        {"a send not from the composer", "book the ferry", false, false},
    };
    int request = 0;
    for (const std::string& conversation : {std::string(), existing}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (conversation.empty() ? " (new conversation)" : " (open one)"));
            ASSERT_TRUE(store().keep_draft(conversation, c.draft));
            std::optional<std::string> into;
            if (!conversation.empty()) into = conversation;
            auto sent = store().prepare_turn({.content = "book the ferry", .conversation_id = into,
                                              .request_id = "req-draft-" + std::to_string(++request),
                                              .allow_memory_read = std::nullopt},
                                             {}, c.from_composer);
            ASSERT_TRUE(sent) << sent.error();
            EXPECT_EQ(draft_of(store(), conversation), c.dropped ? "(none)" : c.draft);
        }
    }
}

TEST_F(RuvekTurnsTest, AKillBeforeOrAfterTheSendsCommitLeavesTheMessageOrTheDraftNeverBoth) {
    const std::string existing = store().create_conversation(std::string("Errands")).value().conversation_id;
    const std::string helper = talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER);
    const struct {
        const char* failpoint;
        bool committed;
    } steps[] = {{"ruvek_store.turn_draft_dropped", false}, {"ruvek_store.turn_committed", true}};
    int sends = 0;
    for (const std::string& conversation : {std::string(), existing}) {
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(step.failpoint) + (conversation.empty() ? " (new conversation)" : " (open one)"));
            const std::string request = "req-composer-" + std::to_string(++sends);
            ASSERT_TRUE(store().keep_draft(conversation, "hello there"));
            auto stopped = talix::test::run_to_failpoint(
                {helper, db_path(), "composer-turn", "account.3",
                 request + " " + (conversation.empty() ? "-" : conversation)},
                step.failpoint, failpoint::Action::exit);
            ASSERT_TRUE(stopped) << stopped.error();
            auto reopened = open_store();
            ASSERT_TRUE(reopened) << reopened.error();
            EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE request_id = '" + request + "'"),
                      step.committed ? 1 : 0);
            EXPECT_EQ(draft_of(*reopened, conversation), step.committed ? "(none)" : "hello there");
        }
    }
}

}  // namespace turns_test
}  // namespace talix::ruvek::store
