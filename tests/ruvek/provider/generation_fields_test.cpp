// The sampling values of a run as each provider receives them on the wire:
// the request body every route sends to its loopback stand-in, with no
// values set (nothing sent, the provider's default applies) and with all
// three set (each in the API's own name and range, or left out where the
// API or model takes none), and the notes the window shows beside them.
#include "ruvek/provider/client.h"
#include "ruvek/provider/generation_fields.h"
#include "ruvek/provider/wire_requests.h"

#include <gtest/gtest.h>

#include "ruvek/provider/provider_standin.h"
#include "ruvek/provider/recorded_streams.h"

namespace talix::ruvek::provider {
namespace generation_fields_test {

using testing::account_jwt;
using testing::ProviderStandIn;
using testing::send_events;
using Pointer = json::Value::json_pointer;

struct Expected {
    const char* pointer;
    json::Value value;  // null: the key must be absent
};

struct WireCase {
    const char* name;
    const char* provider;
    const char* method;
    std::string secret;
    const char* model;
    std::string path;
    std::string_view stream;
    types::GenerationSettings values;
    std::vector<Expected> expected;
};

constexpr types::GenerationSettings ALL{.temperature = 1.5, .top_p = 0.25, .max_output_tokens = 300};
constexpr types::GenerationSettings NONE{};

std::vector<WireCase> cases() {
    const std::string jwt = account_jwt("acc-42");
    const std::string oa = "/openai/v1/chat/completions";
    const std::vector<Expected> openai_absent = {
        {"/temperature", nullptr}, {"/top_p", nullptr}, {"/max_completion_tokens", nullptr}, {"/max_tokens", nullptr}};
    const std::vector<Expected> compatible_absent = {{"/temperature", nullptr}, {"/top_p", nullptr}, {"/max_tokens", nullptr}};
    return {
        {"openai unset", "openai", "api_key", "sk-test-openai-0123456789abcdef", "gpt-4.1-mini", oa,
         recorded::OPENAI_CHAT, NONE, openai_absent},
        {"openai set", "openai", "api_key", "sk-test-openai-0123456789abcdef", "gpt-4.1-mini", oa,
         recorded::OPENAI_CHAT, ALL,
         {{"/temperature", 1.5}, {"/top_p", 0.25}, {"/max_completion_tokens", 300}, {"/max_tokens", nullptr}}},
        // A reasoning model refuses temperature and top-p: only the length goes.
        {"openai reasoning model", "openai", "api_key", "sk-test-openai-0123456789abcdef", "gpt-5", oa,
         recorded::OPENAI_CHAT, ALL,
         {{"/temperature", nullptr}, {"/top_p", nullptr}, {"/max_completion_tokens", 300}}},
        {"openrouter unset", "openrouter", "api_key", "sk-or-v1-0123456789abcdef", "openai/gpt-5",
         "/openrouter/v1/chat/completions", recorded::OPENAI_CHAT, NONE, compatible_absent},
        {"openrouter set", "openrouter", "api_key", "sk-or-v1-0123456789abcdef", "openai/gpt-5",
         "/openrouter/v1/chat/completions", recorded::OPENAI_CHAT, ALL,
         {{"/temperature", 1.5}, {"/top_p", 0.25}, {"/max_tokens", 300}, {"/max_completion_tokens", nullptr}}},
        {"xai unset", "xai", "api_key", "xai-0123456789abcdef", "grok-4", "/grok/v1/chat/completions",
         recorded::OPENAI_CHAT, NONE, compatible_absent},
        {"xai set", "xai", "api_key", "xai-0123456789abcdef", "grok-4", "/grok/v1/chat/completions",
         recorded::OPENAI_CHAT, ALL, {{"/temperature", 1.5}, {"/top_p", 0.25}, {"/max_tokens", 300}}},
        // Anthropic requires a length; its temperature stops at 1 and top-p
        // goes only without a temperature.
        {"anthropic unset", "anthropic", "api_key", "sk-ant-api03-0123456789", "claude-sonnet-4-5",
         "/anthropic/v1/messages", recorded::ANTHROPIC, NONE,
         {{"/max_tokens", ANTHROPIC_MAX_TOKENS}, {"/temperature", nullptr}, {"/top_p", nullptr}}},
        {"anthropic set", "anthropic", "api_key", "sk-ant-api03-0123456789", "claude-sonnet-4-5",
         "/anthropic/v1/messages", recorded::ANTHROPIC, ALL,
         {{"/max_tokens", 300}, {"/temperature", 1.0}, {"/top_p", nullptr}}},
        {"anthropic top-p alone", "anthropic", "api_key", "sk-ant-api03-0123456789", "claude-sonnet-4-5",
         "/anthropic/v1/messages", recorded::ANTHROPIC, {.top_p = 0.5},
         {{"/max_tokens", ANTHROPIC_MAX_TOKENS}, {"/temperature", nullptr}, {"/top_p", 0.5}}},
        {"claude sign-in set", "anthropic", "oauth", "sk-ant-oat01-0123456789", "claude-sonnet-4-5",
         "/anthropic/v1/messages", recorded::ANTHROPIC, {.temperature = 0.3, .max_output_tokens = 64},
         {{"/max_tokens", 64}, {"/temperature", 0.3}}},
        {"gemini unset", "gemini", "api_key", "AIzaSyTest0123456789", "gemini-2.5-flash",
         "/gemini/v1beta/models/gemini-2.5-flash:streamGenerateContent", recorded::GEMINI, NONE,
         {{"/generationConfig", nullptr}}},
        {"gemini set", "gemini", "api_key", "AIzaSyTest0123456789", "gemini-2.5-flash",
         "/gemini/v1beta/models/gemini-2.5-flash:streamGenerateContent", recorded::GEMINI, ALL,
         {{"/generationConfig/temperature", 1.5}, {"/generationConfig/topP", 0.25},
          {"/generationConfig/maxOutputTokens", 300}}},
        // The ChatGPT backend takes none of them.
        {"chatgpt sign-in set", "openai", "oauth", jwt, "gpt-5.6-luna", "/chatgpt/backend-api/codex/responses",
         recorded::CODEX, ALL,
         {{"/temperature", nullptr}, {"/top_p", nullptr}, {"/max_output_tokens", nullptr}, {"/max_tokens", nullptr}}},
    };
}

TEST(ProviderGenerationFieldsTest, EveryRouteSendsTheValuesInItsOwnFieldsAndNothingWhenUnset) {
    auto started = ProviderStandIn::start();
    ASSERT_TRUE(started) << started.error();
    auto& standin = **started;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        standin.script([&](test::HttpExchange& exchange) { send_events(exchange, c.stream, 3); });
        auto client = TalixProviderClient::verification_client(c.provider, c.method, c.secret, standin.endpoints());
        ASSERT_TRUE(client) << client.error();
        types::ProviderChatRequest request;
        request.model = c.model;
        request.messages.push_back({"user", std::string("Hi"), {}, std::nullopt});
        request.generation = c.values;
        auto answer = client->complete_stream(request, [](std::string_view) {});
        ASSERT_TRUE(answer) << answer.error();
        const auto requests = standin.server().requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().path, c.path);
        auto body = json::parse_strict(requests.back().body);
        ASSERT_TRUE(body) << body.error();
        for (const auto& e : c.expected) {
            SCOPED_TRACE(e.pointer);
            const Pointer at(e.pointer);
            if (e.value.is_null()) {
                EXPECT_FALSE(body->contains(at)) << body->dump();
            } else {
                ASSERT_TRUE(body->contains(at)) << body->dump();
                EXPECT_EQ(body->at(at), e.value);
            }
        }
    }
}

