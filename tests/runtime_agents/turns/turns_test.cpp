// Phone turns carried end to end by the scheduler and the runner: queued rows
// of a real workspace database are claimed, the real pinned Claude Code or
// Codex runs offline against its loopback model stand-in, and the outcome,
// the events and the tool's session are read back from the store. The
// supervision cases stop real tool processes and check that none is left.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "runtime_agents/environment.h"
#include "runtime_agents/fixture.h"
#include "runtime_agents/runner.h"
#include "runtime_agents/schedule.h"
#include "runtime_agents/turn_runner.h"
#include "process/command.h"
#include "support/build_tree.h"
#include "support/http_server.h"
#include "support/model_api_standins.h"
#include "support/process_probe.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif
#ifndef TALIX_CODEX_CLI
#define TALIX_CODEX_CLI ""
#endif
#ifndef TALIX_RUNTIME_AGENTS_TURN_HOST
#define TALIX_RUNTIME_AGENTS_TURN_HOST ""
#endif

namespace talix::runtime_agents {
namespace turns_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::OWNER;

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all);
}

bool group_alive(std::int64_t group) { return group > 1 && ::kill(static_cast<pid_t>(-group), 0) == 0; }

// The desktop side of phone turns over the fixture's workspace: an
// environment whose tools are the pinned ones (or a test's script), the
// loopback model service and a counter of the turn-changed hook.
class TurnsTest : public testing::AgentsWorkspaceTest {
protected:
    void SetUp() override {
        AgentsWorkspaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_home = m_dir->path() / "home";
        fs::create_directories(m_home);
        m_environment = RuntimeAgentsEnv::make(m_home, "desk");
        const fs::path root = m_dir->path();
        m_environment->open_db = [root]() { return workspace::open_database(root); };
        m_environment->probe_runtime = [](std::string_view) { return std::optional<std::pair<bool, bool>>({true, true}); };
        m_environment->resolve_claude = [this]() -> std::optional<std::string> { return m_claude_path; };
        m_environment->resolve_codex = [this]() -> std::optional<std::string> { return m_codex_path; };
        auto rings = m_rings;
        m_environment->ring_doorbell = [rings](std::string) { ++*rings; };
        test::dead_proxies(m_env);
        m_env.set("HOME", m_home.string());
        runner::fail_turn_thread_starts_for_testing(false);
    }
    void TearDown() override {
        if (m_script) m_script->holding = false;
        wait_until_idle();
        if (m_server) m_server->stop();
        AgentsWorkspaceTest::TearDown();
    }

    // Starts the model stand-in and points the tool at it; false (skipped)
    // when the pinned tool is not installed.
    bool use_tool(bool claude, std::string codex_prelude = {}) {
        const fs::path tool = claude ? fs::path(TALIX_CLAUDE_CLI) / "claude"
                                     : fs::path(TALIX_CODEX_CLI) / "@openai" / "codex" / "bin" / "codex.js";
        if (std::string_view(claude ? TALIX_CLAUDE_CLI : TALIX_CODEX_CLI).empty() || !fs::exists(tool)) return false;
        auto handler = claude ? test::messages_api(m_script) : test::responses_api(m_script);
        auto unauthorized = m_unauthorized;
        auto server = test::HttpServer::start_http([handler, unauthorized](test::HttpExchange& exchange) {
            if (unauthorized->load()) {
                (void)exchange.respond({401,
                                        {{"Content-Type", "application/json"}},
                                        R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})"});
                return;
            }
            handler(exchange);
        });
        EXPECT_TRUE(server) << server.error();
        if (!server) return false;
        m_server = std::move(*server);
        if (claude) {
            m_env.set("IS_SANDBOX", "1");
            m_env.set("ANTHROPIC_BASE_URL", m_server->url(""));
            m_env.set("ANTHROPIC_API_KEY", "sk-ant-offline-test-key");
            m_env.unset("CLAUDE_CONFIG_DIR");
            m_claude_path = tool.string();
        } else {
            const fs::path codex_home = m_dir->path() / "codex-home";
            write_file(codex_home / "config.toml",
                       "model_provider = \"loopback\"\n[model_providers.loopback]\nname = \"loopback\"\n"
                       "base_url = \"" + m_server->url("/v1") +
                           "\"\nwire_api = \"responses\"\nenv_key = \"OPENAI_API_KEY\"\n"
                           "request_max_retries = 0\nstream_max_retries = 0\n");
            m_env.set("CODEX_HOME", codex_home.string());
            m_env.set("OPENAI_API_KEY", "sk-offline-test-key");
            const fs::path wrapper = m_dir->path() / "bin" / "codex";
            write_file(wrapper, "#!/bin/sh\n" + codex_prelude + "exec node '" + tool.string() + "' \"$@\"\n", true);
            m_codex_path = wrapper.string();
        }
        return true;
    }

