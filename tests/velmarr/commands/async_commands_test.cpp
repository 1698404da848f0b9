// The commands answered by a worker: a worker that ends abnormally answers
// its command's fixed sentence (with the failure's text where the command
// keeps it) and the next call works; the event tail and transcript pages
// over sessions of 150, 201 and 250 events.
#include <stdexcept>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "velmarr/probes.h"
#include "velmarr/state/store.h"

namespace talix::velmarr::test {
namespace async_commands_test {

// Seeds `count` events into the session through the runtime's store.
void seed_events(VelmarrRuntime& runtime, const std::string& id, int count) {
    auto seeded = runtime.state().with_locked([&](VelmarrStore& store) -> Result<void> {
        auto& record = store.sessions.at(id);
        for (int i = 1; i <= count; ++i)
            TRY(push_event(record, json::Value{{"kind", "assistant_message"}, {"text", "m" + std::to_string(i)}}));
        return {};
    });
    ASSERT_TRUE(seeded) << seeded.error();
}

TEST_F(VelmarrCommandTable, AWorkerThatThrowsAnswersItsCommandsSentenceAndTheNextCallWorks) {
    const std::string id = create_session("worked");
    const std::string session = "{\"sessionId\":\"" + id + "\"}";
    struct Row {
        std::string command;
        std::string arguments;
        std::string failed;  // the answer while the worker throws "disk on fire"
    };
    const std::vector<Row> rows = {
        {"velmarr_list_sessions", "{}", "Velmarr session-list worker failed: disk on fire"},
        {"velmarr_list_queued_turns", session, "Velmarr queued-turn worker failed: disk on fire"},
        {"velmarr_list_work_orders", session, "Velmarr work-order worker failed: disk on fire"},
        {"velmarr_transcript_page", session, "Velmarr transcript worker failed: disk on fire"},
        {"velmarr_events", "{\"sessionId\":\"" + id + "\",\"afterSeq\":0}",
         "Velmarr event-tail worker failed: disk on fire"},
        {"velmarr_status", "{}", "Velmarr status worker failed: disk on fire"},
        {"velmarr_runtime_hosts", "{}", "Velmarr could not survey runtimes: disk on fire"},
        {"velmarr_native_runtime_options", "{}", "Velmarr runtime discovery worker failed: disk on fire"},
        // These two keep the failure's text to themselves.
        {"set_velmarr_execution_selection",
         R"({"selection":{"runtimeId":"codex","modelId":"gpt-5.6-ziz"},"accountBinding":"account.7"})",
         "Velmarr selection could not be saved."},
        {"velmarr_native_turn", R"({"conversationId":"c1","messages":[{"role":"user","content":"hi"}]})",
         "Velmarr needs a connected AI provider. Open Settings to connect and verify one."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        commands::set_worker_fault([&](std::string_view command) {
            if (command == row.command) throw std::runtime_error("disk on fire");
        });
        EXPECT_EQ(call(row.command, row.arguments), (Answer{false, row.failed}));
        commands::set_worker_fault({});
        const Answer next = call(row.command, row.arguments);
        EXPECT_NE(next.text, row.failed);
    }
    // The reads work again once the worker does.
    EXPECT_EQ(ok_json("velmarr_list_sessions", "{}").size(), 1u);
    EXPECT_EQ(ok_json("velmarr_events", "{\"sessionId\":\"" + id + "\",\"afterSeq\":0}").size(), 0u);
}

TEST_F(VelmarrCommandTable, UsageAnswersAnEmptyListWhenItsWorkerFailsAndStillReplacesTheCache) {
    ModelUsage cached_row;
    cached_row.runtime = "codex";
    cached_row.model_id = "gpt-5.6-ziz";
    cache_usage(*m_runtime, {cached_row});
    commands::set_worker_fault([](std::string_view command) {
        if (command == "velmarr_usage") throw std::runtime_error("probe died");
    });
    EXPECT_EQ(call("velmarr_usage", "{}"), (Answer{true, "[]"}));
    const auto cached = cached_usage(*m_runtime);
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->rows.empty());
}

TEST_F(VelmarrCommandTable, ModelsNeverFailAndKeepTheBuiltInListWhenDiscoveryThrows) {
    commands::set_worker_fault([](std::string_view command) {
        if (command == "velmarr_models") throw std::runtime_error("catalog died");
    });
    const auto models = ok_json("velmarr_models", "{}");
    ASSERT_EQ(models.size(), 9u);
    EXPECT_EQ(models[0].dump(),
              R"({"id":"claude-fable-5","label":"Fable 5.1","role":"orchestration · judgment","runtime":"claude-code"})");
    EXPECT_EQ(models[8]["id"], "grok-4.5");
}

TEST_F(VelmarrCommandTable, EventTailAndTranscriptPagesFollowTheCursor) {
    struct Row {
        int events;
        std::size_t tail;        // events after afterSeq 0
        std::uint64_t tail_first;
        std::size_t page;        // events of the last page
        bool has_earlier;
    };
    const Row rows[] = {
        {150, 150, 1, 150, false},
        {201, 200, 2, 200, true},
        {250, 200, 51, 200, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.events);
        const std::string id = create_session("paged " + std::to_string(row.events));
        seed_events(*m_runtime, id, row.events);
        const std::string session = "\"sessionId\":\"" + id + "\"";
        const auto tail = ok_json("velmarr_events", "{" + session + ",\"afterSeq\":0}");
        ASSERT_EQ(tail.size(), row.tail);
        EXPECT_EQ(tail[0]["seq"], row.tail_first);
        EXPECT_EQ(tail.back()["seq"], row.events);
        EXPECT_EQ(ok_json("velmarr_events", "{" + session + ",\"afterSeq\":" + std::to_string(row.events) + "}").size(),
                  0u);
        const auto page = ok_json("velmarr_transcript_page", "{" + session + "}");
        EXPECT_EQ(page["events"].size(), row.page);
        EXPECT_EQ(page["hasEarlier"], row.has_earlier);
    }
}

TEST_F(VelmarrCommandTable, AnotherAccountsSessionIsNotFoundAndQueuedTurnsLookTheIdUpUntrimmed) {
    const std::string id = create_session("mine");
    const std::string padded = "{\"sessionId\":\" " + id + " \"}";
    EXPECT_TRUE(call("velmarr_list_work_orders", padded).ok);
    EXPECT_EQ(call("velmarr_list_queued_turns", padded), (Answer{false, "Velmarr session was not found."}));

    ASSERT_TRUE(m_state->clear_account());
    activate(8);
    const std::string session = "\"sessionId\":\"" + id + "\"";
    for (const auto& [command, arguments] : std::vector<std::pair<std::string, std::string>>{
             {"velmarr_events", "{" + session + ",\"afterSeq\":0}"},
             {"velmarr_transcript_page", "{" + session + "}"},
             {"velmarr_list_queued_turns", "{" + session + "}"},
             {"velmarr_open_session_window", "{" + session + "}"}}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(command, arguments), (Answer{false, "Velmarr session was not found."}));
    }
    EXPECT_TRUE(m_app->opened().empty());
}

}  // namespace async_commands_test
}  // namespace talix::velmarr::test
