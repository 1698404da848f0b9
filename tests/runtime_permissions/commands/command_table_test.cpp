// operate_runtime_permissions_for_agent through the real dispatcher on a real
// temporary workspace (TALIX_OS_WORKSPACE_ROOT, a throwaway keyring on a
// private bus) and a temporary Claude Code folder: JSON in, the answered JSON
// text or error sentence out, the file and the audit record on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "runtime_permissions/commands/command_table.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::runtime_permissions::commands {
namespace {

namespace fs = std::filesystem;

struct Answer {
    bool ok = false;
    std::string text;  // the answer's JSON text as written, or the error sentence
};

class PermissionCommandTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto session = test::KeyringSession::start();
        if (session) {
            s_keyring = std::move(*session);
        } else {
            s_keyring_error = session.error();
        }
    }
    static void TearDownTestSuite() { s_keyring.reset(); }

    void SetUp() override {
        ASSERT_TRUE(s_keyring) << s_keyring_error;
        auto dir = test::TempDir::create("runtime-permission-command");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_env.set("TALIX_OS_WORKSPACE_ROOT", (m_dir->path() / "workspace").string());
        m_env.set("CLAUDE_CONFIG_DIR", (m_dir->path() / "claude").string());
        m_env.set("CODEX_HOME", (m_dir->path() / "codex").string());
        auto created = dispatcher::Dispatcher::create({command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override { m_executor->shutdown(); }

    Answer call(const json::Value& arguments) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main,
                                                                "operate_runtime_permissions_for_agent", arguments, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {false, "<no answer>"};
        const bool ok = answers[0].status == dispatcher::ReplyStatus::resolved;
        return {ok, ok || !answers[0].value.is_string() ? answers[0].value.dump() : answers[0].value.get<std::string>()};
    }

    fs::path audit_folder() const { return m_dir->path() / "workspace" / "receipts" / "runtime-permissions"; }

    static inline std::unique_ptr<test::KeyringSession> s_keyring;
    static inline std::string s_keyring_error;
    std::optional<test::TempDir> m_dir;
    test::ScopedEnv m_env;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{2, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

TEST_F(PermissionCommandTest, RunsInItsOwnLane) {
    const auto table = command_table();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].execution, dispatcher::ExecutionKind::lane);
    EXPECT_EQ(table[0].lane, LANE);
}

TEST_F(PermissionCommandTest, AnAgentsPlanModeIsWrittenVerifiedAndAudited) {
    const auto answer = call(json::Value::parse(
        R"({"request":{"whoAsked":"agent-3","runtime":"Claude Code","change":{"defaultMode":"plan"}}})"));
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto files = std::vector<fs::directory_entry>(fs::directory_iterator(audit_folder()), {});
    ASSERT_EQ(files.size(), 1u);
    const std::string audit_path = files[0].path().string();
    EXPECT_EQ(answer.text,
              R"({"runtime":"claude_code","status":"verified","requested":{"allow":null,"ask":null,)"
              R"("defaultMode":"plan","deny":null,"runtime":"claude_code","skipDangerousModePermissionPrompt":null},)"
              R"("readback":{"allow":[],"ask":[],"defaultMode":"plan","deny":[],"disableAutoMode":null,)"
              R"("disableBypassPermissionsMode":null,"skipDangerousModePermissionPrompt":null},"matches":true,)"
              R"("detail":"The runtime configuration was written, read back, and matched the request.",)"
              R"("auditPath":")" + audit_path +
                  R"(","activeSession":{"status":"observed_live_reload","detail":"Claude Code was empirically )"
                  R"(observed reloading this user settings file in an already-running session. File readback )"
                  R"(proves the persisted setting, not that a managed, invocation, or subagent-specific override )"
                  R"(accepted it. Spawn a new child after the reload; respawn a child that was already running."}})");
    EXPECT_EQ(test::read_text_file(m_dir->path() / "claude" / "settings.json").value_or(""),
              "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  }\n}\n");
}

TEST_F(PermissionCommandTest, ARequestThatDoesNotDecodeIsRefusedWithoutAnAudit) {
    const struct {
        const char* arguments;
        const char* error_part;
    } cases[] = {
        {R"({})", "request"},
        {R"({"request":["agent","codex"]})", "invalid length"},
        {R"({"request":["agent","codex",{},null,5]})", "fewer elements"},
        {R"({"request":{"runtime":"codex","change":{}}})", "whoAsked"},
        {R"({"request":"codex"})", "request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto answer = call(json::Value::parse(c.arguments));
        EXPECT_FALSE(answer.ok);
        EXPECT_NE(answer.text.find(c.error_part), std::string::npos) << answer.text;
    }
    EXPECT_FALSE(fs::exists(audit_folder()));
    // An array of four runs.
    const auto four = call(json::Value::parse(R"({"request":["agent","codex",{"approvalPolicy":"never"},null]})"));
    EXPECT_TRUE(four.ok) << four.text;
}

}  // namespace
}  // namespace talix::runtime_permissions::commands
