// Each provider's stream reader over its recorded stream, fed whole, one
// byte at a time, with CR LF or lone CR line ends; then the bad-input table:
// every malformed variant gives its one sentence and never a partial answer.
#include "ruvek/provider/stream_parsers.h"

#include <gtest/gtest.h>

#include "ruvek/provider/openai_codex.h"
#include "ruvek/provider/recorded_streams.h"

namespace talix::ruvek::provider {
namespace stream_parsers_test {

using types::ProviderChatResponse;
using types::ProviderToolCall;

struct Format {
    const char* name;
    WireFormat format;
    std::string_view stream;
    const char* who;
    const char* reported_model;
    const char* response_id;
    json::Value usage;
};

std::vector<Format> formats() {
    return {
        {"openai", WireFormat::openai_chat, recorded::OPENAI_CHAT, "OpenAI", "gpt-5-2025-08-07", "chatcmpl-1",
         json::Value{{"prompt_tokens", 9}, {"completion_tokens", 4}, {"total_tokens", 13}}},
        {"anthropic", WireFormat::anthropic, recorded::ANTHROPIC, "Anthropic", "claude-sonnet-4-5-20250929", "msg_1",
         json::Value{{"input_tokens", 12}, {"output_tokens", 7}}},
        {"gemini", WireFormat::gemini, recorded::GEMINI, "Gemini", "gemini-2.5-flash", "resp-g1",
         json::Value{{"promptTokenCount", 5}, {"candidatesTokenCount", 4}, {"totalTokenCount", 9}}},
        {"codex", WireFormat::codex_responses, recorded::CODEX, "ChatGPT backend", "gpt-5.6-luna", "resp_1",
         json::Value{{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 15}}},
    };
}

// Feeds `body` in pieces of `step` bytes (0: whole).
Result<ProviderChatResponse> read_stream(const Format& f, std::string_view body, std::size_t step, std::string& deltas) {
    auto reader = make_stream_reader(f.format, "label", "asked-model", f.who);
    SseFramer framer;
    TextDelta on_text = [&](std::string_view piece) { deltas.append(piece); };
    auto handler = [&](SseEvent&& event) { return reader->event(event, on_text); };
    if (step == 0) step = body.size();
    for (std::size_t at = 0; at < body.size(); at += step) TRY(framer.feed(body.substr(at, step), handler));
    TRY(framer.finish(handler));
    return reader->finish();
}

std::string with_line_ends(std::string_view text, std::string_view end) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') out.append(end);
        else out.push_back(text[i]);
    }
    return out;
}

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string out(text);
    const auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << "missing: " << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
}

TEST(StreamReaders, ReadTheRecordedStreamsWhateverTheFramingAndPieceSize) {
    for (const auto& f : formats()) {
        for (std::string_view end : {std::string_view("\n"), std::string_view("\r\n"), std::string_view("\r")}) {
            const std::string body = with_line_ends(f.stream, end);
            for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
                SCOPED_TRACE(std::string(f.name) + " line end " + std::to_string(end.size()) + (end == "\r" ? "CR" : "") +
                             " step " + std::to_string(step));
                std::string deltas;
                auto response = read_stream(f, body, step, deltas);
                ASSERT_TRUE(response) << response.error();
                EXPECT_EQ(deltas, "Hello");
                EXPECT_EQ(response->content, std::optional<std::string>("Hello"));
                EXPECT_EQ(response->provider, "label");
                EXPECT_EQ(response->model, "asked-model");
                EXPECT_EQ(response->reported_model, std::optional<std::string>(f.reported_model));
                EXPECT_EQ(response->response_id, std::optional<std::string>(f.response_id));
                EXPECT_EQ(response->usage, f.usage);
                ASSERT_EQ(response->tool_calls.size(), 1u);
                EXPECT_EQ(response->tool_calls[0].name, "fs__read");
                EXPECT_EQ(response->tool_calls[0].arguments, (json::Value{{"path", "a.txt"}}));
            }
        }
    }
}

