// The queue, work-order, job and conversation commands of one thread through
// the real dispatcher: edits of pending turns and their work orders, the
// refusals that change nothing, and events and transcript pages.
#include "command_fixture.h"
#include "velmarr/state/commands/queue.h"

namespace talix::velmarr::test {
namespace queue_commands_test {

const std::string TURN_A = "0b7c1b9e-2f4e-4c6a-9d3e-5a1f2b3c4d5e";
const std::string TURN_B = "wake-1c8d2a0f-3e5f-4d7b-8e4f-6b2a3c4d5e6f";
const std::string TURN_C = "2d9e3b1a-4f60-4e8c-9f5a-7c3b4d5e6f70";

class QueueCommands : public VelmarrCommands {
protected:
    void SetUp() override {
        VelmarrCommands::SetUp();
        if (HasFatalFailure()) return;
        activate(7);
        m_id = create_local("p");
        seed([&](VelmarrStore& store) {
            auto& record = store.sessions.at(m_id);
            record.pending_turns = {
                QueuedTurn{.request_id = TURN_A, .text = "first", .queued_at = 1},
                QueuedTurn{.request_id = TURN_B,
                           .text = "second",
                           .attachments = {VelmarrAttachment{.id = "a1", .name = "x.png", .path = "/x.png", .kind = "file"}},
                           .queued_at = 2},
                QueuedTurn{.request_id = TURN_C,
                           .text = "third",
                           .queued_at = 3,
                           .work_order_id = TURN_C,
                           .work_order_mode = "delegate",
                           .execution_instruction = "old"},
            };
            record.inflight_queued_batch = {QueuedTurn{.request_id = "in-flight", .text = "running now"}};
            record.work_orders = {VelmarrWorkOrder{.id = TURN_C, .session_id = m_id, .mode = "delegate",
                                                   .status = "queued", .instruction = "third",
                                                   .model_id = "claude-fable-5", .created_at = 3, .updated_at = 3},
                                  VelmarrWorkOrder{.id = "wo-old", .session_id = m_id, .mode = "vantra",
                                                   .status = "completed", .instruction = "before",
                                                   .model_id = "claude-fable-5", .created_at = 1, .updated_at = 1}};
            record.session.queued_count = 3;
            record.session.work_order_count = 1;
        });
    }
    std::string args(const std::string& request_id, const std::string& extra = "") {
        return R"({"sessionId":")" + m_id + R"(","requestId":)" + json::Value(request_id).dump() + extra +
               (extra.ends_with('}') ? "" : "}");
    }
    SessionRecord record() const { return on_disk().sessions.at(m_id); }

    std::string m_id;
};

TEST_F(QueueCommands, ListingShowsOnlyPendingTurnsOldestFirst) {
    const auto listed = ok_json("velmarr_list_queued_turns", R"({"sessionId":")" + m_id + R"("})");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].dump(),
              R"({"attachments":[],"queuedAt":1,"requestId":")" + TURN_A + R"(","text":"first"})");
    EXPECT_EQ(listed[2]["workOrderMode"], "delegate");
    EXPECT_FALSE(listed[2].contains("executionInstruction"));
}

TEST_F(QueueCommands, UpdateRewritesTheTextTheLineAndTheWorkOrder) {
    const auto view = ok_json("velmarr_update_queued_turn", args("  " + TURN_B + " ", R"(,"text":"  \n "})"));
    EXPECT_EQ(view["text"], "Review the attached item(s).") << "blank text on a turn with an attachment";
    EXPECT_EQ(record().session.last_line, "Queued: Review the attached item(s).");

    const std::string long_line = std::string(99, 'x') + "éé\r\nsecond line";
    ok_json("velmarr_update_queued_turn", args(TURN_A, R"(,"text":)" + json::Value(long_line).dump()));
    EXPECT_EQ(record().session.last_line, "Queued: " + std::string(99, 'x') + "é");

    ok_json("velmarr_update_queued_turn", args(TURN_C, R"(,"text":"new order text"})"));
    const auto stored = record();
    EXPECT_EQ(stored.work_orders[0].instruction, "new order text");
    EXPECT_EQ(stored.work_orders[0].status, "queued");
    EXPECT_TRUE(stored.pending_turns[2].execution_instruction->starts_with("[TALIX Delegate one-shot work order"));
    EXPECT_TRUE(stored.pending_turns[2].execution_instruction->ends_with("\n\nnew order text"));
}

TEST_F(QueueCommands, DeleteRecountsAndInterruptsTheTurnsWorkOrder) {
    EXPECT_EQ(call("velmarr_delete_queued_turn", args(TURN_C)).text, "null");
    auto stored = record();
    EXPECT_EQ(stored.session.queued_count, 2u);
    EXPECT_EQ(stored.session.last_line, "2 queued");
    EXPECT_EQ(stored.work_orders[0].status, "interrupted");
    EXPECT_EQ(stored.work_orders[0].summary, "Removed from the queue");
    EXPECT_TRUE(stored.work_orders[0].completed_at.has_value());
    EXPECT_EQ(stored.session.work_order_count, 0u);
    EXPECT_EQ(call("velmarr_delete_queued_turn", args(TURN_B)).text, "null");
    EXPECT_EQ(call("velmarr_delete_queued_turn", args(TURN_A)).text, "null");
    stored = record();
    EXPECT_EQ(stored.session.queued_count, 0u);
    EXPECT_EQ(stored.session.last_line, "Queue cleared");
    EXPECT_EQ(stored.inflight_queued_batch.size(), 1u);
}

