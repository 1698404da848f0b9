// The http.fetch tool: a table of argument cases with their sentences or
// normalised requests, the consent card with its local-address warning, and
// real exchanges with a loopback server (redirect not followed, error status,
// bounded and endless bodies, a peer slower than the time-out, exactly the
// headers the call allows).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "ruvek/tool_runtime/arguments.h"
#include "ruvek/tool_runtime/environment.h"
#include "ruvek/tool_runtime/http_fetch.h"
#include "ruvek/tools/builtin_tools.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace talix::ruvek::tool_runtime {
namespace http_fetch_test {

TEST(HttpFetchRequest, ParseNormalisesOrRefusesWithTheSentence) {
    struct Case {
        json::Value arguments;
        std::string expected;  // "url|method|timeout|maxBytes" or "!" + error
    };
    const Case cases[] = {
        {{{"url", " HTTP://Example.COM "}}, "http://example.com/|GET|8000|131072"},
        {{{"url", "https://example.com/a?b=1"}, {"method", "post"}, {"body", "  x  "}},
         "https://example.com/a?b=1|POST|8000|131072"},
        {{{"url", "http://h"}, {"timeoutMs", 50}, {"maxBytes", 0}}, "http://h/|GET|100|1"},
        {{{"url", "http://h"}, {"timeoutMs", 60000}, {"maxBytes", 10000000}}, "http://h/|GET|15000|524288"},
        {{{"url", "http://h"}, {"timeoutMs", "900"}, {"maxBytes", -1}}, "http://h/|GET|8000|131072"},
        {{{"url", "file:///etc/passwd"}}, "!http.fetch allows only http:// and https:// URLs; file:// is refused"},
        {{{"url", "ftp://example.com/x"}}, "!http.fetch allows only http:// and https:// URLs; file:// is refused"},
        {{{"url", "data:text/plain,hello"}}, "!http.fetch allows only http:// and https:// URLs; file:// is refused"},
        {{{"url", "not a url"}}, "!http.fetch URL is invalid"},
        {{{"url", "http://user@example.com/"}}, "!http.fetch refuses credentials embedded in URLs"},
        {{{"url", "http://:pw@example.com/"}}, "!http.fetch refuses credentials embedded in URLs"},
        {{{"url", "http://u:p@example.com/"}}, "!http.fetch refuses credentials embedded in URLs"},
        {{{"url", "http://h"}, {"method", "PUT"}}, "!http.fetch method must be GET or POST"},
        {{{"url", "http://h"}, {"method", " "}}, "!http.fetch method must be GET or POST"},
        {{{"url", "http://h"}, {"method", "GETGETGET"}}, "!Tool argument method exceeds 8 bytes"},
        {{{"url", "http://h"}, {"method", nullptr}}, "!Tool argument method must be a string"},
        {{{"url", "http://h"}, {"body", ""}}, "!http.fetch GET requests cannot include a body"},
        {{{"url", "http://h"}, {"method", "POST"}, {"contentType", "application/json"}}, "http://h/|POST|8000|131072"},
        {{{"url", "http://h"}, {"method", "POST"}, {"contentType", "text/plain; Cookie=a"}},
         "!http.fetch content type is unsafe"},
        {{{"url", "http://h"}, {"method", "POST"}, {"contentType", "x AUTHORIZATION y"}},
         "!http.fetch content type is unsafe"},
        {{{"url", "http://h"}, {"method", "POST"}, {"contentType", "text/plain\r\nX-Evil: 1"}},
         "!http.fetch content type is unsafe"},
        {{{"url", ""}}, "!Tool arguments require a non-empty url"},
        {{{"url", "http://h/" + std::string(4096, 'a')}}, "!Tool argument url exceeds 4096 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump().substr(0, 120));
        const auto request = HttpRequest::parse(c.arguments);
        const std::string got =
            request ? request->url + "|" + request->method + "|" + std::to_string(request->timeout.count()) + "|" +
                          std::to_string(request->max_bytes)
                    : "!" + request.error();
        EXPECT_EQ(got, c.expected);
    }
    EXPECT_EQ(HttpRequest::parse({{"url", "https://example.com"}, {"method", "POST"}, {"body", "  x  "}})->body, "x");
}

TEST(HttpFetchRequest, HostWarningNamesLocalAndPrivateAddresses) {
    struct Case {
        const char* host;
        bool warned;
    };
    const Case cases[] = {
        {"localhost", true}, {"127.0.0.1", true},  {"127.9.9.9", true},  {"[::1]", true},
        {"0.0.0.0", true},   {"10.1.2.3", true},   {"172.16.0.1", true}, {"172.32.0.1", false},
        {"192.168.1.1", true}, {"169.254.169.254", true}, {"[fe80::1]", true}, {"[fd00::1]", true},
        {"[::ffff:192.168.0.1]", true}, {"example.com", false}, {"8.8.8.8", false}, {"[2001:db8::1]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(local_host_warning(c.host).has_value(), c.warned);
    }
}

class HttpFetchToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_temp.emplace(test::TempDir::create("ruvek-fetch").value());
        env.emplace(RuvekToolEnvironment::open(m_temp->path()).value());
        server = test::HttpServer::start_http([](test::HttpExchange& exchange) {
            const std::string& path = exchange.request().path;
            if (path == "/redirect") {
                exchange.respond({302, {{"Location", "/secret"}}, "moved"});
            } else if (path == "/missing") {
                exchange.respond({404, {{"Content-Type", "text/plain"}}, "nope"});
            } else if (path == "/large") {
                exchange.respond({200, {{"Content-Type", "text/plain"}}, std::string(200000, 'L')});
            } else if (path == "/endless") {
                if (!exchange.begin_chunked(200, {{"Content-Type", "text/plain"}})) return;
                const std::string chunk(8192, 'E');
                for (int i = 0; i < 100000 && exchange.send_chunk(chunk); ++i) {
                }
            } else if (path == "/slow") {
                exchange.pause(std::chrono::seconds(5));
                exchange.respond({200, {}, "late"});
            } else if (path == "/odd-type") {
                exchange.respond({200, {{"Content-Type", "text/plain; x=\xe9"}}, "ok"});
            } else {
                exchange.respond({200, {{"Content-Type", "text/plain"}}, "hello " + exchange.request().method + " " +
                                                                             exchange.request().body});
            }
        }).value();
    }
    Result<RuvekToolExecution> fetch(json::Value arguments) { return env->execute("http.fetch", arguments); }

    std::optional<test::TempDir> m_temp;
    std::optional<RuvekToolEnvironment> env;
    std::unique_ptr<test::HttpServer> server;
};

TEST_F(HttpFetchToolTest, ReportsStatusBodyAndReceiptWithoutFollowingRedirects) {
    struct Case {
        std::string path;
        long status;
        bool ok;
        std::string body;
        bool truncated;
        std::uint64_t kept;
    };
    const std::string marker(truncation_marker);
    const Case cases[] = {
        {"/hello", 200, true, "hello GET ", false, 10},
        {"/redirect", 302, false, "moved", false, 5},
        {"/missing", 404, false, "nope", false, 4},
        {"/large", 200, true, std::string(131072, 'L') + marker, true, 131072},
        {"/endless", 200, true, std::string(131072, 'E') + marker, true, 131072},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const json::Value arguments = {{"url", server->url(c.path)}};
        const auto result = fetch(arguments);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->output.at("status"), c.status);
        EXPECT_EQ(result->output.at("ok"), c.ok);
        EXPECT_EQ(result->output.at("body").get<std::string>(), c.body);
        EXPECT_EQ(result->output.at("truncated"), c.truncated);
        EXPECT_EQ(result->output.at("url"), server->url(c.path));
        EXPECT_EQ(result->proof.at("bytesReturned"), c.kept);
        EXPECT_EQ(result->proof.at("host"), "127.0.0.1");
        EXPECT_EQ(result->proof.at("method"), "GET");
        EXPECT_EQ(result->proof.at("redirects"), false);
        EXPECT_EQ(result->proof.at("argumentHash"), argument_hash(arguments));
        EXPECT_EQ(result->summary, "Ruvek completed a consented bounded HTTP request");
    }
    for (const auto& request : server->requests()) EXPECT_NE(request.path, "/secret");

