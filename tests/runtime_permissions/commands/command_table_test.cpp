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
#include "runtime_permissions/commands/request_log.h"
#include "runtime_permissions/confirmation.h"
#include "support/keyring_session.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::runtime_permissions::commands {
namespace command_table_test {

namespace fs = std::filesystem;

struct Answer {
    bool ok = false;
    std::string text;  // the answer's JSON text as written, or the error sentence
};

class PermissionCommandTest : public talix::test::KeyringSuite {
protected:

    void SetUp() override {
        require_keyring();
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
    void TearDown() override {
        m_executor->shutdown();
        clear_permission_request_log();
    }

    // The cards the Agents area reads, newest first.
    json::Value cards() {
        const auto answer = call(json::Value::object(), "read_runtime_permission_requests");
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? json::Value::parse(answer.text).at("requests") : json::Value::array();
    }
    std::size_t events() const {
        std::size_t n = 0;
        for (const auto& event : m_app->events()) n += event.name == REQUESTS_CHANGED_EVENT ? 1 : 0;
        return n;
    }

    Answer call(const json::Value& arguments, std::string command = "operate_runtime_permissions_for_agent") {
        const auto answers =
            dispatcher::testing::call_and_wait(*m_dispatcher, m_main, std::move(command), arguments, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {false, "<no answer>"};
        const bool ok = answers[0].status == dispatcher::ReplyStatus::resolved;
        return {ok, ok || !answers[0].value.is_string() ? answers[0].value.dump() : answers[0].value.get<std::string>()};
    }

    fs::path audit_folder() const { return m_dir->path() / "workspace" / "receipts" / "runtime-permissions"; }

    std::optional<test::TempDir> m_dir;
    test::ScopedEnv m_env;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{2, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

TEST_F(PermissionCommandTest, WritesRunInTheirOwnLaneAndReadsNeverWaitForThem) {
    const struct {
        const char* name;
        bool in_lane;
    } expected[] = {
        {"operate_runtime_permissions_for_agent", true},
        {"read_runtime_permission_requests", false},
        {"confirm_runtime_permission_change", true},
        {"decline_runtime_permission_change", false},
    };
    const auto table = command_table();
    ASSERT_EQ(table.size(), std::size(expected));
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(table[i].name, expected[i].name);
        EXPECT_EQ(table[i].execution == dispatcher::ExecutionKind::lane, expected[i].in_lane);
        EXPECT_EQ(table[i].lane, expected[i].in_lane ? LANE : "");
    }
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

TEST_F(PermissionCommandTest, AWideningChangeWaitsForTheUserWhoConfirmsOrDeclinesItOnce) {
    const fs::path settings = m_dir->path() / "claude" / "settings.json";
    const auto widen = json::Value::parse(
        R"({"request":{"whoAsked":"agent-9","runtime":"claude","change":{"defaultMode":"bypassPermissions"}}})");

    // The agent hears the refusal, with no way to confirm it itself.
    const auto held = call(widen);
    ASSERT_TRUE(held.ok) << held.text;
    EXPECT_NE(held.text.find(R"("status":"failed")"), std::string::npos) << held.text;
    EXPECT_EQ(held.text.find("onfirmationId"), std::string::npos) << held.text;
    EXPECT_FALSE(fs::exists(settings));
    json::Value shown = cards();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].at("whoAsked"), "agent-9");
    EXPECT_EQ(shown[0].at("result").at("requested").at("defaultMode"), "bypassPermissions");
    EXPECT_EQ(shown[0].at("confirmation").at("state"), "pending");
    EXPECT_GT(shown[0].at("confirmation").at("expiresInSeconds").get<int>(), 0);
    const std::string declined_id = shown[0].at("confirmation").at("id").get<std::string>();
    EXPECT_EQ(events(), 1u);

    // Declined, it can no longer be confirmed, and nothing was written.
    const json::Value declined_args = json::Value{{"confirmationId", declined_id}};
    const auto declined = call(declined_args, "decline_runtime_permission_change");
    ASSERT_TRUE(declined.ok) << declined.text;
    for (const char* command : {"confirm_runtime_permission_change", "decline_runtime_permission_change"}) {
        SCOPED_TRACE(command);
        const auto again = call(declined_args, command);
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.text, UNKNOWN_CONFIRMATION_SENTENCE);
    }
    EXPECT_FALSE(fs::exists(settings));
    EXPECT_EQ(cards()[0].at("confirmation").at("state"), "declined");

    // Asked again and confirmed, the exact change is written and verified,
    // and the card now shows that answer.
    ASSERT_TRUE(call(widen).ok);
    shown = cards();
    ASSERT_EQ(shown.size(), 2u);
    const std::string confirmed_id = shown[0].at("confirmation").at("id").get<std::string>();
    EXPECT_NE(confirmed_id, declined_id);
    const auto confirmed = call(json::Value{{"confirmationId", confirmed_id}}, "confirm_runtime_permission_change");
    ASSERT_TRUE(confirmed.ok) << confirmed.text;
    EXPECT_NE(confirmed.text.find(R"("status":"verified")"), std::string::npos) << confirmed.text;
    EXPECT_EQ(test::read_text_file(settings).value_or(""),
              "{\n  \"permissions\": {\n    \"defaultMode\": \"bypassPermissions\"\n  }\n}\n");
    shown = cards();
    EXPECT_EQ(shown[0].at("confirmation").at("state"), "confirmed");
    EXPECT_EQ(shown[0].at("result").at("status"), "verified");
    EXPECT_EQ(shown[1].at("confirmation").at("state"), "declined");
    const auto reused = call(json::Value{{"confirmationId", confirmed_id}}, "confirm_runtime_permission_change");
    EXPECT_FALSE(reused.ok);
    EXPECT_EQ(events(), 4u);
    // Three requests, three audit records: the two held ones and the write.
    EXPECT_EQ(std::distance(fs::directory_iterator(audit_folder()), fs::directory_iterator()), 3);
}

}  // namespace command_table_test
}  // namespace talix::runtime_permissions::commands