    // A scripted tool (for output the real tools never produce) as the
    // Codex executable.
    void use_script(const std::string& body) {
        const fs::path script = m_dir->path() / "bin" / "scripted-tool";
        write_file(script, "#!/bin/sh\n" + body, true);
        m_codex_path = script.string();
    }

    std::string state_of(const std::string& turn_id) {
        return text("SELECT state FROM runtime_agent_turns WHERE turn_id = '" + turn_id + "'");
    }
    std::string detail_of(const std::string& turn_id) {
        return text("SELECT coalesce(detail, '') FROM runtime_agent_turns WHERE turn_id = '" + turn_id + "'");
    }
    std::int64_t group_of(const std::string& turn_id) {
        return count("SELECT coalesce(pgid, 0) FROM runtime_agent_turns WHERE turn_id = '" + turn_id + "'");
    }

    // Waits, bounded, for the condition; false when it never held.
    template <class F>
    bool eventually(F condition, std::chrono::seconds limit = 180s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    bool terminal(const std::string& turn_id) {
        const std::string state = state_of(turn_id);
        return state != "queued" && state != "running";
    }
    bool wait_terminal(const std::string& turn_id) {
        return eventually([&] { return terminal(turn_id); });
    }
    // No turn of the fixture's account is registered any more.
    void wait_until_idle() {
        (void)eventually([] {
            auto size = runner::registry().with_locked(runner::REGISTRY_POISONED,
                                                       [](runner::Registry& r) { return r.size(); });
            return size && *size == 0;
        });
    }

    std::string queue(const std::string& runtime, const std::string& turn_id, const std::string& text,
                      const std::string& conversation = "conversation.1") {
        if (m_agents.find(runtime) == m_agents.end()) m_agents[runtime] = agent("client." + runtime, runtime).agent_id;
        return submit(m_agents[runtime], turn_id, conversation, text).turn_id;
    }

    std::string events_text(const std::string& turn_id) {
        std::string all;
        for (const auto& event : event_texts(turn_id)) all += event + "\n";
        return all;
    }

    fs::path m_home;
    std::shared_ptr<RuntimeAgentsEnv> m_environment;
    std::optional<std::string> m_claude_path;
    std::optional<std::string> m_codex_path;
    std::shared_ptr<test::ModelApiScript> m_script = std::make_shared<test::ModelApiScript>();
    std::shared_ptr<std::atomic<bool>> m_unauthorized = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> m_rings = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<test::HttpServer> m_server;
    std::map<std::string, std::string> m_agents;
    std::string m_claimed_owner;  // the owner a check case gives the claimed turn
};

// ---- the checks before launch: one table, no tool starts

TEST_F(TurnsTest, ChecksBeforeLaunchDecideTheOutcomeInOrder) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string runtime;
        std::string expected_state;  // "failed" for a failure text
        std::string expected_text;
    };
    const std::vector<Case> cases = {
        {"database cannot be opened",
         [this] {
             m_environment->open_db = []() -> Result<storage::Connection> { return fail("disk gone"); };
         },
         "codex", "failed", "TALIX OS could not open its database for this turn."},
        {"another account signed in",
         [this] { m_claimed_owner = "account.7"; },
         "codex", "cancelled", "The TALIX OS account on this computer changed, so this turn was stopped."},
        {"agent disconnected",
         [this] { exec("UPDATE runtime_agent_connections SET state = 'disconnected'"); },
         "codex", "cancelled", "This agent was disconnected, so the turn was stopped."},
        {"grok agent", [] {}, "grok", "failed",
         "This runtime is not supported for phone agents yet."},
        {"executable missing", [this] { m_codex_path.reset(); }, "codex", "failed",
         "Codex CLI is not installed on this computer."},
        {"prompt already handed over",
         [this] { exec("UPDATE runtime_agent_turns SET prompt_text = ''"); },
         "claude", "failed", "This message was already handed to Claude Code once; it will not be sent twice."},
        {"working folder missing",
         [this] {
             exec("UPDATE runtime_agent_connections SET working_directory = '" +
                    (m_dir->path() / "gone").string() + "'");
         },
         "codex", "failed", ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM runtime_agent_turns");
        exec("DELETE FROM runtime_agent_connections");
        m_agents.clear();
        m_codex_path = "/bin/false";
        m_claude_path = "/bin/false";
        const std::string turn_id = queue(c.runtime, "turn.check." + std::to_string(index++), "hello");
        auto claimed = store::claim_runnable_turns(db(), OWNER, 2);
        ASSERT_TRUE(claimed) << claimed.error();
        ASSERT_EQ(claimed->size(), 1U);
        const auto saved_open = m_environment->open_db;
        c.arrange();
        store::TurnRecord record = claimed->front();
        if (!m_claimed_owner.empty()) record.owner_account_ref = std::exchange(m_claimed_owner, {});
        const runner::TurnOutcome outcome = runner::run_turn(m_environment, record);
        m_environment->open_db = saved_open;
        if (c.expected_state == "failed") {
            ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
            if (c.expected_text.empty())
                EXPECT_EQ(std::get<std::string>(outcome),
                          "The agent's working folder " + (m_dir->path() / "gone").string() +
                              " is missing on this computer.");
            else
                EXPECT_EQ(std::get<std::string>(outcome), c.expected_text);
        } else {
            ASSERT_TRUE(std::holds_alternative<store::TerminalUpdate>(outcome));
            const auto& update = std::get<store::TerminalUpdate>(outcome);
            EXPECT_EQ(update.state, c.expected_state);
            EXPECT_EQ(update.detail, c.expected_text);
            EXPECT_TRUE(update.events.empty());
        }
        // Nothing was handed to a tool: the prompt is still stored unless
        // the case emptied it, and no process group was recorded.
        EXPECT_EQ(count("SELECT count(*) FROM runtime_agent_turns WHERE pgid IS NOT NULL"), 0);
    }
}