    const auto tiny = fetch({{"url", server->url("/large")}, {"maxBytes", 0}}).value();
    EXPECT_EQ(tiny.output.at("body").get<std::string>(), "L" + marker);
    EXPECT_EQ(tiny.output.at("contentType"), "text/plain");
    EXPECT_TRUE(fetch({{"url", server->url("/odd-type")}}).value().output.at("contentType").is_null());
}

TEST_F(HttpFetchToolTest, SendsOnlyTheVettedHeadersAndStopsAtTheTimeOut) {
    const auto posted = fetch({{"url", server->url("/echo")},
                               {"method", "post"},
                               {"body", "  payload  "},
                               {"contentType", "application/json"}});
    ASSERT_TRUE(posted.has_value()) << posted.error();
    EXPECT_EQ(posted->output.at("body"), "hello POST payload");
    const auto bare = fetch({{"url", server->url("/echo")}, {"method", "POST"}});
    ASSERT_TRUE(bare.has_value()) << bare.error();
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Content-Type").value_or(""), "application/json");
    EXPECT_FALSE(requests[1].header("Content-Type").has_value());
    EXPECT_EQ(requests[1].body, "");
    for (const auto& request : requests) {
        EXPECT_FALSE(request.header("Cookie").has_value());
        EXPECT_FALSE(request.header("Authorization").has_value());
    }

    const auto slow = fetch({{"url", server->url("/slow")}, {"timeoutMs", 300}});
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().rfind("Bounded HTTP request failed: ", 0), 0u) << slow.error();
}

