#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "dispatcher/test_support.h"
#include "ruvek/run_stream/previews.h"
#include "ruvek/run_stream/run_event.h"

namespace talix::ruvek::run_stream {
namespace run_stream_test {

using namespace std::chrono_literals;

// Records what reaches the interface as the compact JSON text the window
// would receive, through the production sink over a test application.
struct Captured {
    std::shared_ptr<dispatcher::testing::TestApp> app = std::make_shared<dispatcher::testing::TestApp>();
    TauriRuvekRunEventSink sink{app};

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& event : app->events()) {
            EXPECT_EQ(event.name, "ruvek://run");
            out.push_back(*json::write_compact(event.payload));
        }
        return out;
    }
};

TEST(RunEventTest, EveryKindSerialisesItsMembersInOrder) {
    struct Case {
        RuvekRunEventBody body;
        std::string json;
    };
    const std::vector<Case> cases = {
        {RunStarted{}, R"({"type":"run_started","runId":"r1"})"},
        {IterationStarted{2}, R"({"type":"iteration_started","runId":"r1","n":2})"},
        {TokenDelta{"he\"llo"}, R"({"type":"token","runId":"r1","delta":"he\"llo"})"},
        {AssistantDraft{"all"}, R"({"type":"assistant_draft","runId":"r1","text":"all"})"},
        {ToolCallRequested{"fs.read", "{\"path\":\"a\"}"},
         R"({"type":"tool_call","runId":"r1","name":"fs.read","argsPreview":"{\"path\":\"a\"}"})"},
        {ToolResult{"ok"}, R"({"type":"tool_result","runId":"r1","receiptPreview":"ok"})"},
        {ApprovalPending{"ap-1"}, R"({"type":"approval_pending","runId":"r1","approvalId":"ap-1"})"},
        {StatusPhase{"tools"}, R"({"type":"status","runId":"r1","phase":"tools"})"},
        {RunFinished{"completed"}, R"({"type":"run_finished","runId":"r1","outcome":"completed"})"},
        {RunError{"boom"}, R"({"type":"run_error","runId":"r1","message":"boom"})"},
    };
    Captured captured;
    for (const auto& c : cases) captured.sink.emit(RuvekRunEvent{"r1", c.body});
    auto texts = captured.texts();
    ASSERT_EQ(texts.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].json);
        EXPECT_EQ(texts[i], cases[i].json);
    }
}

TEST(RunEventTest, SinkWithoutApplicationDropsEvents) {
    TauriRuvekRunEventSink sink(nullptr);
    sink.emit(RuvekRunEvent{"r1", RunStarted{}});  // must neither crash nor throw
    SUCCEED();
}

// Regression: the first token event of a fast answer carried about 200 of
// its 256 tokens, held back for the interval; the first delta now goes out
// alone, at once.
TEST(TokenCoalescerTest, TheFirstDeltaGoesAtOnceAndTheRestWithinTheIntervalInOneEvent) {
    Captured captured;
    auto start = TokenEventCoalescer::Clock::time_point{} + 1h;
    TokenEventCoalescer coalescer("run-7", &captured.sink, start);
    std::string rest;
    for (int i = 0; i < 1000; ++i) {
        std::string delta = std::to_string(i % 10);
        if (i > 0) rest += delta;
        // 1,000 deltas spread over 50 ms.
        coalescer.push(delta, start + std::chrono::microseconds(50 * i));
        if (i == 0) EXPECT_EQ(captured.texts().size(), 1u);
    }
    EXPECT_EQ(captured.texts().size(), 1u);
    coalescer.flush(start + 50ms);
    coalescer.flush(start + 51ms);  // nothing left: no third event
    auto texts = captured.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], R"({"type":"token","runId":"run-7","delta":"0"})");
    EXPECT_EQ(texts[1], R"({"type":"token","runId":"run-7","delta":")" + rest + R"("})");
}

TEST(TokenCoalescerTest, AfterTheFirstFlushesOncePerIntervalAndMeasuresFromTheLastFlush) {
    Captured captured;
    auto start = TokenEventCoalescer::Clock::time_point{} + 1h;
    TokenEventCoalescer coalescer("r", &captured.sink, start);
    coalescer.push("", start + 1ms);      // empty delta ignored: not the first text
    coalescer.push("a", start + 74ms);    // the first text: flushed at once
    coalescer.push("b", start + 75ms);    // 1 ms since the flush: kept
    coalescer.push("", start + 500ms);    // empty delta ignored, no flush
    coalescer.push("c", start + 148ms);   // 74 ms since the flush: kept
    coalescer.push("d", start + 149ms);   // 75 ms since the flush: flush "bcd"
    coalescer.push("e", start + 151ms);
    coalescer.discard();  // a failed call drops its remainder
    coalescer.flush(start + 400ms);
    auto events = captured.app->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload["delta"], "a");
    EXPECT_EQ(events[1].payload["delta"], "bcd");
}