TEST(ProviderGenerationFieldsTest, NotesSayWhereAProviderTakesAValueOtherwise) {
    struct Case {
        const char* provider;
        const char* method;
        const char* model;
        bool temperature;
        bool top_p;
        bool max_output_tokens;
    };
    const Case table[] = {
        {"openai", "api_key", "gpt-4.1-mini", false, false, false},
        {"openai", "api_key", "o3-mini", true, true, false},
        {"openai", "api_key", "openai/gpt-5-mini", true, true, false},
        {"openai", "api_key", "o30-custom", false, false, false},
        {"openai", "oauth", "gpt-5.6-luna", true, true, true},
        {"anthropic", "api_key", "claude-sonnet-4-5", true, true, false},
        {"anthropic", "oauth", "claude-sonnet-4-5", true, true, false},
        {"gemini", "api_key", "gemini-2.5-flash", false, false, false},
        {"openrouter", "api_key", "openai/gpt-5", false, false, false},
        {"xai", "api_key", "grok-4", false, false, false},
        {"local", "local", "built-in", false, true, false},
        {"codex-runtime", "runtime", "gpt-5", true, true, true},
        {"", "", "openai/gpt-4.1-mini", true, true, true},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.method + " " + c.model);
        const GenerationNotes notes = generation_notes(c.provider, c.method, c.model);
        EXPECT_EQ(notes.temperature.has_value(), c.temperature);
        EXPECT_EQ(notes.top_p.has_value(), c.top_p);
        EXPECT_EQ(notes.max_output_tokens.has_value(), c.max_output_tokens);
    }
}

}  // namespace generation_fields_test
}  // namespace talix::ruvek::provider