// ---- real tools

enum class Tool { Claude, Codex };
std::string tool_name(const ::testing::TestParamInfo<Tool>& info) {
    return info.param == Tool::Claude ? "ClaudeCode" : "Codex";
}

class RealToolTurns : public TurnsTest, public ::testing::WithParamInterface<Tool> {
protected:
    void SetUp() override {
        TurnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_claude = GetParam() == Tool::Claude;
        if (!use_tool(m_claude)) GTEST_SKIP() << "the pinned tool is not installed; run scripts/setup";
    }
    std::string runtime() const { return m_claude ? "claude" : "codex"; }
    std::string label() const { return m_claude ? "Claude Code" : "Codex CLI"; }
    bool m_claude = true;
};

TEST_P(RealToolTurns, ATurnCompletesWithItsAcknowledgementToolStepAndSummary) {
    const std::string first =
        queue(runtime(), "turn.real.1", std::string("List the folder. ") + test::PHONE_TURN_MARKER);
    runner::kick(m_environment);
    ASSERT_TRUE(wait_terminal(first));
    ASSERT_EQ(state_of(first), "completed") << detail_of(first) << "\n" << events_text(first);
    EXPECT_EQ(text("SELECT final_text FROM runtime_agent_turns WHERE turn_id = 'turn.real.1'"),
              test::PHONE_TURN_ANSWER);
    EXPECT_EQ(text("SELECT summary_state FROM runtime_agent_turns WHERE turn_id = 'turn.real.1'"), "completed");
    EXPECT_EQ(text("SELECT prompt_text FROM runtime_agent_turns WHERE turn_id = 'turn.real.1'"), "");
    const auto events = event_texts(first);
    ASSERT_GE(events.size(), 4U);
    // The running status first; the summary and the store's final status last.
    EXPECT_EQ(json::Value::parse(events.front()), (json::Value{{"type", "status"}, {"status", "running"}}));
    EXPECT_EQ(json::Value::parse(events[events.size() - 2]),
              (json::Value{{"type", "summary"}, {"summaryState", "completed"}}));
    const std::string all = events_text(first);
    EXPECT_NE(all.find(R"("ack":true)"), std::string::npos) << all;
    EXPECT_NE(all.find(test::PHONE_TURN_ACK), std::string::npos) << all;
    EXPECT_NE(all.find(R"("type":"tool")"), std::string::npos) << all;
    // The phone is asked to sync once the turn's events are stored, which
    // may come a moment after the turn reads as ended.
    EXPECT_TRUE(eventually([&] { return *m_rings >= 1; }, 20s)) << "the phone was never asked to sync";
}

