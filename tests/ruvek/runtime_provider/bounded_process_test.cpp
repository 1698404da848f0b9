#include "ruvek/runtime_provider/bounded_process.h"

#include <atomic>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "process/command.h"
#include "ruvek/runtime_provider/standin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::ruvek::runtime_provider {
namespace bounded_process_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

class BoundedProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = TempDir::create("rp-run");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
    }
    BoundedRun run_of(std::string_view body, std::string input = {}) {
        BoundedRun run;
        run.program = test::write_script(*m_dir, "tool-" + std::to_string(m_scripts++), body);
        run.input = std::move(input);
        run.working_dir = m_dir->path();
        run.time_limit = 20s;
        return run;
    }
    std::optional<TempDir> m_dir;
    int m_scripts = 0;
};

TEST_F(BoundedProcessTest, RunOutcomesFollowTheResultOrder) {
    const std::string cap(RUN_OUTPUT_CAP, 'x');
    struct Case {
        const char* name;
        std::string body;
        std::string input;
        std::chrono::milliseconds limit;
        Result<std::string> expected;
    };
    const Case cases[] = {
        {"output returned", "cat; printf ' done'", "prompt", 20000ms, std::string("prompt done")},
        // Regression: a failed tool gave only "check sign-in, quota, and model
        // availability"; the sentence now says how it ended and its last error
        // line (never its output, which may carry the conversation), screened.
        {"non-zero exit", "echo partial; exit 3", "", 20000ms,
         fail(std::string(RUN_FAILED) + " (the tool ended with exit code 3)")},
        {"non-zero exit with an error line", "echo partial; printf 'warming up\\nAPI Error: Connection error.\\n\\n' >&2; exit 1",
         "", 20000ms,
         fail(std::string(RUN_FAILED) + " (the tool ended with exit code 1; its last error line: \"API Error: Connection error.\")")},
        // Regression: a line holding a key was replaced whole, and the advice
        // in it went with the key.
        {"an error line with a key",
         "echo 'Invalid key sk-proj-abcdefghijklmnopqrstuvwx was revoked; run claude login' >&2; exit 1", "", 20000ms,
         fail(std::string(RUN_FAILED) +
              " (the tool ended with exit code 1; its last error line: \"Invalid key [redacted] was revoked; run claude "
              "login\")")},
        {"killed by a signal", "kill -9 $$", "", 20000ms, fail(std::string(RUN_FAILED) + " (the tool ended with signal 9)")},
        {"deadline", "exec sleep 30", "", 200ms, fail(std::string(RUN_TIMED_OUT))},
        {"exactly the cap", "head -c 4194304 /dev/zero | tr '\\0' x", "", 20000ms, cap},
        {"one byte past the cap", "head -c 4194305 /dev/zero", "", 20000ms, fail(std::string(RUN_OUTPUT_EXCEEDED))},
        {"past the cap on standard error", "head -c 4194305 /dev/zero >&2", "", 20000ms,
         fail(std::string(RUN_OUTPUT_EXCEEDED))},
        {"input of exactly the limit", "wc -c", std::string(RUN_INPUT_LIMIT, 'p'), 20000ms, std::string("1048576\n")},
        {"clean exit without reading the input", "exit 0", std::string(RUN_INPUT_LIMIT, 'p'), 20000ms,
         fail("Runtime input was not fully delivered")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedRun run = run_of(c.body, c.input);
        run.time_limit = c.limit;
        auto out = bounded_process_inner(run);
        ASSERT_EQ(out.has_value(), c.expected.has_value()) << (out ? out->substr(0, 80) : out.error());
        if (out) {
            EXPECT_EQ(out->size(), c.expected->size());
            EXPECT_TRUE(*out == *c.expected);
        } else {
            EXPECT_EQ(out.error(), c.expected.error());
        }
    }
}

TEST_F(BoundedProcessTest, OversizeInputIsRefusedBeforeTheGuardOrAnyStart) {
    BoundedRun run = run_of("touch started", std::string(RUN_INPUT_LIMIT + 1, 'p'));
    int guard_calls = 0;
    run.guard = [&]() -> Result<void> {
        ++guard_calls;
        return {};
    };
    auto out = bounded_process_inner(run);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Runtime request exceeds the input limit");
    EXPECT_EQ(guard_calls, 0);
    EXPECT_FALSE(fs::exists(m_dir->path() / "started"));
}

TEST_F(BoundedProcessTest, MissingProgramIsUnavailable) {
    BoundedRun run = run_of("true");
    run.program = m_dir->path() / "no-such-tool";
    auto out = bounded_process_inner(run);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), RUN_UNAVAILABLE);
}

TEST_F(BoundedProcessTest, GrandchildHoldingThePipesIsKilledWithTheGroup) {
    // The tool leaves a child behind that keeps standard output open.
    BoundedRun run = run_of("sleep 60 & echo $! > grandchild.pid; echo answer");
    auto out = bounded_process_inner(run);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "answer\n");
    auto pid_text = test::read_text_file(m_dir->path() / "grandchild.pid");
    ASSERT_TRUE(pid_text);
    const pid_t grandchild = static_cast<pid_t>(std::stol(*pid_text));
    EXPECT_TRUE(test::becomes_dead(grandchild));
}

