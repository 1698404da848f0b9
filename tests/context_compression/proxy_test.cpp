// The proxy status and the child environment edit against a real loopback
// HTTP peer standing in for the proxy: ready only on a loopback address that
// answers its health check, and the Claude child's base URL set only then.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "context_compression/proxy.h"
#include "process/command.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace talix::context_compression {
namespace proxy_test {

using namespace std::chrono_literals;

// A stand-in proxy whose health check answers `status`.
std::unique_ptr<test::HttpServer> proxy_answering(int status) {
    auto server = test::HttpServer::start_http(test::respond_with([status](const test::HttpRequest& request) {
        if (!request.path.ends_with(HEALTH_PATH)) return test::HttpResponse{404, {}, "not found"};
        return test::HttpResponse{status, {{"Content-Type", "application/json"}}, R"({"status":"ok"})"};
    }));
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
}

std::string local_base(const test::HttpServer& server) {
    return "http://127.0.0.1:" + std::to_string(server.port());
}

TEST(LoopbackCheck, AcceptsOnlyHttpUrlsOnThisComputer) {
    const struct {
        std::string url;
        bool accepted;
    } cases[] = {
        {"http://127.0.0.1:8787", true},
        {"http://127.0.0.1:8787/", true},
        {"http://127.1.2.3:9/v1", true},
        {"https://127.0.0.1", true},
        {"http://localhost:8787", true},
        {"HTTP://LocalHost:8787", true},
        {"http://[::1]:8787/", true},
        {"http://10.0.0.5:8787", false},
        {"http://192.168.1.2:8787", false},
        {"http://0.0.0.0:8787", false},
        {"http://128.0.0.1:8787", false},
        {"http://example.com:8787", false},
        {"http://127.0.0.1.example.com:8787", false},
        {"http://localhost.example.com:8787", false},
        {"http://[::2]:8787", false},
        {"http://[::ffff:10.0.0.1]:8787", false},
        {"ftp://127.0.0.1:8787", false},
        {"file:///tmp/x", false},
        {"127.0.0.1:8787", false},
        {"", false},
        {"http://", false},
        {std::string("http://127.0.0.1:8787\0@203.0.113.9/", 35), false},
        {"http://127.0.0.1:8787/\r\nHost: 203.0.113.9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto checked = check_loopback_url(c.url);
        EXPECT_EQ(checked.has_value(), c.accepted) << (checked ? "" : checked.error());
    }
    EXPECT_EQ(check_loopback_url("http://203.0.113.9:8787").error(),
              "The context-compression proxy URL 'http://203.0.113.9:8787' does not name this computer: only a "
              "proxy on 127.0.0.1, ::1 or localhost is used.");
    EXPECT_EQ(check_loopback_url("gopher://127.0.0.1").error(),
              "The context-compression proxy URL 'gopher://127.0.0.1' is not an http or https URL.");
}

TEST(TrailingSlashes, AreAllRemoved) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
        {"http://127.0.0.1:8787/", "http://127.0.0.1:8787"},
        {"http://127.0.0.1:8787///", "http://127.0.0.1:8787"},
        {"http://127.0.0.1:8787/v1/", "http://127.0.0.1:8787/v1"},
        {"///", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(without_trailing_slashes(in), out);
    }
}

TEST(ProxyStatus, ReadyOnlyWhenTheHealthCheckAnswers2xx) {
    auto healthy = proxy_answering(200);
    auto no_content = proxy_answering(204);
    auto failing = proxy_answering(503);
    auto redirecting = proxy_answering(302);
    ASSERT_TRUE(healthy && no_content && failing && redirecting);

    auto ready = probe_proxy(local_base(*healthy) + "//", std::string("lane-a"));
    EXPECT_TRUE(ready.ready) << ready.detail;
    EXPECT_EQ(ready.base_url, local_base(*healthy) + "//");
    EXPECT_EQ(ready.route, "lane-a");
    EXPECT_EQ(ready.detail, "The context-compression proxy at " + local_base(*healthy) + " is ready.");
    const auto requests = healthy->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/health");

    EXPECT_TRUE(probe_proxy(local_base(*no_content), std::nullopt).ready);

    for (const auto* server : {failing.get(), redirecting.get()}) {
        const auto status = probe_proxy(local_base(*server), std::nullopt);
        SCOPED_TRACE(status.detail);
        EXPECT_FALSE(status.ready);
        EXPECT_FALSE(status.route.has_value());
        EXPECT_TRUE(status.detail.starts_with("The context-compression proxy at " + local_base(*server) +
                                              " answered its health check with HTTP "));
    }

    // Stopped: nothing listens on the port any more.
    const std::string gone = local_base(*healthy);
    healthy->stop();
    const auto down = probe_proxy(gone, std::nullopt);
    EXPECT_FALSE(down.ready);
    EXPECT_TRUE(down.detail.starts_with("The context-compression proxy at " + gone + " did not answer: "))
        << down.detail;
}

TEST(ProxyStatus, AStalledProxyIsNotReady) {
    auto stalled = test::HttpServer::start_http([](test::HttpExchange& exchange) { exchange.pause(60s); });
    ASSERT_TRUE(stalled) << stalled.error();
    const auto status = probe_proxy(local_base(**stalled), std::nullopt);
    EXPECT_FALSE(status.ready);
    EXPECT_TRUE(status.detail.find("did not answer") != std::string::npos) << status.detail;
}

TEST(ProxyStatus, AnAddressOffThisComputerIsNeverProbed) {
    auto healthy = proxy_answering(200);
    ASSERT_TRUE(healthy);
    // The same port under a name that is not loopback.
    const std::string url = "http://talix-proxy.invalid:" + std::to_string(healthy->port());
    const auto status = probe_proxy(url, std::nullopt);
    EXPECT_FALSE(status.ready);
    EXPECT_EQ(status.detail, "The context-compression proxy URL '" + url +
                                 "' does not name this computer: only a proxy on 127.0.0.1, ::1 or localhost is used.");
    EXPECT_EQ(healthy->request_count(), 0u);
}

TEST(ProxyStatus, ReadsTheEnvironment) {
    auto healthy = proxy_answering(200);
    ASSERT_TRUE(healthy);
    test::ScopedEnv env;

    env.unset(URL_VARIABLE);
    env.unset(ROUTE_VARIABLE);
    auto status = current_proxy_status();
    EXPECT_EQ(status.base_url, "http://127.0.0.1:8787");
    EXPECT_FALSE(status.route.has_value());

    env.set(URL_VARIABLE, "  \t ");
    env.set(ROUTE_VARIABLE, "   ");
    status = current_proxy_status();
    EXPECT_EQ(status.base_url, "http://127.0.0.1:8787");
    EXPECT_FALSE(status.route.has_value());

    env.set(URL_VARIABLE, " " + local_base(*healthy) + "/ ");
    env.set(ROUTE_VARIABLE, " anthropic ");
    status = current_proxy_status();
    EXPECT_TRUE(status.ready) << status.detail;
    EXPECT_EQ(status.base_url, local_base(*healthy) + "/");
    EXPECT_EQ(status.route, "anthropic");
}

TEST(ApplyProxyEnv, SetsTheBaseUrlForClaudeChildrenOnlyWhenTheProxyIsReady) {
    auto healthy = proxy_answering(200);
    auto failing = proxy_answering(500);
    ASSERT_TRUE(healthy && failing);
    std::string stopped_url;
    {
        auto stopped = proxy_answering(200);
        ASSERT_TRUE(stopped);
        stopped_url = local_base(*stopped);
    }
    const std::string ready_url = local_base(*healthy);
    const struct {
        std::string name;
        std::string url;
        std::string kind;
        std::optional<std::string> expected;  // ANTHROPIC_BASE_URL set, or the command unchanged
    } cases[] = {
        {"claude-code", ready_url, "claude-code", ready_url},
        {"claude", ready_url, "claude", ready_url},
        {"trailing slashes", ready_url + "///", "claude-code", ready_url},
        {"a path", ready_url + "/anthropic/", "claude", ready_url + "/anthropic"},
        {"localhost", "http://localhost:" + std::to_string(healthy->port()) + "/", "claude-code",
         "http://localhost:" + std::to_string(healthy->port())},
        {"codex", ready_url, "codex", std::nullopt},
        {"kind case differs", ready_url, "Claude-Code", std::nullopt},
        {"empty kind", ready_url, "", std::nullopt},
        {"proxy failing", local_base(*failing), "claude-code", std::nullopt},
        {"proxy stopped", stopped_url, "claude-code", std::nullopt},
        {"off this computer", "http://198.51.100.7:8787", "claude-code", std::nullopt},
        {"not a URL", "proxy", "claude", std::nullopt},
    };
    test::ScopedEnv env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.set(URL_VARIABLE, c.url);
        process::Command command("claude");
        command.arg("--print").env("KEEP", "1");
        const auto before = command.env_edits();
        apply_proxy_env(command, c.kind);
        if (c.expected) {
            auto after = before;
            after["ANTHROPIC_BASE_URL"] = *c.expected;
            EXPECT_EQ(command.env_edits(), after);
        } else {
            EXPECT_EQ(command.env_edits(), before);
        }
        EXPECT_EQ(command.arguments(), std::vector<std::string>{"--print"});
    }
}

}  // namespace proxy_test
}  // namespace talix::context_compression
