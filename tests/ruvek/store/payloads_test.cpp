// The store's sealed payloads through the real field cipher and keyring,
// the payload readers' rules, the text limits and the store's clock.
#include <gtest/gtest.h>

#include <regex>

#include "fixture.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/text.h"

namespace talix::ruvek::store {
namespace payloads_test {

class RuvekPayloadsTest : public testing_support::RuvekStoreTest {};

TEST_F(RuvekPayloadsTest, PayloadsRoundTripThroughTheirSealedColumns) {
    const MessagePayload message{.content = "pay the plumber",
                                 .metadata = json::parse_strict(R"({"b":1,"a":{"d":2,"c":3}})").value()};
    const std::string stored = seal_json(*m_cipher, "account.3", "message", "ruvek.message.1", "payload", message).value();
    EXPECT_EQ(stored.find("plumber"), std::string::npos);
    EXPECT_EQ(open_json(*m_cipher, "account.3", "message", "ruvek.message.1", "payload", stored, read_message_payload)
                  .value(),
              message);
    EXPECT_EQ(cipher::open_field(*m_cipher, cipher::RuvekCipherContext::make("account.3", "message", "ruvek.message.1",
                                                                             "payload"),
                                 stored)
                  .value(),
              R"({"content":"pay the plumber","metadata":{"a":{"c":3,"d":2},"b":1}})");

    // An absent run error is sealed as the JSON literal null and reads back
    // absent, not as the text "null".
    const std::optional<std::string> none;
    const std::string sealed_none = seal_json(*m_cipher, "account.3", "run", "ruvek.run.1", "errorMessage", none).value();
    EXPECT_EQ(open_json(*m_cipher, "account.3", "run", "ruvek.run.1", "errorMessage", sealed_none,
                        read_run_error_payload)
                  .value(),
              std::nullopt);
    const std::optional<std::string> text = "null";
    const std::string sealed_text = seal_json(*m_cipher, "account.3", "run", "ruvek.run.1", "errorMessage", text).value();
    EXPECT_EQ(open_json(*m_cipher, "account.3", "run", "ruvek.run.1", "errorMessage", sealed_text,
                        read_run_error_payload)
                  .value(),
              text);

    // A payload that opens but does not read is refused with one sentence.
    const std::string no_metadata = cipher::seal_field(
        *m_cipher, cipher::RuvekCipherContext::make("account.3", "message", "ruvek.message.2", "payload"),
        R"({"content":"x"})").value();
    auto refused = open_json(*m_cipher, "account.3", "message", "ruvek.message.2", "payload", no_metadata,
                             read_message_payload);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PAYLOAD_INVALID);
    // Opening under another record fails with the cipher's own sentence.
    auto moved = open_json(*m_cipher, "account.3", "message", "ruvek.message.9", "payload", stored, read_message_payload);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), cipher::AUTHENTICATION_FAILED);
}

// Integers beyond 64 bits in what a provider sent keep their digits through
// a write and a read, at any depth.
TEST(RuvekPayloadNumbersTest, AnIntegerBeyondSixtyFourBitsKeepsItsDigits) {
    for (const char* number : {"-9223372036854775809", "18446744073709551616", "123456789012345678901234567890"}) {
        SCOPED_TRACE(number);
        const std::string text = std::string(R"({"content":"hi","metadata":{"a":)") + number + R"(,"b":[1,{"c":)" +
                                 number + R"(}]}})";
        const MessagePayload read = read_message_payload(text).value();
        const std::string written = payload_text(read).value();
        EXPECT_EQ(written, text);
        EXPECT_EQ(read_message_payload(written).value(), read);
    }
}

TEST_F(RuvekPayloadsTest, ANullSealedColumnFailsTheRowRead) {
    ASSERT_TRUE(db().exec("CREATE TABLE t (c TEXT); INSERT INTO t VALUES (NULL), ('{}')"));
    auto rows = db().query_all("SELECT c FROM t ORDER BY rowid",
                               [](const storage::Statement& row) { return required_ciphertext(row, 0); });
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), NO_SEALED_REPRESENTATION);
}

