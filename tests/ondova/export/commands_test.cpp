// The export commands through the real dispatcher on a real workspace (its
// whole initialisation, the private keyring): JSON in, the answered JSON or
// error sentence out, the export in its lane and the reads on the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "ondova/commands/command_table.h"
#include "ondova/export/commands.h"
#include "ondova/projection/projection.h"
#include "storage/sqlite.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "dispatcher/test_support.h"
#include "workspace/database.h"
#include "support/file_text.h"

namespace talix::ondova::communications {
namespace commands_test {

namespace fs = std::filesystem;

struct Answer {
    bool ok = false;
    json::Value value;
};

class ExportCommands : public test::KeyringSuite {
protected:
    void SetUp() override {
        require_keyring();
        auto root = test::TempDir::create("talix-export-commands");
        ASSERT_TRUE(root) << root.error();
        m_root.emplace(std::move(*root));
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root->path().string());
        auto created = dispatcher::Dispatcher::create({commands::command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override { m_executor->shutdown(); }

    Answer call(const std::string& command) {
        const auto answers =
            dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, json::Value::object(), m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {};
        return {answers[0].status == dispatcher::ReplyStatus::resolved, answers[0].value};
    }
    void sign_in() {
        auto db = workspace::open_database(m_root->path());
        ASSERT_TRUE(db) << db.error();
        auto signed_in = test::sign_in_workspace_account(*db, 42);
        ASSERT_TRUE(signed_in) << signed_in.error();
    }
    fs::path out() const { return m_root->path() / "Ondova Sync"; }

    std::optional<test::TempDir> m_root;
    test::ScopedEnv m_env;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

TEST_F(ExportCommands, TheExportRunsInItsLaneAndTheReadsOnThePool) {
    const std::vector<std::string> exports{"export_ondova_agent_context_folders", "read_ondova_export_status",
                                           "read_ondova_member_export_selection"};
    std::vector<std::string> names;
    for (const auto& entry : commands::command_table()) {
        if (std::find(exports.begin(), exports.end(), entry.name) == exports.end()) continue;
        names.push_back(entry.name);
        SCOPED_TRACE(entry.name);
        EXPECT_TRUE(entry.parameters.empty());
        if (entry.name == "export_ondova_agent_context_folders") {
            EXPECT_EQ(entry.execution, dispatcher::ExecutionKind::lane);
            EXPECT_EQ(entry.lane, commands::EXPORT_LANE);
        } else {
            EXPECT_EQ(entry.execution, dispatcher::ExecutionKind::blocking_pool);
        }
    }
    EXPECT_EQ(names, exports);
}

TEST_F(ExportCommands, ExportStatusAndSelectionFromSignedOutToScoped) {
    const auto selection = call("read_ondova_member_export_selection");
    ASSERT_TRUE(selection.ok) << selection.value;
    EXPECT_EQ(selection.value.dump(), R"({"includedMemberIds":[],"scoped":false,"updatedAt":null})");

    const auto before = call("read_ondova_export_status");
    ASSERT_TRUE(before.ok) << before.value;
    EXPECT_EQ(before.value["exists"], false);
    EXPECT_EQ(before.value["fileCount"], 0);
    EXPECT_TRUE(before.value["latestReceipt"].is_null());
    EXPECT_EQ(before.value["exportRoot"], out().string());

    const auto refused = call("export_ondova_agent_context_folders");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value,
              "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations");
    EXPECT_TRUE(fs::exists(out() / "state.json"));

    sign_in();
    const auto exported = call("export_ondova_agent_context_folders");
    ASSERT_TRUE(exported.ok) << exported.value;
    EXPECT_EQ(exported.value["exists"], true);
    EXPECT_EQ(exported.value["fileCount"], 8);
    EXPECT_EQ(exported.value["latestReceipt"]["agentCount"], 0);
    const std::string id = exported.value["latestReceipt"]["id"];
    EXPECT_TRUE(id.starts_with("ondova-export-"));

    const auto status = call("read_ondova_export_status");
    ASSERT_TRUE(status.ok) << status.value;
    EXPECT_EQ(status.value["latestReceipt"]["id"], id);
    EXPECT_EQ(status.value["fileCount"], 8);
    EXPECT_EQ(status.value["redactionPolicy"], std::string(ondova_redaction_policy()));
    std::ifstream log(out() / "export-receipts.jsonl");
    const std::string lines = ::talix::test::stream_text(log);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);

    {
        auto db = workspace::open_database(m_root->path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(persist_ondova_member_export_selection(*db, {"agent.gone"}));
    }
    fs::create_directories(out() / "agents" / "stale");
    const auto scoped = call("export_ondova_agent_context_folders");
    ASSERT_TRUE(scoped.ok) << scoped.value;
    EXPECT_FALSE(fs::exists(out() / "agents" / "stale"));
    const auto read_back = call("read_ondova_member_export_selection");
    ASSERT_TRUE(read_back.ok);
    EXPECT_EQ(read_back.value["scoped"], true);
    EXPECT_EQ(read_back.value["includedMemberIds"], json::Value::array({"agent.gone"}));
}

}  // namespace commands_test
}  // namespace talix::ondova::communications