TEST_P(RealToolTurns, TheNextTurnOfTheConversationResumesTheToolsSession) {
    const std::string first = queue(runtime(), "turn.resume.1", "Say hello.");
    runner::kick(m_environment);
    ASSERT_TRUE(wait_terminal(first));
    ASSERT_EQ(state_of(first), "completed") << detail_of(first) << "\n" << events_text(first);
    EXPECT_EQ(text("SELECT final_text FROM runtime_agent_turns WHERE turn_id = 'turn.resume.1'"),
              std::string(test::REPLY_HEAD) + test::REPLY_TAIL);
    const std::string session = text(
        "SELECT native_session_id FROM runtime_agent_threads WHERE conversation_id = 'conversation.1'");
    ASSERT_FALSE(session.empty());

    const std::string second = queue(runtime(), "turn.resume.2", "Say hello again.");
    runner::kick(m_environment);
    ASSERT_TRUE(wait_terminal(second)) << state_of(second) << "\n" << events_text(second);
    EXPECT_EQ(state_of(second), "completed") << detail_of(second) << "\n" << events_text(second);
    // A resumed session keeps its id; a new one would have replaced it.
    EXPECT_EQ(text("SELECT native_session_id FROM runtime_agent_threads WHERE conversation_id = "
                   "'conversation.1'"),
              session);
    EXPECT_EQ(count("SELECT count(*) FROM runtime_agent_threads"), 1);
}

TEST_P(RealToolTurns, ADeclinedToolStepStillEndsWithTheFinalText) {
    const std::string turn = queue(runtime(), "turn.declined", std::string("Create the file. ") + test::DECLINED_MARKER);
    runner::kick(m_environment);
    ASSERT_TRUE(wait_terminal(turn));
    ASSERT_EQ(state_of(turn), "completed") << detail_of(turn) << "\n" << events_text(turn);
    EXPECT_EQ(text("SELECT final_text FROM runtime_agent_turns WHERE turn_id = 'turn.declined'"),
              test::DECLINED_ANSWER);
    EXPECT_FALSE(fs::exists(m_home / "TALIX OS" / "created.txt"));
}

TEST_P(RealToolTurns, CancelMidTurnStopsTheWholeGroup) {
    const std::string turn = queue(runtime(), "turn.cancel", std::string("Wait. ") + test::HOLD_MARKER);
    runner::kick(m_environment);
    ASSERT_TRUE(eventually([&] { return m_script->held_requests.load() > 0; }));
    const std::int64_t group = group_of(turn);
    ASSERT_GT(group, 1);
    ASSERT_TRUE(group_alive(group));
    // As the cancel route does: end the row, then stop the process.
    store::TerminalUpdate update;
    update.state = "cancelled";
    update.detail = "You cancelled this turn.";
    auto ended = store::terminate_turn(db(), OWNER, turn, update);
    ASSERT_TRUE(ended && *ended);
    runner::stop_turns(OWNER, {turn});
    wait_until_idle();
    EXPECT_TRUE(eventually([&] { return !group_alive(group); }));
    EXPECT_EQ(state_of(turn), "cancelled");
    EXPECT_EQ(detail_of(turn), "You cancelled this turn.");
}

