#include "ruvek/runtime_provider/response_decoding.h"

#include <gtest/gtest.h>

namespace talix::ruvek::runtime_provider {
namespace response_decoding_test {

std::string agent_message(std::string_view envelope) {
    json::Value event = {{"type", "item.completed"},
                         {"item", {{"id", "item_1"}, {"type", "agent_message"}, {"text", std::string(envelope)}}}};
    return event.dump() + "\n";
}

const std::string THREAD = R"({"type":"thread.started","thread_id":"t1"})" "\n" R"({"type":"turn.started"})" "\n";
const std::string DONE = R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":2}})" "\n";
const std::string HELLO = R"({"content":"hello","toolCalls":[]})";

struct Case {
    const char* name;
    const char* runtime;
    std::string output;
    // The sentence of a refusal, or the reply's text when empty.
    std::string error;
    std::optional<std::string> content = std::nullopt;
};

TEST(ResponseDecodingTest, CodexStreams) {
    const Case cases[] = {
        {"plain answer", "codex", THREAD + agent_message(HELLO) + DONE, "", "hello"},
        {"completion before the message", "codex", THREAD + DONE + agent_message(HELLO), "", "hello"},
        {"reasoning and message updates ignored", "codex",
         THREAD + R"({"type":"item.started","item":{"type":"reasoning"}})" "\n" +
             R"({"type":"item.updated","item":{"type":"agent_message"}})" "\n" +
             R"({"type":"item.completed","item":{"type":"reasoning","text":"x"}})" "\n" + agent_message(HELLO) + DONE,
         "", "hello"},
        {"message without text leaves room for a later one", "codex",
         THREAD + R"({"type":"item.completed","item":{"type":"agent_message"}})" "\n" + agent_message(HELLO) + DONE, "",
         "hello"},
        {"carriage returns accepted", "codex",
         THREAD + agent_message(HELLO).substr(0, agent_message(HELLO).size() - 1) + "\r\n" + DONE, "", "hello"},
        {"a lone carriage return is no JSON", "codex", THREAD + agent_message(HELLO) + "\r\n" + DONE,
         "Runtime returned malformed protocol output"},
        {"empty output", "codex", "", "Runtime response was incomplete"},
        {"no completion", "codex", THREAD + agent_message(HELLO), "Runtime response was incomplete"},
        {"no answer", "codex", THREAD + DONE, "Runtime returned no answer"},
        {"command started", "codex",
         THREAD + R"({"type":"item.started","item":{"type":"command_execution","command":"ls"}})" "\n" +
             agent_message(HELLO) + DONE,
         "Runtime attempted an executable tool"},
        {"file change completed", "codex",
         THREAD + R"({"type":"item.completed","item":{"type":"file_change"}})" "\n" + DONE,
         "Runtime attempted an executable tool or unsupported event"},
        {"second message", "codex", THREAD + agent_message(HELLO) + agent_message(HELLO) + DONE,
         "Runtime returned multiple response messages"},
        {"second completion", "codex", THREAD + agent_message(HELLO) + DONE + DONE, "Runtime returned duplicate completion"},
        {"error event", "codex", THREAD + R"({"type":"error","message":"boom"})" "\n",
         "Runtime returned an error or unsupported event"},
        {"event without a type", "codex", R"({"item":{}})" "\n", "Runtime returned an error or unsupported event"},
        {"not JSON", "codex", THREAD + "warning: something\n", "Runtime returned malformed protocol output"},
        {"answer not JSON", "codex", THREAD + agent_message("hello") + DONE,
         "Runtime response did not match the TALIX response contract"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = decode_response(c.runtime, "gpt-5.1-codex", c.output);
        if (c.error.empty()) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(reply->content, c.content);
            EXPECT_EQ(reply->model, "gpt-5.1-codex");
            EXPECT_EQ(reply->usage, (json::Value{{"input_tokens", 10}, {"output_tokens", 2}}));
            EXPECT_FALSE(reply->reported_model);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), c.error);
        }
    }
}