TEST(StreamReaders, RefuseEveryMalformedStreamWithItsSentence) {
    struct Case {
        const char* name;
        WireFormat format;
        std::string body;
        std::string error;
    };
    using namespace recorded;
    const std::string openai_first_event_end = "\"finish_reason\":null}]}\n\n";
    const Case cases[] = {
        {"openai cut before [DONE]", WireFormat::openai_chat, replaced(OPENAI_CHAT, "data: [DONE]\n\n", ""),
         "OpenAI stream ended before its final event."},
        {"openai error event mid-stream", WireFormat::openai_chat,
         replaced(OPENAI_CHAT, openai_first_event_end,
                  openai_first_event_end +
                      "data: {\"error\":{\"message\":\"Upstream failed for Bearer sk-proj-abcdefghijklmnop1234\","
                      "\"type\":\"server_error\"}}\n\n"),
         "OpenAI stream reported an error: Upstream failed for Bearer [redacted]"},
        {"openai non-JSON data", WireFormat::openai_chat,
         replaced(OPENAI_CHAT, openai_first_event_end, openai_first_event_end + "data: {\"id\":\"chatcmpl-1\",\n\n"),
         "OpenAI stream sent data that is not JSON."},
        {"openai tool arguments never JSON", WireFormat::openai_chat,
         replaced(OPENAI_CHAT, "th\\\":\\\"a.txt\\\"}", "th\\\":\\\"a.txt"),
         "OpenAI returned tool arguments that are not valid JSON."},
        {"anthropic cut before message_stop", WireFormat::anthropic,
         replaced(ANTHROPIC, "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n", ""),
         "Anthropic stream ended before its final event."},
        {"anthropic error event mid-stream", WireFormat::anthropic,
         replaced(ANTHROPIC, "event: ping\ndata: {\"type\": \"ping\"}\n\n",
                  "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n"),
         "Anthropic stream reported an error: Overloaded"},
        {"anthropic non-JSON data", WireFormat::anthropic,
         replaced(ANTHROPIC, "data: {\"type\": \"ping\"}", "data: ping"), "Anthropic stream sent data that is not JSON."},
        {"anthropic tool arguments never JSON", WireFormat::anthropic,
         replaced(ANTHROPIC, "th\\\":\\\"a.txt\\\"}", "th\\\":"), "Anthropic returned tool arguments that are not valid JSON."},
        {"gemini cut before the finishing chunk", WireFormat::gemini,
         std::string(GEMINI.substr(0, GEMINI.find("\r\n\r\n") + 4)), "Gemini stream ended before its final event."},
        {"gemini error mid-stream", WireFormat::gemini,
         replaced(GEMINI, "\r\n\r\n",
                  "\r\n\r\ndata: {\"error\": {\"code\": 500,\"message\": \"Internal error encountered.\",\"status\": \"INTERNAL\"}}\r\n\r\n"),
         "Gemini stream reported an error: Internal error encountered."},
        {"gemini non-JSON data", WireFormat::gemini, replaced(GEMINI, "\r\n\r\n", "\r\n\r\ndata: [1,\r\n\r\n"),
         "Gemini stream sent data that is not JSON."},
        {"gemini malformed function call", WireFormat::gemini,
         replaced(GEMINI, "\"finishReason\": \"STOP\"", "\"finishReason\": \"MALFORMED_FUNCTION_CALL\""),
         "Gemini returned tool arguments that are not valid JSON."},
        {"codex cut before response.completed", WireFormat::codex_responses,
         std::string(CODEX.substr(0, CODEX.find("event: response.completed"))),
         "ChatGPT backend stream ended before its final event."},
        {"codex response.failed", WireFormat::codex_responses,
         replaced(CODEX, "event: response.completed",
                  "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{\"id\":\"resp_1\","
                  "\"status\":\"failed\",\"error\":{\"code\":\"server_error\",\"message\":\"Something went wrong\"}}}\n\n"
                  "event: response.completed"),
         "ChatGPT backend stream reported an error: Something went wrong"},
        {"codex error event", WireFormat::codex_responses,
         replaced(CODEX, "event: response.output_item.added",
                  "event: error\ndata: {\"type\":\"error\",\"message\":\"Rate limit reached for access_token=abcdef123456\"}\n\n"
                  "event: response.output_item.added"),
         "ChatGPT backend stream reported an error: Rate limit reached for access_token=[redacted]"},
        {"codex non-JSON data", WireFormat::codex_responses,
         replaced(CODEX, "event: response.output_item.added", "data: nope\n\nevent: response.output_item.added"),
         "ChatGPT backend stream sent data that is not JSON."},
        {"codex tool arguments never JSON", WireFormat::codex_responses,
         replaced(CODEX, "\"arguments\":\"{\\\"path\\\":\\\"a.txt\\\"}\"", "\"arguments\":\"{\\\"path\\\":\""),
         "ChatGPT backend returned tool arguments that are not valid JSON."},
    };
    const auto all = formats();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Format* f = nullptr;
        for (const auto& candidate : all)
            if (candidate.format == c.format) f = &candidate;
        for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
            std::string deltas;
            auto response = read_stream(*f, c.body, step, deltas);
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error(), c.error);
        }
    }
}

TEST(StreamReaders, OpenAiIgnoresWhatFollowsDoneAndKeepsAbsentTextAbsent) {
    const Format f = formats()[0];
    std::string deltas;
    auto response = read_stream(f, std::string(recorded::OPENAI_CHAT) + "data: {broken\n\n", 0, deltas);
    ASSERT_TRUE(response) << response.error();

    // A reply of tool calls only: the content member is null throughout.
    const std::string tools_only =
        "data: {\"id\":\"c\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":null,"
        "\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"type\":\"function\",\"function\":{\"name\":\"t\",\"arguments\":\"\"}}]},"
        "\"finish_reason\":null}]}\n\n"
        "data: {\"id\":\"c\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
        "data: [DONE]\n\n";
    auto calls_only = read_stream(f, tools_only, 1, deltas);
    ASSERT_TRUE(calls_only) << calls_only.error();
    EXPECT_FALSE(calls_only->content.has_value());
    ASSERT_EQ(calls_only->tool_calls.size(), 1u);
    EXPECT_EQ(calls_only->tool_calls[0].arguments, json::Value::object());
}