TEST_P(RealToolTurns, ATurnPastItsTimeLimitIsStopped) {
    m_environment->turn_time_limit = 2s;
    const std::string turn = queue(runtime(), "turn.limit", std::string("Wait. ") + test::HOLD_MARKER);
    runner::kick(m_environment);
    ASSERT_TRUE(wait_terminal(turn));
    EXPECT_EQ(state_of(turn), "failed");
    EXPECT_EQ(detail_of(turn), "This turn ran longer than TALIX OS allows, so it was stopped.");
    wait_until_idle();
    const std::int64_t group = group_of(turn);
    EXPECT_TRUE(eventually([&] { return !group_alive(group); }, 30s));
}

TEST_P(RealToolTurns, CancelBetweenClaimAndStartWritesNoOutcome) {
    const std::string turn = queue(runtime(), "turn.early", "hello");
    auto claimed = store::claim_runnable_turns(db(), OWNER, 2);
    ASSERT_TRUE(claimed && claimed->size() == 1);
    // The row leaves "running" after the checks read the prompt and before
    // the start is recorded (a cancel's own write would also drop the
    // prompt, which the checks would catch first).
    exec("UPDATE runtime_agent_turns SET state = 'cancelled', detail = 'You cancelled this turn.'");
    const runner::TurnOutcome outcome = runner::run_turn(m_environment, claimed->front());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(outcome));
    EXPECT_EQ(state_of(turn), "cancelled");
    EXPECT_EQ(detail_of(turn), "You cancelled this turn.");
    // The prompt was never recorded as handed over.
    EXPECT_EQ(text("SELECT prompt_text FROM runtime_agent_turns WHERE turn_id = 'turn.early'"), "hello");
}

INSTANTIATE_TEST_SUITE_P(PinnedTools, RealToolTurns, ::testing::Values(Tool::Claude, Tool::Codex), tool_name);

TEST_F(TurnsTest, CodexRefusedByItsModelServiceAsksToSignInAgain) {
    if (!use_tool(false)) GTEST_SKIP() << "the pinned Codex is not installed";
    m_unauthorized->store(true);
    const std::string turn = queue("codex", "turn.unauthorized", "hello");
    runner::kick(m_environment);
    ASSERT_TRUE(wait_terminal(turn));
    EXPECT_EQ(state_of(turn), "failed") << events_text(turn);
    EXPECT_EQ(detail_of(turn), "Codex CLI on this computer needs you to sign in again (run `codex login`).")
        << events_text(turn);
}

TEST_F(TurnsTest, AGrandchildHoldingTheOutputIsStoppedAndTheTurnCompletes) {
    // The wrapper leaves a process behind that keeps the tool's standard
    // output open after the tool itself exits.
    if (!use_tool(false, "(sleep 120) &\n")) GTEST_SKIP() << "the pinned Codex is not installed";
    const std::string turn = queue("codex", "turn.grandchild", "hello");
    runner::kick(m_environment);
    ASSERT_TRUE(wait_terminal(turn));
    EXPECT_EQ(state_of(turn), "completed") << detail_of(turn) << "\n" << events_text(turn);
    EXPECT_EQ(text("SELECT final_text FROM runtime_agent_turns WHERE turn_id = 'turn.grandchild'"),
              std::string(test::REPLY_HEAD) + test::REPLY_TAIL);
    wait_until_idle();
    EXPECT_TRUE(eventually([&] { return !group_alive(group_of(turn)); }, 30s));
}

// ---- scripted tools: output the real tools never produce