TEST(ResponseDecodingTest, CodexErrorItemsAreClassifiedAndIgnoredSettingsNamed) {
    struct ErrorCase {
        const char* message;
        const char* sentence;
        const char* line;  // standard error, "" for none
    };
    const ErrorCase cases[] = {
        {"Unrecognized configuration setting `features.goals`", "Codex ignored one of TALIX's isolation settings; update TALIX OS",
         "TALIX isolation probe refused codex: runtime ignored isolation setting features.goals\n"},
        {"setting `features.warp_drive` is ignored (quota)", "Codex ignored one of TALIX's isolation settings; update TALIX OS",
         "TALIX isolation probe refused codex: runtime ignored isolation setting unknown\n"},
        {"unrecognized configuration setting without quotes",
         "Codex ignored one of TALIX's isolation settings; update TALIX OS",
         "TALIX isolation probe refused codex: runtime ignored isolation setting unknown\n"},
        {"`--sandbox` is ignored", "Codex ignored one of TALIX's isolation settings; update TALIX OS",
         "TALIX isolation probe refused codex: runtime ignored isolation setting --sandbox\n"},
        {"Code Mode failed", "Runtime inference isolation could not initialize; this runtime adapter needs attention", ""},
        {"invalid output SCHEMA", "Runtime rejected the structured response schema", ""},
        {"RATE LIMIT reached", "Runtime quota or rate limit prevented this request", ""},
        {"model unsupported", "The runtime does not support this model or request configuration", ""},
        {"", "The runtime reported an inference error; verify its account and selected model", ""},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.message);
        json::Value item = {{"type", "item.completed"}, {"item", {{"type", "error"}, {"message", c.message}}}};
        ::testing::internal::CaptureStderr();
        auto reply = decode_response("codex", "m", THREAD + item.dump() + "\n" + DONE);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.sentence);
        EXPECT_EQ(err, c.line);
    }
}

std::string claude_result(const json::Value& extra) {
    json::Value result = {{"type", "result"}, {"subtype", "success"}, {"is_error", false},
                          {"usage", {{"input_tokens", 5}}}};
    if (extra.is_object()) result.update(extra);
    return result.dump() + "\n";
}

TEST(ResponseDecodingTest, ClaudeResults) {
    const Case cases[] = {
        {"structured output wins over result", "claude-code",
         claude_result({{"result", "other"}, {"structured_output", {{"content", "hi"}, {"toolCalls", json::Value::array()}}}}),
         "", "hi"},
        {"result text", "claude-code", claude_result({{"result", HELLO}}), "", "hello"},
        {"error result", "claude-code", claude_result({{"result", HELLO}, {"is_error", true}}),
         "Runtime did not return one successful result"},
        {"other subtype", "claude-code", claude_result({{"result", HELLO}, {"subtype", "error_max_turns"}}),
         "Runtime did not return one successful result"},
        {"two results", "claude-code", claude_result({{"result", HELLO}}) + claude_result({{"result", HELLO}}),
         "Runtime did not return one successful result"},
        {"a stream event", "claude-code", R"({"type":"assistant"})" "\n", "Runtime did not return one successful result"},
        {"no answer", "claude-code", claude_result({}), "Runtime returned no answer"},
        {"empty output", "claude-code", "", "Runtime response was incomplete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = decode_response(c.runtime, "claude-sonnet-4-5", c.output);
        if (c.error.empty()) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(reply->content, c.content);
            EXPECT_EQ(reply->usage, (json::Value{{"input_tokens", 5}}));
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), c.error);
        }
    }
    auto one_model = decode_response("claude-code", "m",
                                     claude_result({{"result", HELLO}, {"modelUsage", {{"claude-sonnet-4-5", json::Value::object()}}}}));
    ASSERT_TRUE(one_model);
    EXPECT_EQ(one_model->reported_model, "claude-sonnet-4-5");
    auto two_models = decode_response(
        "claude-code", "m",
        claude_result({{"result", HELLO}, {"modelUsage", {{"a", json::Value::object()}, {"b", json::Value::object()}}}}));
    ASSERT_TRUE(two_models);
    EXPECT_FALSE(two_models->reported_model);
}