TEST(RuvekPayloadReadersTest, ReadersFollowTheCommonRules) {
    EXPECT_TRUE(read_message_payload(R"({"content":"x","metadata":null,"extra":1})"));
    EXPECT_FALSE(read_message_payload(R"({"content":"x"})"));
    EXPECT_FALSE(read_message_payload(R"({"content":"x","content":"y","metadata":{}})"));
    EXPECT_FALSE(read_message_payload(R"({"content":1,"metadata":{}})"));
    EXPECT_FALSE(read_message_payload(R"(["x",{}])"));
    const auto call = read_tool_call_payload(R"({"arguments":{"q":1}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->output, std::nullopt);
    EXPECT_EQ(call->error_message, std::nullopt);
    EXPECT_FALSE(read_tool_call_payload(R"({"output":null})"));
    EXPECT_FALSE(read_tool_call_payload(R"({"arguments":{},"errorMessage":5})"));
    const auto mcp = read_mcp_server_config_payload(R"({"args":["-y"],"envKeys":["TOKEN"]})");
    ASSERT_TRUE(mcp);
    EXPECT_EQ(mcp->command, std::nullopt);
    EXPECT_FALSE(read_mcp_server_config_payload(R"({"args":["-y"]})"));
    EXPECT_FALSE(read_mcp_server_config_payload(R"({"args":[1],"envKeys":[]})"));
    EXPECT_TRUE(read_skill_content_payload(R"({"triggerDescription":"t","markdown":"m","toolAllowlist":[]})"));
    EXPECT_FALSE(read_skill_content_payload(R"({"triggerDescription":"t","markdown":"m"})"));
    EXPECT_TRUE(read_identity_payload(R"({"displayName":"Ruvek","personality":"p"})"));
    EXPECT_FALSE(read_identity_payload(R"({"displayName":"Ruvek","avatarUri":null})"));
    EXPECT_TRUE(read_legacy_memory_payload(R"({"title":"t","scope":"private","content":"c","contentHash":"h"})"));
    EXPECT_FALSE(read_receipt_payload(R"({"summary":"s"})"));
    EXPECT_FALSE(read_run_error_payload("7"));
}

TEST(RuvekTextTest, LimitsCountCharactersOfTheTrimmedText) {
    std::string letters;
    for (int i = 0; i < 180; ++i) letters += "\xC3\xA9";  // é, two bytes each
    EXPECT_EQ(required_text("Conversation title", 180, "  \t" + letters + " \n").value(), letters);
    struct Case {
        std::string input;
        std::string error;
    };
    const Case cases[] = {
        {" " + letters + "\xC3\xA9 ", "Conversation title exceeds 180 characters"},
        {" \t\n\xE3\x80\x80", "Conversation title is required"},  // ideographic space is white space too
        {"", "Conversation title is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto checked = required_text("Conversation title", 180, c.input);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.error);
    }
    EXPECT_EQ(optional_text(std::string("   "), 5).value(), std::nullopt);
    EXPECT_EQ(optional_text(std::nullopt, 5).value(), std::nullopt);
    EXPECT_EQ(optional_text(std::string(" abc "), 3).value(), std::optional<std::string>("abc"));
    auto long_text = optional_text(std::string("abcd"), 3);
    ASSERT_FALSE(long_text);
    EXPECT_EQ(long_text.error(), "Value exceeds 3 characters");
}

TEST(RuvekClockTest, NowIsUtcWithMilliseconds) {
    EXPECT_TRUE(std::regex_match(now(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)"))) << now();
}

}  // namespace payloads_test
}  // namespace talix::ruvek::store

namespace talix::ruvek::store {
namespace payloads_test {

TEST(RuvekProviderToolCallsTest, MetadataLinkageIsReadOrRefused) {
    struct Case {
        const char* metadata;
        std::vector<std::string> ids;  // on success
        std::string_view error;        // empty on success
    };
    const Case cases[] = {
        {R"({})", {}, ""},
        {R"([1,2])", {}, ""},
        {R"({"other":1})", {}, ""},
        {R"({"providerToolCalls":[]})", {}, ""},
        {R"({"providerToolCalls":[{"id":"a","name":"memory.read","arguments":{"q":1},"x":0},["b","files.list",null]]})",
         {"a", "b"}, ""},
        {R"({"providerToolCalls":null})", {}, PROVIDER_TOOL_CALLS_INVALID},
        {R"({"providerToolCalls":{"id":"a","name":"n","arguments":1}})", {}, PROVIDER_TOOL_CALLS_INVALID},
        {R"({"providerToolCalls":[{"id":"a","name":"n"}]})", {}, PROVIDER_TOOL_CALLS_INVALID},
        {R"({"providerToolCalls":[{"id":1,"name":"n","arguments":1}]})", {}, PROVIDER_TOOL_CALLS_INVALID},
        {R"({"providerToolCalls":[{"id":"a","name":"  ","arguments":1}]})", {}, PROVIDER_TOOL_CALL_IDS_INVALID},
        {R"({"providerToolCalls":[{"id":"\t","name":"n","arguments":1}]})", {}, PROVIDER_TOOL_CALL_IDS_INVALID},
        {R"({"providerToolCalls":[{"id":"a","name":"n","arguments":1},{"id":"a","name":"m","arguments":2}]})", {},
         PROVIDER_TOOL_CALL_IDS_INVALID},
        // Ids compare exactly as stored.
        {R"({"providerToolCalls":[{"id":"a","name":"n","arguments":1},{"id":"a ","name":"m","arguments":2}]})",
         {"a", "a "}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metadata);
        const auto calls = provider_tool_calls(json::parse_strict(c.metadata).value());
        if (!c.error.empty()) {
            ASSERT_FALSE(calls);
            EXPECT_EQ(calls.error(), c.error);
            continue;
        }
        ASSERT_TRUE(calls) << calls.error();
        std::vector<std::string> ids;
        for (const auto& call : *calls) ids.push_back(call.id);
        EXPECT_EQ(ids, c.ids);
    }
    const auto calls = provider_tool_calls(
        json::parse_strict(R"({"providerToolCalls":[{"id":"a","name":"memory.read","arguments":{"q":[1,2]}}]})").value());
    ASSERT_TRUE(calls);
    EXPECT_EQ(calls->at(0), (types::ProviderToolCall{.id = "a", .name = "memory.read",
                                                     .arguments = json::parse_strict(R"({"q":[1,2]})").value()}));
}

}  // namespace payloads_test
}  // namespace talix::ruvek::store