TEST_F(TurnsTest, ScriptedToolOutcomes) {
    struct Case {
        const char* name;
        std::string script;
        std::string state;
        std::string detail;
        std::string event_fragment;  // must appear among the stored events
    };
    const std::string long_line = "head -c 33554500 /dev/zero | tr '\\0' a; echo\n";
    const std::vector<Case> cases = {
        {"exit 0 without a reply", "cat >/dev/null\nexit 0\n", "failed", "Codex CLI finished without a reply.", ""},
        {"exit 3", "cat >/dev/null\necho 'something broke' >&2\nexit 3\n", "failed",
         "Codex CLI stopped before finishing this turn.", "something broke"},
        {"standard error said not logged in", "cat >/dev/null\necho 'Error: Not Logged In' >&2\nexit 1\n", "failed",
         "Codex CLI on this computer needs you to sign in again (run `codex login`).", ""},
        // Regression: an output line without a line break was held whole in
        // memory however long it grew.
        {"an output line over 32 MiB", "cat >/dev/null\n" + long_line + "exit 0\n", "failed",
         "Codex CLI finished without a reply.", "Codex CLI: an output line over 32 MiB was skipped."},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_script(c.script);
        const std::string turn = queue("codex", "turn.scripted." + std::to_string(index++), "hello",
                                       "conversation.s" + std::to_string(index));
        runner::kick(m_environment);
        ASSERT_TRUE(wait_terminal(turn));
        EXPECT_EQ(state_of(turn), c.state);
        EXPECT_EQ(detail_of(turn), c.detail);
        if (!c.event_fragment.empty()) EXPECT_NE(events_text(turn).find(c.event_fragment), std::string::npos);
        wait_until_idle();
    }
}