TEST_F(HttpFetchToolTest, ConsentCardShowsTheNormalisedRequestAndWarnsAboutLocalHosts) {
    types::RuvekToolSpec spec;
    for (auto& entry : tools::builtin_tool_specs())
        if (entry.tool_id == "http.fetch") spec = entry;
    RuvekToolEnvironment bounded = *env;
    bounded.set_max_timeout(std::chrono::seconds(2));
    const json::Value arguments = {{"url", "HTTPS://Example.COM"}, {"method", "POST"}, {"body", " ab "},
                                   {"timeoutMs", 9000}};
    const json::Value card = bounded.preview(spec, arguments).value();
    EXPECT_EQ(card.at("kind"), "network_consent");
    EXPECT_EQ(card.at("url"), "https://example.com/");
    EXPECT_EQ(card.at("host"), "example.com");
    EXPECT_EQ(card.at("method"), "POST");
    EXPECT_EQ(card.at("bodyBytes"), 2);
    EXPECT_EQ(card.at("timeoutMs"), 2000);
    EXPECT_EQ(card.at("maxBytes"), 131072);
    EXPECT_EQ(card.at("credentialForwarding"), false);
    EXPECT_EQ(card.at("redirects"), false);
    EXPECT_TRUE(card.at("hostWarning").is_null());
    EXPECT_EQ(card.at("argumentHash"), argument_hash(arguments));

    const json::Value local = env->preview(spec, {{"url", server->url("/x")}}).value();
    EXPECT_TRUE(local.at("hostWarning").is_string());
    EXPECT_EQ(env->preview(spec, {{"url", "file:///etc/passwd"}}).has_value(), false);
}

}  // namespace http_fetch_test
}  // namespace talix::ruvek::tool_runtime