TEST_F(QueueCommands, RefusalsChangeNothing) {
    // A paired-mode order without a peer can no longer build its instruction.
    seed([&](VelmarrStore& store) { store.sessions.at(m_id).work_orders[0].mode = "vantra"; });
    const auto before = state_file_text();
    const struct {
        const char* command;
        std::string arguments;
        std::string error;
    } cases[] = {
        {"velmarr_update_queued_turn", args("not-a-uuid", R"(,"text":"x")"),
         "Velmarr queued-turn request identifier is invalid."},
        {"velmarr_delete_queued_turn", args("wake-wake-" + TURN_A), "Velmarr queued-turn request identifier is invalid."},
        {"velmarr_delete_queued_turn", args(TURN_B.substr(5)), "The queued Velmarr turn is no longer pending."},
        {"velmarr_update_queued_turn", args(TURN_A, R"(,"text":"\t"})"), "A queued turn needs an instruction or attachment."},
        {"velmarr_update_queued_turn", args(TURN_C, R"(,"text":"x"})"),
         "Vantra requires a ready model from the other runtime family."},
        {"velmarr_update_queued_turn", R"({"sessionId":"ses-none","requestId":")" + TURN_A + R"(","text":"x"})",
         "Velmarr session was not found."},
        {"velmarr_list_queued_turns", R"({"sessionId":"ses-none"})", "Velmarr session was not found."},
        {"velmarr_list_work_orders", R"({"sessionId":"ses-none"})", "Velmarr session was not found."},
        {"velmarr_list_background_jobs", R"({"sessionId":"ses-none"})", "Velmarr session was not found."},
        {"velmarr_events", R"({"sessionId":"ses-none","afterSeq":0})", "Velmarr session was not found."},
        {"velmarr_transcript_page", R"({"sessionId":"ses-none"})", "Velmarr session was not found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + std::string(" ") + c.arguments);
        const Answer answer = call(c.command, c.arguments);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.error);
        EXPECT_EQ(state_file_text(), before);
    }
}

TEST_F(QueueCommands, AnotherAccountSeesNoneOfIt) {
    ASSERT_TRUE(m_state->clear_account());
    activate(8);
    for (const char* command : {"velmarr_list_queued_turns", "velmarr_list_work_orders", "velmarr_list_background_jobs",
                                "velmarr_transcript_page"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(command, R"({"sessionId":")" + m_id + R"("})").text, "Velmarr session was not found.");
    }
    EXPECT_EQ(call("velmarr_delete_queued_turn", args(TURN_A)).text, "Velmarr session was not found.");
    EXPECT_EQ(ok_json("velmarr_list_sessions", "{}").size(), 0u);
}

TEST_F(QueueCommands, WorkOrdersNewestFirstAndJobsAsStored) {
    const auto orders = ok_json("velmarr_list_work_orders", R"({"sessionId":" )" + m_id + R"( "})");
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0]["id"], TURN_C);
    EXPECT_EQ(orders[1]["mode"], "vantra");
    seed([&](VelmarrStore& store) {
        store.sessions.at(m_id).background_jobs = {
            BackgroundJob{.id = "job-1", .label = "build", .command = "make", .cwd = "/p", .status = "running",
                          .started_at = 5, .timeout_minutes = 10, .log_path = "/p/log"}};
    });
    const Answer jobs = call("velmarr_list_background_jobs", R"({"sessionId":")" + m_id + R"("})");
    EXPECT_EQ(jobs.text,
              R"([{"id":"job-1","label":"build","command":"make","cwd":"/p","status":"running","startedAt":5,)"
              R"("finishedAt":null,"exitCode":null,"timeoutMinutes":10,"logPath":"/p/log","wakeOnExit":false,)"
              R"("requestedByRequestId":null}])");
    EXPECT_EQ(ok_json("velmarr_list_sessions", "{}")[0]["backgroundJobCount"], 1);
}

TEST_F(QueueCommands, EventsAfterACursorAndPagesBeforeOne) {
    seed([&](VelmarrStore& store) {
        auto& record = store.sessions.at(m_id);
        for (int i = 1; i <= 450; ++i) {
            json::Value event = {{"kind", i % 2 ? "user_message" : "assistant_message"},
                                 {"text", "m" + std::to_string(i)}};
            if (i % 2) event["requestId"] = "r" + std::to_string(i);
            ASSERT_TRUE(push_event(record, std::move(event)));
        }
    });
    const auto first = ok_json("velmarr_events", R"({"sessionId":")" + m_id + R"(","afterSeq":0})");
    ASSERT_EQ(first.size(), 200u);
    EXPECT_EQ(first[0]["seq"], 251);
    const auto after = ok_json("velmarr_events", R"({"sessionId":")" + m_id + R"(","afterSeq":440})");
    ASSERT_EQ(after.size(), 10u);
    EXPECT_EQ(after[0]["seq"], 441);
    EXPECT_EQ(ok_json("velmarr_events", R"({"sessionId":")" + m_id + R"(","afterSeq":450})").size(), 0u);

    const auto page = ok_json("velmarr_transcript_page", R"({"sessionId":")" + m_id + R"(","beforeSeq":251})");
    ASSERT_EQ(page["events"].size(), 200u);
    EXPECT_EQ(page["events"][0]["seq"], 51);
    EXPECT_EQ(page["hasEarlier"], true);
    const auto oldest = ok_json("velmarr_transcript_page", R"({"sessionId":")" + m_id + R"(","beforeSeq":51})");
    EXPECT_EQ(oldest["events"].size(), 50u);
    EXPECT_EQ(oldest["hasEarlier"], false);

    const Answer negative = call("velmarr_events", R"({"sessionId":")" + m_id + R"(","afterSeq":-1})");
    EXPECT_FALSE(negative.ok);
}

}  // namespace queue_commands_test
}  // namespace talix::velmarr::test
