// The provider exchange records: the tool-call reader's object and array
// forms with their refusals, equality as JSON values, and the JSON forms
// the store and the inference path write.
#include "ruvek/types/provider_chat.h"

#include <gtest/gtest.h>

namespace talix::ruvek::types {
namespace provider_chat_test {

TEST(ProviderToolCallReader, ReadsObjectAndArrayFormsAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads as the expected call
    };
    const ProviderToolCall expected{"call_1", "fs.read", json::Value{{"path", "a.txt"}}};
    const Case cases[] = {
        {R"({"id":"call_1","name":"fs.read","arguments":{"path":"a.txt"}})", ""},
        {R"({"arguments":{"path":"a.txt"},"name":"fs.read","id":"call_1","extra":[1,2]})", ""},
        {R"(["call_1","fs.read",{"path":"a.txt"}])", ""},
        {R"({"name":"fs.read","arguments":{}})", "Invalid provider tool call: missing field `id`"},
        {R"({"id":"call_1","arguments":{}})", "Invalid provider tool call: missing field `name`"},
        {R"({"id":"call_1","name":"fs.read"})", "Invalid provider tool call: missing field `arguments`"},
        {R"({"id":"call_1","id":"call_2","name":"fs.read","arguments":{}})",
         "Invalid provider tool call: invalid JSON: duplicate object key at byte 18"},
        {R"({"id":7,"name":"fs.read","arguments":{}})", "Invalid provider tool call: `id` must be a string"},
        {R"(["call_1","fs.read"])", "Invalid provider tool call: expected an array of 3 elements, found 2"},
        {R"(["call_1","fs.read",{},4])", "Invalid provider tool call: expected an array of 3 elements, found 4"},
        {R"([1,"fs.read",{}])", "Invalid provider tool call: `id` must be a string"},
        {R"("call_1")", "Invalid provider tool call: expected an object or an array"},
        {R"({"id":"call_1")", "Invalid provider tool call: invalid JSON: unexpected end of input at byte 14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto call = parse_provider_tool_call(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(call) << call.error();
            EXPECT_EQ(*call, expected);
        } else {
            ASSERT_FALSE(call);
            EXPECT_EQ(call.error(), c.error);
        }
    }
}

TEST(ProviderToolCallReader, ReadsTheStoredArrayAndStopsAtTheFirstBadCall) {
    auto calls = parse_provider_tool_calls(R"([{"id":"a","name":"x","arguments":null},["b","y",[1]]])");
    ASSERT_TRUE(calls) << calls.error();
    ASSERT_EQ(calls->size(), 2u);
    EXPECT_EQ((*calls)[0].arguments, json::Value(nullptr));
    EXPECT_EQ((*calls)[1], (ProviderToolCall{"b", "y", json::Value::array({1})}));

    auto bad = parse_provider_tool_calls(R"([{"id":"a","name":"x","arguments":1},{"id":"b","name":"y"}])");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Invalid provider tool call: missing field `arguments`");
    EXPECT_FALSE(parse_provider_tool_calls(R"({"id":"a"})"));
}

TEST(ProviderToolCall, EqualityComparesArgumentsAsJsonValues) {
    auto a = parse_provider_tool_call(R"({"id":"c","name":"t","arguments":{"n":1,"m":[true,"x"]}})");
    auto b = parse_provider_tool_call(R"({"id":"c","name":"t","arguments":{"m":[true,"x"],"n":1.0}})");
    auto c = parse_provider_tool_call(R"({"id":"c","name":"t","arguments":{"m":[true,"x"],"n":2}})");
    auto d = parse_provider_tool_call(R"({"id":"c","name":"t","arguments":{"m":["x",true],"n":1}})");
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *c);
    EXPECT_NE(*a, *d);
    EXPECT_NE(*a, (ProviderToolCall{"other", "t", a->arguments}));
}

TEST(ProviderRecords, JsonFormsKeepTheirMembersInOrder) {
    ProviderChatRequest request;
    request.model = "gpt-5";
    request.messages.push_back({"system", std::string("be brief"), {}, std::nullopt});
    request.messages.push_back({"assistant", std::nullopt, {{"c1", "fs.read", json::Value{{"path", "a"}}}}, std::nullopt});
    request.messages.push_back({"tool", std::string(""), {}, std::string("c1")});
    request.tools.push_back({"fs.read", "Read a file", json::Value{{"type", "object"}}});
    json::Ordered out = request;
    EXPECT_EQ(out.dump(),
              R"({"model":"gpt-5","messages":[)"
              R"({"role":"system","content":"be brief","toolCalls":[],"toolCallId":null},)"
              R"({"role":"assistant","content":null,"toolCalls":[{"id":"c1","name":"fs.read","arguments":{"path":"a"}}],"toolCallId":null},)"
              R"({"role":"tool","content":"","toolCalls":[],"toolCallId":"c1"}],)"
              R"("tools":[{"name":"fs.read","description":"Read a file","parameters":{"type":"object"}}]})");
    auto back = provider_tool_call_from_json(json::Value::parse(json::Ordered(request.messages[1].tool_calls[0]).dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, request.messages[1].tool_calls[0]);
}

TEST(ProviderChatResponse, KeepsAnAbsentTextApartFromAnEmptyOne) {
    ProviderChatResponse none;
    ProviderChatResponse empty;
    empty.content = "";
    EXPECT_NE(none, empty);
    EXPECT_TRUE(none.usage.is_null());
}

}  // namespace provider_chat_test
}  // namespace talix::ruvek::types
