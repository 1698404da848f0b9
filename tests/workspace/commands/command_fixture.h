// The workspace commands through the real dispatcher on a real temporary
// workspace (TALIX_OS_WORKSPACE_ROOT) with a throwaway keyring on a private
// bus: JSON in, and the answered JSON or error sentence out.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/test_support.h"
#include "workspace/database.h"
#include "dispatcher/dispatcher.h"
#include "workspace/commands/workspace_commands.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::workspace::commands::testing {

namespace fs = std::filesystem;

struct Answer {
    bool ok = false;
    json::Value value;  // the answered document, or the error sentence as a string
    std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class WorkspaceCommandsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        register_production_state_services();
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
        auto dir = test::TempDir::create("talix-workspace-commands");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "workspace";
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        ASSERT_TRUE(m_states->manage(std::make_shared<WorkspaceCommands>(WorkspaceCommandBindings{
            .commands_enabled = [this] { return m_enabled.load(); },
            .repair_status = [this] { return m_status; },
        })));
        auto created = dispatcher::Dispatcher::create(command_tables(), m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }

    // Commands still in a lane finish before the workspace goes.
    void TearDown() override { m_executor->shutdown(); }

    // The tables the dispatcher serves; a subsystem's fixture adds its own.
    virtual std::vector<dispatcher::CommandTable> command_tables() const { return {command_table()}; }

    // Sends a call and, for a command answered off this thread, runs the test's main
    // queue until its answer has arrived there.
    Answer call(const std::string& command, const json::Value& arguments = json::Value::object()) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, arguments, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return Answer{false, "<no answer>"};
        EXPECT_EQ(answers[0].thread, std::this_thread::get_id()) << command << " answered off the main thread";
        return {answers[0].status == dispatcher::ReplyStatus::resolved, json::Value::parse(answers[0].value.dump())};
    }

    // The call must succeed; its answer.
    json::Value ok(const std::string& command, const json::Value& arguments = json::Value::object()) {
        Answer answer = call(command, arguments);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.error();
        return answer.value;
    }

    // The call must fail; its sentence.
    std::string refused(const std::string& command, const json::Value& arguments = json::Value::object()) {
        Answer answer = call(command, arguments);
        EXPECT_FALSE(answer.ok) << command << " answered " << answer.value.dump();
        return answer.error();
    }

    storage::Connection db() {
        auto db = open_database(m_root);
        if (!db) throw std::runtime_error(db.error());
        return std::move(*db);
    }

    void exec(const std::string& sql) {
        auto connection = db();
        auto done = connection.exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    std::vector<std::string> texts(const std::string& sql) {
        auto connection = db();
        auto rows = connection.query_all(sql, [](const storage::Statement& row) {
            return row.is_null(0) ? std::string("<null>") : row.column_text(0);
        });
        EXPECT_TRUE(rows) << sql << ": " << rows.error();
        return rows.value_or(std::vector<std::string>{});
    }

    std::optional<std::string> text(const std::string& sql) {
        auto rows = texts(sql);
        if (rows.empty()) return std::nullopt;
        return rows.front();
    }

    json::Value read_json(const std::string& relative) const {
        std::ifstream in(m_root / relative);
        return json::Value::parse(in);
    }

    static inline std::unique_ptr<test::KeyringSession> s_keyring;
    static inline std::string s_keyring_error;

    std::optional<test::TempDir> m_dir;
    fs::path m_root;
    test::ScopedEnv m_env;
    std::atomic<bool> m_enabled{true};
    std::optional<startup::WorkspaceRepairStatus> m_status = startup::finished_status({});
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    // Several pool threads, as in the program, so commands that need their
    // order and were put on the pool by mistake would run side by side.
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{4, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

}  // namespace talix::workspace::commands::testing
