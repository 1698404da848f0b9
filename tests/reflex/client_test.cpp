#include "reflex/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/http_server.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::reflex {
namespace client_test {

using test::HttpExchange;
using test::TempDir;

// A stand-in of the Pel service: the reply is chosen by `mode`.
class PelStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        auto keyring = test::KeyringSession::start();
        ASSERT_TRUE(keyring.has_value()) << keyring.error();
        m_keyring = std::move(*keyring);
        m_dir.emplace(TempDir::create("pel").value());
        auto server = test::HttpServer::start_https([this](HttpExchange& ex) { serve(ex); });
        ASSERT_TRUE(server.has_value()) << server.error();
        m_server = std::move(*server);
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_dir->path().string());
        m_env.set(PEL_URL_VARIABLE, m_server->url(""));
        m_env.set(PEL_CA_FILE_VARIABLE, m_server->ca_file().string());
        ASSERT_TRUE(reflex_set_key("pel-secret-key-9876").has_value());
        ASSERT_TRUE(reflex_save_config(true, "pel-latest", false).has_value());
    }

    void serve(HttpExchange& ex) {
        const std::string m = mode.load();
        if (m == "slow") {
            ex.pause(std::chrono::milliseconds(900));
            ex.respond({200, {}, R"({"answers":{}})"});
        } else if (m == "500") {
            ex.respond({500, {}, "oops"});
        } else if (m == "not json") {
            ex.respond({200, {}, "answers: yes"});
        } else if (m == "answers array") {
            ex.respond({200, {}, R"({"answers":[]})"});
        } else if (m == "no answers") {
            ex.respond({200, {}, R"({"model":"x"})"});
        } else if (m == "odd usage") {
            ex.respond({200, {}, R"({"answers":{},"model":7,"usage":{"input_tokens":1.5,"output_tokens":-3}})"});
        } else {
            ex.respond({200, {}, R"({"answers":{"stakes":{"noul":0.9}},"model":"pel-7","usage":{"input_tokens":1000000,"output_tokens":9}})"});
        }
    }

    json::Value questions() {
        json::Value q = json::Value::object();
        q["stakes"] = noul("Would it spend?", "yes", "no");
        return q;
    }

    std::unique_ptr<test::KeyringSession> m_keyring;
    std::optional<TempDir> m_dir;
    std::unique_ptr<test::HttpServer> m_server;
    test::ScopedEnv m_env;
    std::atomic<const char*> mode{"ok"};
};

TEST_F(PelStandIn, AnsweredCallIsCostedLoggedAndReturned) {
    auto call = ask("state text", questions(), "stakes");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->model, "pel-7");
    EXPECT_EQ(call->input_tokens, 1000000u);
    EXPECT_EQ(call->output_tokens, 9u);
    EXPECT_DOUBLE_EQ(call->cost_usd, 0.042);
    EXPECT_EQ(call->answers["stakes"]["noul"], 0.9);
    EXPECT_FALSE(call->error.has_value());

    const auto requests = m_server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/systemone");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer pel-secret-key-9876");
    EXPECT_TRUE(requests[0].body.starts_with(R"({"model":"pel-latest","questions":{"stakes":{"criteria")"))
        << requests[0].body;
    const auto logged = read_calls(m_dir->path());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(call_json(logged[0]), call_json(*call));
    EXPECT_EQ(call_json(*call).find("pel-secret-key"), std::string::npos);
}

TEST_F(PelStandIn, FailedCallsAreLoggedWithTheirCodeAndNotReturned) {
    struct Case {
        const char* mode;
        const char* error;
    };
    for (const auto& c : {Case{"500", "http_500"}, Case{"not json", "invalid_json"},
                          Case{"answers array", "missing_answers"}, Case{"no answers", "missing_answers"},
                          Case{"slow", "timeout_or_transport"}}) {
        SCOPED_TRACE(c.mode);
        mode = c.mode;
        EXPECT_FALSE(ask("s", questions(), "stakes").has_value());
        const auto logged = read_calls(m_dir->path());
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back().error, c.error);
        EXPECT_TRUE(logged.back().answers.is_null());
        EXPECT_EQ(logged.back().input_tokens, 0u);
        EXPECT_EQ(logged.back().cost_usd, 0.0);
        EXPECT_EQ(logged.back().model, "pel-latest");
    }
    // The settings test hands back even a failed record.
    mode = "500";
    auto tested = reflex_test();
    ASSERT_TRUE(tested.has_value()) << tested.error();
    ASSERT_TRUE(tested->has_value());
    EXPECT_EQ((*tested)->error, "http_500");
    EXPECT_EQ((*tested)->purpose, "settings_test");
}

TEST_F(PelStandIn, OddUsageAndModelCountAsAbsent) {
    mode = "odd usage";
    auto call = ask("s", questions(), "stakes");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->input_tokens, 0u);
    EXPECT_EQ(call->output_tokens, 0u);
    EXPECT_EQ(call->model, "pel-latest");
}

TEST_F(PelStandIn, ShadowComparesTheCandidateWithTheOldRule) {
    struct Case {
        const char* mode;
        std::string candidate;
        const char* comparison;
        const char* candidate_rule;
    };
    for (const auto& c : {Case{"ok", "confirm", "AGREE", "confirm"}, Case{"ok", "Confirm", "DIFF", "Confirm"},
                          Case{"500", "never called", "FALLBACK", "confirm"}}) {
        SCOPED_TRACE(c.comparison);
        mode = c.mode;
        bool called = false;
        auto call = ask_inner(m_dir->path(), "s", questions(), "stakes", ShadowRequest{"confirm", [&](const Call&) {
                                                                                      called = true;
                                                                                      return c.candidate;
                                                                                  }});
        ASSERT_TRUE(call.has_value());
        EXPECT_EQ(call->comparison, c.comparison);
        EXPECT_EQ(call->old_rule, "confirm");
        EXPECT_EQ(call->candidate_rule, c.candidate_rule);
        EXPECT_EQ(called, std::string(c.mode) == "ok");
    }
}

TEST_F(PelStandIn, NoRequestWithoutKeyWhenDisabledOrOverPlainHttp) {
    ASSERT_TRUE(reflex_save_config(false, "pel-latest", false).has_value());
    EXPECT_FALSE(ask("s", questions(), "stakes").has_value());
    EXPECT_EQ(m_server->request_count(), 0u);
    EXPECT_TRUE(read_calls(m_dir->path()).empty());
    // The settings test goes through while the gates are disabled.
    ASSERT_TRUE(reflex_test().value().has_value());
    EXPECT_EQ(m_server->request_count(), 1u);

    // A plain-HTTP host is refused before anything is sent: the key never
    // travels in clear.
    m_env.set(PEL_URL_VARIABLE, "http://127.0.0.1:" + std::to_string(m_server->port()));
    auto refused = reflex_test().value();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->error, "client");
    EXPECT_EQ(m_server->request_count(), 1u);

    ASSERT_TRUE(reflex_clear_key().has_value());
    EXPECT_FALSE(reflex_test().value().has_value());
    EXPECT_EQ(m_server->request_count(), 1u);
}

}  // namespace client_test
}  // namespace talix::reflex