TEST(CompletionBodies, ReadEachProvidersWholeReply) {
    struct Case {
        const char* name;
        WireFormat format;
        const char* body;
        std::optional<std::string> content;
        std::vector<ProviderToolCall> calls;
        std::string error;
    };
    const Case cases[] = {
        {"openai text", WireFormat::openai_chat,
         R"({"id":"c1","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1}})",
         "Hi", {}, ""},
        {"openai empty text", WireFormat::openai_chat,
         R"({"id":"c1","model":"m","choices":[{"message":{"role":"assistant","content":""}}]})", "", {}, ""},
        {"openai tool call, null text", WireFormat::openai_chat,
         R"({"id":"c1","choices":[{"message":{"content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"t","arguments":"{\"a\":1}"}}]}}]})",
         std::nullopt, {{"call_1", "t", json::Value{{"a", 1}}}}, ""},
        {"openai arguments not JSON", WireFormat::openai_chat,
         R"({"choices":[{"message":{"tool_calls":[{"id":"call_1","function":{"name":"t","arguments":"{\"a\":"}}]}}]})",
         std::nullopt, {}, "OpenAI returned tool arguments that are not valid JSON."},
        {"openai no choices", WireFormat::openai_chat, R"({"id":"c1","choices":[]})", std::nullopt, {},
         "OpenAI reply has no answer."},
        {"openai error body", WireFormat::openai_chat, R"({"error":{"message":"bad key sk-abcdefghijklmnopqrstu"}})",
         std::nullopt, {}, "OpenAI reported an error: bad key [redacted]"},
        {"not JSON", WireFormat::openai_chat, "<html>", std::nullopt, {}, "OpenAI reply is not JSON."},
        {"anthropic text and tool", WireFormat::anthropic,
         R"({"id":"msg_1","model":"claude","content":[{"type":"text","text":"Hi"},{"type":"tool_use","id":"toolu_1","name":"t","input":{"a":1}}],"usage":{"input_tokens":3}})",
         "Hi", {{"toolu_1", "t", json::Value{{"a", 1}}}}, ""},
        {"anthropic tool only", WireFormat::anthropic,
         R"({"id":"msg_1","content":[{"type":"tool_use","id":"toolu_1","name":"t","input":{}}]})", std::nullopt,
         {{"toolu_1", "t", json::Value::object()}}, ""},
        {"gemini text and call", WireFormat::gemini,
         R"({"candidates":[{"content":{"parts":[{"text":"Hi"},{"functionCall":{"name":"t","args":{"a":1}}}]},"finishReason":"STOP"}]})",
         "Hi", {{"call_0", "t", json::Value{{"a", 1}}}}, ""},
        {"gemini blocked prompt", WireFormat::gemini, R"({"promptFeedback":{"blockReason":"SAFETY"}})", std::nullopt, {},
         "Gemini refused the prompt: SAFETY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* who = c.format == WireFormat::openai_chat ? "OpenAI" : c.format == WireFormat::anthropic ? "Anthropic" : "Gemini";
        auto response = parse_completion_body(c.format, c.body, "label", "model", who);
        if (!c.error.empty()) {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error(), c.error);
            continue;
        }
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->content, c.content);
        EXPECT_EQ(response->tool_calls, c.calls);
    }
}

TEST(OpenAiCodex, ParsesTheBackendStreamWithTheDefaultModel) {
    auto response = parse_openai_codex_stream("gpt-5.6-luna", recorded::CODEX);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->provider, "openai");
    EXPECT_EQ(response->model, "gpt-5.6-luna");
    EXPECT_EQ(response->content, std::optional<std::string>("Hello"));

    // A message that came whole, without deltas, still gives its text.
    const std::string whole = replaced(replaced(recorded::CODEX,
                                                "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
                                                "\"item_id\":\"msg_1\",\"output_index\":0,\"content_index\":0,\"delta\":\"Hel\"}\n\n",
                                                ""),
                                       "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
                                       "\"item_id\":\"msg_1\",\"output_index\":0,\"content_index\":0,\"delta\":\"lo\"}\n\n",
                                       "");
    auto from_item = parse_openai_codex_stream("m", whole);
    ASSERT_TRUE(from_item) << from_item.error();
    EXPECT_EQ(from_item->content, std::optional<std::string>("Hello"));
}

}  // namespace stream_parsers_test
}  // namespace talix::ruvek::provider