// Regression: when the start of a turn could not be recorded (a store error,
// not a cancel) the group was stopped and no outcome written, so the row
// stayed running until a restart and held one of the account's two slots.
TEST_F(TurnsTest, AStartTheStoreCannotRecordEndsTheTurnAsNotStarted) {
    use_script("cat >/dev/null\nsleep 30\n");
    exec("CREATE TRIGGER refuse_pgid BEFORE UPDATE OF pgid ON runtime_agent_turns "
         "WHEN NEW.pgid IS NOT NULL BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    const std::string turn = queue("codex", "turn.unrecorded", "hello");
    runner::kick(m_environment);
    ASSERT_TRUE(wait_terminal(turn));
    EXPECT_EQ(state_of(turn), "failed");
    EXPECT_EQ(detail_of(turn), "Codex CLI could not start on this computer.");
    wait_until_idle();
}

// Regression: an outcome was dropped when the database could not be opened
// once after the run.
TEST_F(TurnsTest, AnOutcomeSurvivesADatabaseThatOpensOnlyOnALaterTry) {
    const auto real_open = m_environment->open_db;
    auto opens = std::make_shared<std::atomic<int>>(0);
    m_environment->open_db = [real_open, opens]() -> Result<storage::Connection> {
        const int call = ++*opens;
        // The pass and the run open it; the next two tries after the run fail.
        if (call == 3 || call == 4) return fail("database is locked");
        return real_open();
    };
    const std::string turn = queue("grok", "turn.reopen", "hello");
    runner::kick(m_environment);
    ASSERT_TRUE(wait_terminal(turn));
    EXPECT_EQ(state_of(turn), "failed");
    EXPECT_EQ(detail_of(turn), "This runtime is not supported for phone agents yet.");
    EXPECT_GE(opens->load(), 5);
}

// ---- the scheduler

TEST_F(TurnsTest, TwoKicksAtOnceRunAtMostTwoTurnsOfTheAccount) {
    if (!use_tool(false)) GTEST_SKIP() << "the pinned Codex is not installed";
    const std::string held = std::string("Wait. ") + test::HOLD_MARKER;
    const std::string a = queue("codex", "turn.a", held, "conversation.a");
    const std::string b = queue("codex", "turn.b", held, "conversation.b");
    const std::string c = queue("codex", "turn.c", held, "conversation.c");
    runner::kick(m_environment);
    runner::kick(m_environment);
    ASSERT_TRUE(eventually([&] { return m_script->held_requests.load() >= 2; }));
    EXPECT_EQ(count("SELECT count(*) FROM runtime_agent_turns WHERE state = 'running'"), 2);
    EXPECT_EQ(state_of(c), "queued");
    m_script->holding = false;
    for (const auto& turn : {a, b, c}) {
        ASSERT_TRUE(wait_terminal(turn));
        EXPECT_EQ(state_of(turn), "completed") << detail_of(turn);
    }
}

TEST_F(TurnsTest, TurnsOfOneConversationRunOneAfterAnother) {
    if (!use_tool(false)) GTEST_SKIP() << "the pinned Codex is not installed";
    const std::string held = std::string("Wait. ") + test::HOLD_MARKER;
    const std::string first = queue("codex", "turn.one", held);
    const std::string second = queue("codex", "turn.two", "hello");
    const std::string third = queue("codex", "turn.three", "hello");
    runner::kick(m_environment);
    ASSERT_TRUE(eventually([&] { return m_script->held_requests.load() >= 1; }));
    EXPECT_EQ(state_of(second), "queued");
    EXPECT_EQ(state_of(third), "queued");
    m_script->holding = false;
    for (const auto& turn : {first, second, third}) {
        ASSERT_TRUE(wait_terminal(turn));
        EXPECT_EQ(state_of(turn), "completed") << detail_of(turn);
    }
    // Each started only after the one before it ended.
    EXPECT_LE(text("SELECT terminal_at FROM runtime_agent_turns WHERE turn_id = 'turn.one'"),
              text("SELECT started_at FROM runtime_agent_turns WHERE turn_id = 'turn.two'"));
    EXPECT_LE(text("SELECT terminal_at FROM runtime_agent_turns WHERE turn_id = 'turn.two'"),
              text("SELECT started_at FROM runtime_agent_turns WHERE turn_id = 'turn.three'"));
}

TEST_F(TurnsTest, ATurnThreadThatCannotStartFailsOnlyThatTurn) {
    runner::fail_turn_thread_starts_for_testing(true);
    const std::string turn = queue("codex", "turn.nothread", "hello");
    runner::kick(m_environment);
    ASSERT_TRUE(wait_terminal(turn));
    runner::fail_turn_thread_starts_for_testing(false);
    EXPECT_EQ(state_of(turn), "failed");
    EXPECT_EQ(detail_of(turn), "TALIX OS could not start this turn. Try again.");
}

// ---- a crash mid-turn

TEST_F(TurnsTest, AfterACrashMidTurnTheLeftoverGroupIsStoppedAndQueuedTurnsStart) {
    if (!use_tool(false)) GTEST_SKIP() << "the pinned Codex is not installed";
    const std::string lost = queue("codex", "turn.crash.lost", std::string("Wait. ") + test::HOLD_MARKER);
    const std::string next = queue("codex", "turn.crash.next", "hello");
    process::Command host(talix::test::in_build_tree(TALIX_RUNTIME_AGENTS_TURN_HOST));
    host.args({m_dir->path().string(), *m_codex_path, m_home.string()});
    auto program = host.spawn();
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(eventually([&] { return m_script->held_requests.load() > 0 && group_of(lost) > 1; }));
    const std::int64_t group = group_of(lost);
    // The crash: the program's own group dies at once; the tool's group,
    // which it leads itself, lives on.
    ASSERT_TRUE(program->kill_group());
    ASSERT_TRUE(group_alive(group));
    EXPECT_EQ(state_of(lost), "running");

    // The next start: recovery, then a pass.
    auto recovered = store::recover_after_restart(db());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, 1);
    runner::notify_events();
    // The next turn resumes the lost turn's session, whose history holds
    // the hold marker: stop holding.
    m_script->holding = false;
    runner::kick(m_environment);
    EXPECT_TRUE(eventually([&] { return !group_alive(group); }, 30s));
    EXPECT_EQ(state_of(lost), "execution_uncertain");
    EXPECT_EQ(detail_of(lost), store::RESTART_TURN_MESSAGE);
    ASSERT_TRUE(wait_terminal(next));
    EXPECT_EQ(state_of(next), "completed") << detail_of(next) << "\n" << events_text(next);
}