TEST_F(BoundedProcessTest, GuardStopsARunningToolAndCanRefuseAFinishedOne) {
    {
        SCOPED_TRACE("refusing while the tool runs");
        BoundedRun run = run_of("echo $$ > tool.pid; exec sleep 60");
        const fs::path pid_file = m_dir->path() / "tool.pid";
        run.guard = [&]() -> Result<void> {
            if (fs::exists(pid_file) && fs::file_size(pid_file) > 0) return fail("Core runtime selection changed; request cancelled");
            return {};
        };
        auto out = bounded_process_inner(run);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "Core runtime selection changed; request cancelled");
        auto pid_text = test::read_text_file(pid_file);
        ASSERT_TRUE(pid_text);
        EXPECT_TRUE(test::becomes_dead(static_cast<pid_t>(std::stol(*pid_text))));
    }
    {
        SCOPED_TRACE("refusing only after a clean exit");
        // While the loop polls, the tool is running or an unreaped zombie, so
        // its pid exists; only after the stop has reaped it does the pid
        // vanish, which makes the final guard call the only refusing one.
        BoundedRun run = run_of("echo $$ > done.pid; echo good answer");
        const fs::path pid_file = m_dir->path() / "done.pid";
        int refusals = 0;
        run.guard = [&]() -> Result<void> {
            auto text = test::read_text_file(pid_file);
            if (text && !text->empty() && !test::process_exists(static_cast<pid_t>(std::stol(*text)))) {
                ++refusals;
                return fail("Runtime request cancelled because the active account changed");
            }
            return {};
        };
        auto out = bounded_process_inner(run);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "Runtime request cancelled because the active account changed");
        EXPECT_EQ(refusals, 1);
    }
}

TEST_F(BoundedProcessTest, HomesAndProbePortSetTheirVariables) {
    test::ScopedEnv env;
    env.set("OPENAI_API_KEY", "sk-real");
    env.set("LANG", "C.UTF-8");
    const fs::path iso = m_dir->path() / "iso";
    const fs::path priv = m_dir->path() / "priv";
    struct Case {
        const char* name;
        std::optional<fs::path> isolation;
        std::optional<std::uint16_t> port;
        std::optional<fs::path> private_home;
        std::map<std::string, std::optional<std::string>> expected;
    };
    const std::string dead = std::string(DEAD_PROXY);
    const Case cases[] = {
        {"plain", std::nullopt, std::nullopt, std::nullopt,
         {{"OPENAI_API_KEY", std::nullopt}, {"LANG", "C.UTF-8"}, {"ANTHROPIC_BASE_URL", std::nullopt}}},
        {"isolation home and probe port", iso, 40123, std::nullopt,
         {{"HOME", iso.string()},
          {"CODEX_HOME", iso.string()},
          {"CLAUDE_CONFIG_DIR", (iso / ".claude").string()},
          {"XDG_CACHE_HOME", iso.string()},
          {"OPENAI_API_KEY", std::string(PLACEHOLDER_API_KEY)},
          {"ANTHROPIC_API_KEY", std::string(PLACEHOLDER_API_KEY)},
          {"ANTHROPIC_BASE_URL", "http://127.0.0.1:40123"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"HTTPS_PROXY", dead}, {"HTTP_PROXY", dead}, {"ALL_PROXY", dead},
          {"https_proxy", dead}, {"http_proxy", dead}, {"all_proxy", dead},
          {"NO_PROXY", "127.0.0.1,localhost"}, {"no_proxy", "127.0.0.1,localhost"}}},
        {"probe port ignored without an isolation home", std::nullopt, 40123, std::nullopt,
         {{"ANTHROPIC_BASE_URL", std::nullopt}, {"ANTHROPIC_API_KEY", std::nullopt}}},
        {"private home wins", iso, std::nullopt, priv,
         {{"HOME", priv.string()},
          {"CODEX_HOME", priv.string()},
          {"XDG_CONFIG_HOME", priv.string()},
          {"XDG_RUNTIME_DIR", (priv / "runtime").string()},
          {"CLAUDE_CONFIG_DIR", (iso / ".claude").string()},
          {"ANTHROPIC_BASE_URL", std::nullopt}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedRun run = run_of("env");
        run.isolation_home = c.isolation;
        run.probe_port = c.port;
        run.private_home = c.private_home;
        auto out = bounded_process_inner(run);
        ASSERT_TRUE(out) << out.error();
        std::map<std::string, std::string> seen;
        std::size_t start = 0;
        while (start < out->size()) {
            auto end = out->find('\n', start);
            std::string line = out->substr(start, end - start);
            start = end == std::string::npos ? out->size() : end + 1;
            auto eq = line.find('=');
            if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
        }
        for (const auto& [name, value] : c.expected) {
            SCOPED_TRACE(name);
            if (value) {
                ASSERT_TRUE(seen.contains(name));
                EXPECT_EQ(seen[name], *value);
            } else {
                EXPECT_FALSE(seen.contains(name));
            }
        }
    }
}

TEST(OwnedChildTest, StopKillsTheGroupOnceAndKeepsTheStatus) {
    process::Command command("/bin/sh");
    command.args({"-c", "exit 4"});
    auto child = command.spawn();
    ASSERT_TRUE(child) << child.error();
    OwnedChild owned(std::move(*child));
    ASSERT_TRUE(owned.child().wait_until_exited(std::nullopt));
    auto first = owned.stop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code(), 4);
    EXPECT_TRUE(owned.stopped());
    EXPECT_EQ(owned.stop(), first);
}

}  // namespace bounded_process_test
}  // namespace talix::ruvek::runtime_provider
