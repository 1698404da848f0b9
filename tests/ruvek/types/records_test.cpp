// The JSON forms of the assistant's records: exact key order, null for every
// absent value, embedded JSON in canonical member order, no credential
// reference anywhere, and the strict reader of a run's frozen settings.
#include <gtest/gtest.h>

#include "ruvek/types/records.h"

namespace talix::ruvek::types {
namespace records_test {

std::string text(const Result<json::Ordered>& value) {
    EXPECT_TRUE(value) << (value ? "" : value.error());
    return value ? value->dump() : "";
}

RuvekMessage message() {
    RuvekMessage m;
    m.message_id = "ruvek.message.1";
    m.conversation_id = "ruvek.conversation.1";
    m.role = "user";
    m.content = "hi";
    m.status = "submitted";
    m.created_at = "2025-01-02T03:04:05.678Z";
    return m;
}

RuvekRun run() {
    RuvekRun r;
    r.run_id = "ruvek.run.1";
    r.conversation_id = "ruvek.conversation.1";
    r.requester_message_id = "ruvek.message.1";
    r.attempt = 1;
    r.provider_method = "api_key";
    r.model = "openai/gpt-4.1-mini";
    r.privacy_policy = "p";
    r.history_cutoff_message_id = "ruvek.message.1";
    r.status = "queued";
    r.allow_memory_read = true;
    r.created_at = r.updated_at = "2025-01-02T03:04:05.678Z";
    r.credential_ref = "keyring:vault/provider-secret-77";
    return r;
}

TEST(RuvekRecordsTest, AbsentValuesAreWrittenAsNullInTheFixedKeyOrder) {
    EXPECT_EQ(text(to_json(message())),
              R"({"messageId":"ruvek.message.1","conversationId":"ruvek.conversation.1","runId":null,)"
              R"("requestId":null,"role":"user","content":"hi","status":"submitted","metadata":{},)"
              R"("createdAt":"2025-01-02T03:04:05.678Z"})");
    RuvekRunOutcome outcome;
    outcome.conversation_id = "ruvek.conversation.1";
    outcome.user_message = message();
    outcome.run = run();
    const std::string written = text(to_json(outcome));
    EXPECT_TRUE(written.ends_with(R"("assistantMessage":null,"toolCalls":[],"receipts":[]})")) << written;
    EXPECT_TRUE(written.starts_with(R"({"conversationId":"ruvek.conversation.1","userMessage":{"messageId")"));
}

TEST(RuvekRecordsTest, EmbeddedJsonIsWrittenInCanonicalMemberOrder) {
    RuvekToolCall call;
    call.tool_call_id = "ruvek.toolCall.1";
    call.run_id = "ruvek.run.1";
    call.tool_id = "memory.read";
    call.status = "pending";
    call.requested_at = "t";
    call.arguments = json::parse_strict(R"({"z":1,"\u00e9":{"b":2,"a":[{"y":0,"x":1}]},"A":null})").value();
    const std::string written = text(to_json(call));
    EXPECT_NE(written.find(R"("arguments":{"A":null,"z":1,"é":{"a":[{"x":1,"y":0}],"b":2}})"), std::string::npos)
        << written;
    EXPECT_NE(written.find(R"("output":null,"errorMessage":null)"), std::string::npos);

    // Text that is not UTF-8 has no JSON form: the writer refuses it.
    call.arguments = json::Value::object();
    call.arguments["k"] = std::string("\xff");
    EXPECT_FALSE(to_json(call));
}

TEST(RuvekRecordsTest, CredentialReferencesNeverReachAJsonForm) {
    RuvekRuntimeSnapshot snapshot;
    snapshot.provider.configured = true;
    snapshot.provider.credential_ref = "keyring:vault/provider-secret-77";
    snapshot.recent_runs = {run()};
    const std::string written = text(to_json(snapshot));
    EXPECT_EQ(written.find("provider-secret-77"), std::string::npos);
    EXPECT_EQ(written.find("credential"), std::string::npos);
    EXPECT_EQ(text(to_json(run())).find("provider-secret-77"), std::string::npos);
}

TEST(RuvekRecordsTest, RunSettingsAreReadOnlyWithAllFifteenKeys) {
    RuvekRuntimeSettings settings{.model = "openai/gpt-4.1-mini", .max_context_messages = 24, .iteration_limit = 200,
                                  .tool_batch_limit = 64, .tool_concurrency = 8, .tool_timeout_seconds = 120,
                                  .provider_timeout_seconds = 300, .run_timeout_seconds = 7200,
                                  .no_progress_repeat_limit = 3, .invalid_tool_retry_limit = 3,
                                  .malformed_args_retry_limit = 3, .context_recent_iterations = 24,
                                  .context_tool_output_chars = 16000, .mutating_approval_mode = "ask",
                                  .updated_at = "2025-01-02T03:04:05.678Z"};
    const std::string written = text(to_json(settings));
    EXPECT_EQ(runtime_settings_from_json(written).value(), settings);
    std::string extra = written;
    extra.insert(1, R"("future":true,)");
    EXPECT_EQ(runtime_settings_from_json(extra).value(), settings);

    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    std::string missing = written;
    missing.replace(missing.find(R"("contextToolOutputChars":16000,)"), 31, "");
    std::string wrong_type = written;
    wrong_type.replace(wrong_type.find("16000"), 5, "\"16000\"");
    std::string fraction = written;
    fraction.replace(fraction.find("16000"), 5, "16000.5");
    const Case cases[] = {
        {"missing key", missing, "missing field `contextToolOutputChars`"},
        {"text for a number", wrong_type, "invalid type for field `contextToolOutputChars`"},
        {"fraction", fraction, "invalid type for field `contextToolOutputChars`"},
        {"repeated key", R"({"model":"a",)" + written.substr(1), ""},
        {"not an object", "[]", "invalid type: expected an object of runtime settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = runtime_settings_from_json(c.text);
        ASSERT_FALSE(read);
        if (!c.error.empty()) {
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

}  // namespace records_test
}  // namespace talix::ruvek::types
