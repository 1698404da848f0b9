// MCP over HTTP against a real MCP endpoint on loopback: JSON and
// event-stream replies, session ids, statuses and bounds.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ruvek/mcp/http_session.h"
#include "ruvek/mcp/jsonrpc.h"
#include "ruvek/mcp/tools.h"
#include "support/http_server.h"

namespace talix::ruvek::mcp {
namespace http_test {

using json::Value;

// Answers one method in a test's own way; the others as a well-behaved server.
using Override = std::function<void(test::HttpExchange&, const Value& message)>;

std::string reply_text(const Value& id, Value result) {
    Value reply = Value::object();
    reply["id"] = id;
    reply["jsonrpc"] = "2.0";
    reply["result"] = std::move(result);
    return reply.dump();
}

class McpHttp : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = test::HttpServer::start_http([this](test::HttpExchange& exchange) { handle(exchange); });
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
    }

    void override_method(std::string method, Override answer) {
        std::lock_guard lock(m_mutex);
        m_overrides[std::move(method)] = std::move(answer);
    }

    types::RuvekMcpServer http_server(std::string path = "/mcp") const {
        types::RuvekMcpServer server;
        server.server_id = "server-h";
        server.name = "http";
        server.transport = "http";
        server.url = " " + m_server->url(path) + " ";
        server.enabled = true;
        return server;
    }

    void handle(test::HttpExchange& exchange) {
        const auto message = Value::parse(exchange.request().body, nullptr, false);
        const std::string method = message.is_object() ? message.value("method", "") : "";
        Override answer;
        {
            std::lock_guard lock(m_mutex);
            if (auto found = m_overrides.find(method); found != m_overrides.end()) answer = found->second;
        }
        if (answer) return answer(exchange, message);
        if (!message.contains("id")) {
            exchange.respond({202, {}, ""});
            return;
        }
        const Value& id = message["id"];
        if (method == "initialize") {
            exchange.respond({200,
                              {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "sess-1"}},
                              reply_text(id, Value::parse(R"({"protocolVersion":"2025-03-26","capabilities":{}})"))});
        } else if (method == "tools/list") {
            exchange.respond({200,
                              {{"Content-Type", "text/event-stream"}, {"Mcp-Session-Id", "sess-2"}},
                              "event: message\r\ndata: " +
                                  reply_text(id, Value::parse(R"({"tools":[{"name":"remote.echo"}]})")) +
                                  "\r\n\r\n"});
        } else {
            Value result = Value::object();
            result["content"] = message["params"];
            result["isError"] = false;
            exchange.respond({200, {{"Content-Type", "application/json"}}, reply_text(id, result)});
        }
    }

    std::unique_ptr<test::HttpServer> m_server;
    std::mutex m_mutex;
    std::map<std::string, Override> m_overrides;
};

TEST_F(McpHttp, HandshakeDiscoveryAndCallCarryTheSessionId) {
    const auto tools = discover_mcp_tools(http_server(), {});
    ASSERT_TRUE(tools) << tools.error();
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ((*tools)[0].name, "remote.echo");

    const auto called = call_mcp_tool(http_server(), {}, "remote.echo", Value::parse(R"({"x":[1,2]})"));
    ASSERT_TRUE(called) << called.error();
    EXPECT_FALSE(called->is_error);
    EXPECT_EQ(called->content, Value::parse(R"({"arguments":{"x":[1,2]},"name":"remote.echo"})"));

    const auto requests = m_server->requests();
    ASSERT_EQ(requests.size(), 6u);
    const auto& first = requests[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(first.header("Mcp-Session-Id"), std::nullopt);
    EXPECT_EQ(first.body,
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"TALIX OS Ruvek","version":"0.2.50"},"protocolVersion":"2025-03-26"}})");
    EXPECT_EQ(requests[1].header("Mcp-Session-Id"), "sess-1");
    EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
    EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "sess-1");
    // A new session per operation: the next one starts without an id.
    EXPECT_EQ(requests[3].header("Mcp-Session-Id"), std::nullopt);
    EXPECT_EQ(requests[5].body,
              R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"x":[1,2]},"name":"remote.echo"}})");
}

TEST_F(McpHttp, SessionIdIsReplacedByTheLatestReply) {
    auto session = HttpMcpSession::connect(http_server());
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->request("initialize", Value::object()));
    EXPECT_EQ(session->session_id(), "sess-1");
    ASSERT_TRUE(session->request("tools/list", Value::object()));
    EXPECT_EQ(session->session_id(), "sess-2");
    ASSERT_TRUE(session->request("tools/call", Value::object()));
    EXPECT_EQ(m_server->requests().back().header("Mcp-Session-Id"), "sess-2");
}

TEST_F(McpHttp, EmptySessionIdIsKeptAndSentEmpty) {
    override_method("initialize", [](test::HttpExchange& exchange, const Value& message) {
        exchange.respond({200,
                          {{"Content-Type", "application/json"}, {"Mcp-Session-Id", ""}},
                          reply_text(message["id"], Value::parse(R"({"protocolVersion":"2025-03-26"})"))});
    });
    auto session = HttpMcpSession::connect(http_server());
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->request("initialize", Value::object()));
    EXPECT_EQ(session->session_id(), "");
    ASSERT_TRUE(session->request("tools/call", Value::object()));
    EXPECT_EQ(m_server->requests().back().header("Mcp-Session-Id"), "");
}