TEST(TokenCoalescerTest, WithoutSinkTheBufferIsEmptiedByFlush) {
    auto start = TokenEventCoalescer::Clock::time_point{} + 1h;
    TokenEventCoalescer coalescer("r", nullptr, start);
    coalescer.push("abc", start + 1ms);  // the first: dropped at once
    EXPECT_EQ(coalescer.buffered(), "");
    coalescer.push("d", start + 2ms);
    EXPECT_EQ(coalescer.buffered(), "d");
    coalescer.push("e", start + 80ms);
    EXPECT_EQ(coalescer.buffered(), "");
}

TEST(PreviewTest, BoundedPreviewCutsAt240Characters) {
    std::string ascii240(240, 'x');
    std::string wide241;
    for (int i = 0; i < 241; ++i) wide241 += "\u00e9";
    std::string wide240;
    for (int i = 0; i < 240; ++i) wide240 += "\u00e9";
    struct Case {
        std::string name, input, expected;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"exactly 240", ascii240, ascii240},
        {"241 ascii", ascii240 + "y", ascii240 + "\u2026"},
        {"241 two-byte characters", wide241, wide240 + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bounded_preview(c.input), c.expected);
    }
}

TEST(PreviewTest, ErrorPreviewRedactsThenBounds) {
    std::string error = "request failed: Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 60; ++i) error += " word";
    std::string preview = error_preview(error);
    EXPECT_EQ(preview.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
    EXPECT_NE(preview.find("[redacted]"), std::string::npos);
    EXPECT_EQ(preview.substr(preview.size() - 3), "\u2026");

    // A 300-character error gives a run_error message of 240 characters and the ellipsis.
    Captured captured;
    captured.sink.emit(RuvekRunEvent{"r", RunError{error_preview(std::string(300, '-'))}});
    auto events = captured.app->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["message"].get<std::string>(), std::string(240, '-') + "\u2026");
}

TEST(PreviewTest, ValuePreviewTable) {
    json::Value ten = json::Value::object();
    for (char c = 'a'; c < 'a' + 10; ++c) ten[std::string(1, c)] = 1;
    struct Case {
        std::string name;
        json::Value value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"null", nullptr, "null"},
        {"bool", true, "true"},
        {"integer", 42, "42"},
        {"string of 80 shown", std::string(80, 's'), "\"" + std::string(80, 's') + "\""},
        {"string of 81 by length", std::string(81, 's'), "\"[81 chars]\""},
        {"escapes kept", "a\"b\nc", R"("a\"b\nc")"},
        {"array by length", json::Value::array({1, 2, 3}), "[3 items]"},
        {"content first and masked", json::Value{{"path", "notes.md"}, {"content", "secret text"}},
         R"({"content":"[redacted]","path":"notes.md"})"},
        {"ten members show eight", ten,
         R"({"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"...":"[2 more]"})"},
        {"masked names, author shown",
         json::Value{{"Authorization", "x"}, {"refresh_token", "y"}, {"author", "z"}, {"Request_Body", "b"}},
         R"({"Authorization":"[redacted]","Request_Body":"[redacted]","author":"z","refresh_token":"[redacted]"})"},
        {"nested object", json::Value{{"opts", {{"deep", json::Value::array()}}}}, R"({"opts":{"deep":[0 items]}})"},
        {"invalid utf-8 string", std::string("bad\xff"), "\"[text]\""},
        {"invalid utf-8 key", json::Value{{std::string("k\xff"), 1}}, R"({"field":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(preview_value(c.value), c.expected);
    }
}

TEST(PreviewTest, BearerTokenIsRedactedBeforeTheLengthTest) {
    // 87 characters before redaction, under 80 after: shown redacted, not by length.
    std::string value = "Bearer sk-" + std::string(77, 'A');
    ASSERT_GT(value.size(), 80u);
    std::string preview = preview_value(json::Value(value));
    EXPECT_NE(preview.find("[redacted]"), std::string::npos);
    EXPECT_EQ(preview.find("AAAA"), std::string::npos);
    EXPECT_EQ(preview.find("chars]"), std::string::npos);
}

TEST(PreviewTest, ArgumentsPreviewIsBounded) {
    json::Value arguments = json::Value::object();
    for (int i = 0; i < 8; ++i) arguments["key" + std::to_string(i)] = std::string(70, 'v');
    std::string preview = arguments_preview(arguments);
    EXPECT_EQ(preview.substr(preview.size() - 3), "\u2026");
    EXPECT_EQ(preview, bounded_preview(preview_value(arguments)));
}

TEST(PreviewTest, TerminalRunEventOnlyForTerminalStatuses) {
    struct Case {
        std::string status;
        bool finished;
    };
    const std::vector<Case> cases = {
        {"completed", true}, {"failed", true},           {"cancelled", true},
        {"running", false},  {"requires_action", false}, {"queued", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto event = terminal_run_event("r9", c.status);
        ASSERT_EQ(event.has_value(), c.finished);
        if (!event) continue;
        EXPECT_EQ(*json::write_compact(run_event_json(*event)),
                  R"({"type":"run_finished","runId":"r9","outcome":")" + c.status + R"("})");
    }
}

}  // namespace run_stream_test
}  // namespace talix::ruvek::run_stream
