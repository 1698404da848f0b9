#include "ruvek/mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talix::ruvek::mcp {
namespace jsonrpc_test {

using json::Value;

TEST(JsonRpc, RequestsAreCompactWithSortedMembers) {
    const auto request = json::write_compact(jsonrpc_request(3, "tools/list", Value::object()));
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{}})");
    const auto note = json::write_compact(jsonrpc_notification("notifications/initialized", Value::object()));
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
}

TEST(JsonRpc, ReplyIdMatchesOnlyTheSameNonNegativeNumber) {
    struct Case {
        const char* reply;
        bool matches;
    };
    const Case cases[] = {
        {R"({"id":1})", true},      {R"({"id":"1"})", false}, {R"({"id":1.0})", false},
        {R"({"id":2})", false},     {R"({"id":-1})", false},  {R"({"id":null})", false},
        {R"({"result":{}})", false}, {R"([1])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        auto reply = parse_message(c.reply);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply_id_matches(*reply, 1), c.matches);
    }
}

TEST(JsonRpc, ResultOrTheServersErrorAsASentence) {
    struct Case {
        const char* reply;
        const char* result;  // compact JSON, or null for an error
        const char* error;
    };
    const Case cases[] = {
        {R"({"id":1,"result":{"a":1}})", R"({"a":1})", nullptr},
        {R"({"id":1,"result":null})", "null", nullptr},
        {R"({"id":1,"result":{"a":1},"error":null})", nullptr, "MCP server error -1: unknown MCP error"},
        {R"({"id":1,"error":{"code":-32601,"message":"Method not found"}})", nullptr,
         "MCP server error -32601: Method not found"},
        {R"({"id":1,"error":{"code":"x","message":7}})", nullptr, "MCP server error -1: unknown MCP error"},
        {R"({"id":1,"error":{"code":18446744073709551615,"message":"big"}})", nullptr, "MCP server error -1: big"},
        {R"({"id":1,"error":{"code":1.5,"message":"m"}})", nullptr, "MCP server error -1: m"},
        {R"({"id":1,"error":{"code":5,"message":"Authorization: Bearer abcdefghijklmnop"}})", nullptr,
         "MCP server error 5: Authorization: Bearer [redacted]"},
        {R"({"id":1})", nullptr, "MCP JSON-RPC response omitted result"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        auto reply = parse_message(c.reply);
        ASSERT_TRUE(reply);
        const auto result = jsonrpc_result(*reply);
        if (c.result) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(json::write_compact(*result).value(), c.result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(JsonRpc, LineSplitterBoundsAndChecksEveryLine) {
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        LineSplitter::Stop stop;
    };
    const std::string cap(MCP_MESSAGE_CAP, 'a');
    const Case cases[] = {
        {"lines across pieces", {"{\"a\"", ":1}\r\n\n", "tail"}, {"{\"a\":1}", "", "tail"}, LineSplitter::Stop::none},
        {"a line of exactly the cap", {cap, "\r\n"}, {cap}, LineSplitter::Stop::none},
        {"one byte over the cap", {cap, "b\n", "later\n"}, {}, LineSplitter::Stop::line_too_long},
        {"an endless line stops before its end", {cap, cap, cap}, {}, LineSplitter::Stop::line_too_long},
        {"invalid UTF-8 ends the stream", {"ok\n\xff\xfe\nnext\n"}, {"ok"}, LineSplitter::Stop::invalid_utf8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineSplitter splitter;
        std::vector<std::string> lines;
        for (const std::string& piece : c.pieces) splitter.feed(piece, lines);
        EXPECT_EQ(splitter.finish(lines), c.stop);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(JsonRpc, HttpBodyIsJsonOrTheFirstParsableEvent) {
    struct Case {
        const char* name;
        const char* body;
        const char* reply;  // compact JSON, or null for the malformed sentence
    };
    const Case cases[] = {
        {"plain JSON", R"({"id":1,"result":{}})", R"({"id":1,"result":{}})"},
        {"event stream", "event: message\r\ndata: {\"id\":1,\"result\":{}}\r\n\r\n", R"({"id":1,"result":{}})"},
        {"first unparsable data line skipped", "data: not json\ndata:  {\"id\":2}  \ndata: {\"id\":3}\n",
         R"({"id":2})"},
        {"notification first wins", "data: {\"method\":\"n\"}\ndata: {\"id\":1}\n", R"({"method":"n"})"},
        {"upper-case field ignored", "DATA: {\"id\":1}\n", nullptr},
        {"empty body", "", nullptr},
        {"no data lines", "event: ping\n\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = http_reply_message(c.body);
        if (c.reply) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(json::write_compact(*reply).value(), c.reply);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), "HTTP MCP server returned malformed JSON or SSE data");
        }
    }
}

}  // namespace jsonrpc_test
}  // namespace talix::ruvek::mcp