TEST_F(McpHttp, RepliesOutsideTheProtocolFailWithTheirSentence) {
    const auto respond = [](int status, std::string body, test::HttpHeaders headers = {}) {
        return [=](test::HttpExchange& exchange, const Value&) { exchange.respond({status, headers, body}); };
    };
    const auto with_id = [](std::function<std::string(const Value& id)> body) {
        return [=](test::HttpExchange& exchange, const Value& message) {
            exchange.respond({200, {{"Content-Type", "text/event-stream"}}, body(message["id"])});
        };
    };
    // Exactly at the cap: a valid reply padded with white space.
    const std::string small = R"({"id":1,"jsonrpc":"2.0","result":{"protocolVersion":"x"}})";
    const std::string at_cap = small + std::string(MCP_MESSAGE_CAP - small.size(), ' ');
    struct Case {
        const char* name;
        const char* method;
        Override answer;
        std::string error;  // empty: the discovery succeeds
    };
    const std::vector<Case> cases = {
        {"server error status", "initialize", respond(500, "{}"), "HTTP MCP server returned status 500"},
        {"redirect is not followed", "initialize",
         respond(302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}), "HTTP MCP server returned status 302"},
        {"202 to a request", "tools/list", respond(202, ""), "HTTP MCP server returned a mismatched JSON-RPC id"},
        {"empty 200 to the notification", "notifications/initialized", respond(200, ""),
         "HTTP MCP server returned malformed JSON or SSE data"},
        {"textual id", "initialize", respond(200, R"({"id":"1","result":{"protocolVersion":"x"}})"),
         "HTTP MCP server returned a mismatched JSON-RPC id"},
        {"stream opening with a notification", "initialize",
         with_id([](const Value& id) {
             return "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\ndata: " +
                    reply_text(id, Value::parse(R"({"protocolVersion":"x"})")) + "\n\n";
         }),
         "HTTP MCP server returned a mismatched JSON-RPC id"},
        {"empty protocol version", "initialize", respond(200, R"({"id":1,"result":{"protocolVersion":"  "}})"),
         "MCP initialize response returned an empty protocolVersion"},
        {"tools missing", "tools/list", with_id([](const Value& id) { return "data: " + reply_text(id, {}) + "\n"; }),
         "MCP tools/list response omitted tools"},
        {"body of exactly 512 KiB", "initialize", respond(200, at_cap), ""},
        {"body one byte over 512 KiB", "initialize", respond(200, at_cap + " "),
         "HTTP MCP response exceeds the 512 KiB safety cap"},
        {"over the cap without a length", "initialize",
         [](test::HttpExchange& exchange, const Value&) {
             exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
             const std::string chunk(65536, ' ');
             for (int i = 0; i < 9 && exchange.send_chunk(chunk); ++i) {
             }
             exchange.end_chunked();
         },
         "HTTP MCP response exceeds the 512 KiB safety cap"},
        {"invalid UTF-8", "initialize", respond(200, "{\"id\":1,\"result\":\"\xff\"}"),
         "HTTP MCP response is not valid UTF-8"},
        {"connection reset", "initialize", [](test::HttpExchange& exchange, const Value&) { exchange.reset(); },
         "HTTP MCP request failed before a response was received"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(m_mutex);
            m_overrides.clear();
            m_overrides[c.method] = c.answer;
        }
        const auto tools = discover_mcp_tools(http_server(), {});
        if (c.error.empty()) {
            EXPECT_TRUE(tools) << tools.error();
        } else {
            ASSERT_FALSE(tools);
            EXPECT_EQ(tools.error(), c.error);
        }
    }
}

TEST_F(McpHttp, SlowServerIsCutAfterTenSeconds) {
    override_method("tools/call", [](test::HttpExchange& exchange, const Value&) {
        exchange.pause(std::chrono::seconds(30));
    });
    const auto outcome = call_mcp_tool(http_server(), {}, "remote.echo", Value::object());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "HTTP MCP request failed before a response was received");
}

TEST_F(McpHttp, UrlMustBeExplicitHttpWithoutCredentials) {
    const std::string port = std::to_string(m_server->port());
    struct Case {
        std::optional<std::string> url;
        std::string error;
    };
    const std::string explicit_only = "HTTP MCP URL must be an explicit http(s) URL without embedded credentials";
    const Case cases[] = {
        {std::nullopt, "HTTP MCP server requires a URL"},
        {"   ", "HTTP MCP server requires a URL"},
        {"not a url", "HTTP MCP server URL is invalid"},
        {"ftp://127.0.0.1/mcp", explicit_only},
        {"http://user:pw@127.0.0.1:" + port + "/mcp", explicit_only},
        {"http://user@127.0.0.1:" + port + "/mcp", explicit_only},
        {"http://:pw@127.0.0.1:" + port + "/mcp", explicit_only},
        {"file:///tmp/mcp", explicit_only},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.value_or("(none)"));
        types::RuvekMcpServer server = http_server();
        server.url = c.url;
        const auto tools = discover_mcp_tools(server, {});
        ASSERT_FALSE(tools);
        EXPECT_EQ(tools.error(), c.error);
    }
    EXPECT_EQ(m_server->request_count(), 0u);
}

}  // namespace http_test
}  // namespace talix::ruvek::mcp