// The same with a tool that ignores SIGTERM and keeps a child in a session
// of its own: signalling the recorded group alone (what the restart did)
// leaves that child running; the tree's SIGKILL reaches it.
TEST_F(TurnsTest, AfterACrashAToolsChildInASessionOfItsOwnIsStoppedToo) {
    const fs::path session_pid = m_dir->path() / "session.pid";
    // Named like the tool, so the restart recognises its command line.
    const fs::path tool = m_dir->path() / "stand-in" / "codex";
    write_file(tool,
               "#!/bin/sh\ntrap '' TERM\nsetsid sleep 600 >/dev/null 2>&1 &\necho $! > '" + session_pid.string() +
                   ".part'\nmv '" + session_pid.string() + ".part' '" + session_pid.string() +
                   "'\nwhile :; do sleep 1; done\n",
               true);
    const std::string lost = queue("codex", "turn.crash.session", "hello");
    process::Command host(talix::test::in_build_tree(TALIX_RUNTIME_AGENTS_TURN_HOST));
    host.args({m_dir->path().string(), tool.string(), m_home.string()});
    auto program = host.spawn();
    ASSERT_TRUE(program) << program.error();
    pid_t child = 0;
    ASSERT_TRUE(eventually([&] {
        std::ifstream(session_pid) >> child;
        return child > 1 && group_of(lost) > 1 && ::getsid(child) == child;
    }));
    const std::int64_t group = group_of(lost);
    ::kill(program->pid(), SIGKILL);
    ASSERT_TRUE(program->wait());
    ASSERT_TRUE(group_alive(group));

    auto recovered = store::recover_after_restart(db());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, 1);
    EXPECT_TRUE(eventually([&] { return !group_alive(group) && talix::test::process_gone(child); }, 30s));
}

// Regression: a turn cut off by a restart left a Claude Code process alive:
// the restart signalled the tool's group only, and Claude Code runs its Bash
// tool's commands in sessions of their own. The whole tree goes now.
TEST_F(TurnsTest, AfterACrashWhileClaudeCodeRunsABashCommandNothingOfItsTreeIsLeft) {
    if (!use_tool(true)) GTEST_SKIP() << "the pinned Claude Code is not installed";
    // Not a bare sleep, which the tool refuses to run.
    m_script->bash_command = "echo waiting; sleep 3217; echo done";
    const std::string lost = queue("claude", "turn.crash.bash", std::string("Wait a while. ") + test::BASH_MARKER);
    process::Command host(talix::test::in_build_tree(TALIX_RUNTIME_AGENTS_TURN_HOST));
    host.args({m_dir->path().string(), *m_claude_path, m_home.string(), "claude"});
    auto program = host.spawn();
    ASSERT_TRUE(program) << program.error();

    // The tool's tree once its Bash command runs: every group and session
    // of it, the command's own among them.
    std::set<pid_t> groups;
    std::set<pid_t> sessions;
    pid_t leader = 0;
    ASSERT_TRUE(eventually([&] {
        leader = static_cast<pid_t>(group_of(lost));
        if (leader <= 1) return false;
        const auto tree = talix::test::descendants_of(leader);
        for (const auto& p : tree) {
            if (p.name != "sleep") continue;
            groups = {leader};
            sessions.clear();
            for (const auto& q : tree) {
                groups.insert(q.group);
                sessions.insert(q.session);
            }
            return true;
        }
        return false;
    })) << "the tool never ran its Bash command (tool calls: " << m_script->tool_calls.load() << ")";
    // The program's own session is not the tool's to answer for.
    sessions.erase(::getsid(leader));
    EXPECT_FALSE(sessions.empty()) << "the command shares the tool's session";

    // The crash: the program dies at once; the tool's tree lives on.
    ::kill(program->pid(), SIGKILL);
    ASSERT_TRUE(program->wait());
    ASSERT_TRUE(group_alive(leader));

    auto recovered = store::recover_after_restart(db());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, 1);
    // A process sent SIGKILL reads as running until it is next scheduled.
    std::vector<std::string> left;
    EXPECT_TRUE(eventually([&] {
        left.clear();
        for (const auto& p : talix::test::all_process_ids()) {
            if (groups.contains(p.group) || sessions.contains(p.session) || p.pid == leader)
                left.push_back(std::to_string(p.pid) + " " + p.name);
        }
        return left.empty();
    }, 30s)) << ::testing::PrintToString(left);
    EXPECT_EQ(state_of(lost), "execution_uncertain");
}

}  // namespace turns_test
}  // namespace talix::runtime_agents