TEST(ResponseDecodingTest, EnvelopeChecks) {
    struct EnvelopeCase {
        const char* envelope;
        const char* error;  // "" for success
    };
    const EnvelopeCase cases[] = {
        {R"({"toolCalls":[]})", "Runtime response is missing content"},
        {R"([1,2])", "Runtime response is missing content"},
        {R"({"content":5,"toolCalls":[]})", "Runtime content must be text"},
        {R"({"content":"x"})", "Runtime response is missing tool calls"},
        {R"({"content":"x","toolCalls":{}})", "Runtime response is missing tool calls"},
        {R"({"content":"x","toolCalls":[{"id":"","name":"a","argumentsJson":"{}"}]})", "Runtime tool call has no ID"},
        {R"({"content":"x","toolCalls":[{"id":1,"name":"a","argumentsJson":"{}"}]})", "Runtime tool call has no ID"},
        {R"({"content":"x","toolCalls":[{"id":"c1","argumentsJson":"{}"}]})", "Runtime tool call has no name"},
        {R"({"content":"x","toolCalls":[{"id":"c1","name":"a","argumentsJson":{}}]})", "Runtime tool arguments are missing"},
        {R"({"content":"x","toolCalls":[{"id":"c1","name":"a","argumentsJson":""}]})", "Runtime tool arguments are malformed"},
        {R"({"content":null,"toolCalls":[]})", "Runtime returned an empty answer"},
        {R"({"content":" \n\t ","toolCalls":[]})", "Runtime returned an empty answer"},
        {R"({"content":null,"toolCalls":[{"id":"c1","name":"read","argumentsJson":"[1,2]"}]})", ""},
        {R"({"content":"  kept  ","toolCalls":[],"extra":true})", ""},
    };
    for (const EnvelopeCase& c : cases) {
        SCOPED_TRACE(c.envelope);
        auto reply = decode_response("codex", "m", THREAD + agent_message(c.envelope) + DONE);
        if (*c.error) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), c.error);
        } else {
            ASSERT_TRUE(reply) << reply.error();
        }
    }
    auto call = decode_response("codex", "m", THREAD + agent_message(R"({"content":null,"toolCalls":[{"id":"c1","name":"read","argumentsJson":"[1,2]"}]})") + DONE);
    ASSERT_TRUE(call);
    EXPECT_FALSE(call->content);
    ASSERT_EQ(call->tool_calls.size(), 1u);
    EXPECT_EQ(call->tool_calls[0], (types::ProviderToolCall{"c1", "read", json::Value::array({1, 2})}));
    auto spaced = decode_response("codex", "m", THREAD + agent_message(R"({"content":"  kept  ","toolCalls":[]})") + DONE);
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->content, "  kept  ");
}

TEST(ResponseDecodingTest, ToolAdmission) {
    types::ProviderChatRequest request;
    request.tools.push_back({"read_file", "", json::Value::object()});
    types::ProviderChatResponse reply;
    EXPECT_FALSE(requests_tool_outside(request, reply));
    reply.tool_calls.push_back({"c1", "read_file", json::Value::object()});
    EXPECT_FALSE(requests_tool_outside(request, reply));
    reply.tool_calls.push_back({"c2", "Read_file", json::Value::object()});
    EXPECT_TRUE(requests_tool_outside(request, reply));
    types::ProviderChatRequest no_tools;
    reply.tool_calls.resize(1);
    EXPECT_TRUE(requests_tool_outside(no_tools, reply));
}

}  // namespace response_decoding_test
}  // namespace talix::ruvek::runtime_provider
