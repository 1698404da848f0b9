#include "ruvek/runtime_provider/failure_words.h"

#include <gtest/gtest.h>

#include "process/capture.h"
#include "process/command.h"
#include "ruvek/runtime_provider/bounded_process.h"
#include "ruvek/runtime_provider/discovery.h"
#include "ruvek/runtime_provider/standin_fixture.h"
#include "support/temp_dir.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif

namespace talix::ruvek::runtime_provider {
namespace failure_words_test {

// Regression: a failed Claude Code turn (signed out, offline, a refused key)
// read "Runtime request failed … (the tool ended with exit code 1)" whatever
// the cause, as the tool says it in its JSON result on standard output and
// writes nothing to its error output. The result is read for what failed.
TEST(ClaudeFailureWords, TheJsonResultSaysWhatFailed) {
    const auto result = [](const std::string& members) {
        return R"({"type":"result","subtype":"success","is_error":true,)" + members + "}";
    };
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> sentence;
    };
    const std::string key = "sk-ant-api03-" + std::string(48, 'Z');
    const Case cases[] = {
        {"offline", result(R"j("api_error":"connection_failed","result":"API Error: Connection refused (ECONNREFUSED)")j"),
         std::string(CLAUDE_OFFLINE) + " Claude Code said: \"API Error: Connection refused (ECONNREFUSED)\""},
        {"signed out", result(R"j("api_error":null,"result":"Not logged in · Please run /login")j"),
         std::string(CLAUDE_NOT_SIGNED_IN) + " Claude Code said: \"Not logged in · Please run /login\""},
        {"sign-in refused", result(R"j("api_error_status":401,"result":"Please run /login · Credentials were refused")j"),
         std::string(CLAUDE_SIGN_IN_REFUSED) + " Claude Code said: \"Please run /login · Credentials were refused\""},
        {"limit", result(R"j("api_error_status":429,"result":"Claude usage limit reached.")j"),
         std::string(CLAUDE_LIMIT_REACHED) + " Claude Code said: \"Claude usage limit reached.\""},
        {"overloaded", result(R"j("api_error_status":529,"result":"API Error: Overloaded")j"),
         std::string(CLAUDE_SERVICE_TROUBLE) + " Claude Code said: \"API Error: Overloaded\""},
        {"something else, no words", result(R"j("result":7)j"), std::string(CLAUDE_DID_NOT_ANSWER)},
        {"a key in its words is not repeated", result("\"result\":\"" + key + "\""),
         std::string(CLAUDE_DID_NOT_ANSWER) + " Claude Code said: \"[redacted]\""},
        {"last line of a stream",
         "{\"type\":\"system\"}\n" + result(R"j("api_error":"connection_failed","result":"")j") + "\n",
         std::string(CLAUDE_OFFLINE)},
        {"a successful result", R"({"type":"result","is_error":false,"result":"hello"})", std::nullopt},
        {"not JSON", "Segmentation fault", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_failure_sentence(c.output), c.sentence);
    }
}

TEST(ClaudeFailureWords, TheSignInKindTellsWhatToDo) {
    struct Case {
        const char* status;
        std::string_view sentence;
    };
    const Case cases[] = {
        {R"({"loggedIn":false,"authMethod":"none"})", CLAUDE_NOT_SIGNED_IN},
        {R"({"loggedIn":"true","authMethod":"claude.ai"})", CLAUDE_NOT_SIGNED_IN},
        {R"({"loggedIn":true,"authMethod":"api_key","apiKeySource":"ANTHROPIC_API_KEY"})", CLAUDE_API_KEY_SIGN_IN},
        {R"({"loggedIn":true,"authMethod":"console","apiKeySource":"/login managed key"})", CLAUDE_API_KEY_SIGN_IN},
        {R"({"loggedIn":true,"authMethod":"oauth_token"})", CLAUDE_OTHER_SIGN_IN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        auto identity = claude_identity(c.status);
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error(), c.sentence);
    }
}

// The real Claude Code's own answers, not signed in and offline.
class PinnedClaudeFailures : public test::StandinFixture {
protected:
    void SetUp() override {
        test::StandinFixture::SetUp();
        if (HasFatalFailure()) return;
        m_folder = TALIX_CLAUDE_CLI;
        if (m_folder.empty() || !std::filesystem::exists(m_folder / "claude"))
            GTEST_SKIP() << "the pinned Claude Code is not installed";
        m_env.set("PATH", m_folder.string() + ":/usr/bin:/bin");
        test::point_proxies_at_a_dead_port(m_env);
    }

    // One headless turn as TALIX Core asks it, through the bounded runner.
    Result<std::string> turn(std::vector<std::string> env) {
        BoundedRun run;
        run.program = m_folder / "claude";
        run.args = {"--print", "--output-format", "json", "--model", "claude-sonnet-4-5"};
        run.input = "Say hello.";
        run.working_dir = m_dir->path();
        run.time_limit = std::chrono::seconds(120);
        run.explain_failure = claude_failure_sentence;
        for (std::size_t i = 0; i + 1 < env.size(); i += 2) m_env.set(env[i], env[i + 1]);
        return bounded_process_inner(run);
    }

    std::filesystem::path m_folder;
};

TEST_F(PinnedClaudeFailures, SignedOutAndOfflineTurnsSayWhatFailed) {
    auto signed_out = turn({});
    ASSERT_FALSE(signed_out);
    EXPECT_TRUE(signed_out.error().starts_with(CLAUDE_NOT_SIGNED_IN)) << signed_out.error();

    // A key in the tool's own settings and its model service at a closed
    // loopback port: the connection fails (at once, not after the tool's
    // minutes of retries).
    auto closed = talix::test::RefusingLoopbackPort::open();
    ASSERT_TRUE(closed) << closed.error();
    ASSERT_TRUE(m_dir->write_file("claude-settings/settings.json",
                                  R"({"env":{"CLAUDE_CODE_MAX_RETRIES":"0","ANTHROPIC_API_KEY":"sk-ant-offline-test-key","ANTHROPIC_BASE_URL":"http://127.0.0.1:)" +
                                      std::to_string(closed->port()) + R"("}})"));
    auto offline = turn({"CLAUDE_CONFIG_DIR", (m_dir->path() / "claude-settings").string()});
    ASSERT_FALSE(offline);
    EXPECT_TRUE(offline.error().starts_with(CLAUDE_OFFLINE)) << offline.error();
}

// Regression: signed out, "auth status --json" says so and exits with
// status 1, and checked discovery reported the runner's failure instead.
// Regression: with ANTHROPIC_API_KEY in the environment (how every other
// caller finds the tool signed in), discovery asked the tool without it and
// said "not signed in".
TEST_F(PinnedClaudeFailures, DiscoveryNamesTheSignInTheToolHas) {
    struct Case {
        const char* name;
        const char* key_variable;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"signed out", nullptr, CLAUDE_NOT_SIGNED_IN},
        {"API key in the environment", "ANTHROPIC_API_KEY", CLAUDE_API_KEY_SIGN_IN},
        {"auth token in the environment", "ANTHROPIC_AUTH_TOKEN", CLAUDE_OTHER_SIGN_IN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_env.unset("ANTHROPIC_API_KEY");
        m_env.unset("ANTHROPIC_AUTH_TOKEN");
        if (c.key_variable) m_env.set(c.key_variable, "sk-ant-environment-test-key");
        auto found = discover_checked("claude-code", nullptr);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), c.sentence);
        EXPECT_EQ(leftovers(), 0);
    }
}

}  // namespace failure_words_test
}  // namespace talix::ruvek::runtime_provider
