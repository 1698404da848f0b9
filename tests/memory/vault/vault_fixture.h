// The vault commands (and the workspace commands that set up agents and
// machines) through the real dispatcher, on a real temporary workspace
// (TALIX_OS_WORKSPACE_ROOT) with a throwaway keyring on a private bus, and a
// real vault folder beside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "dispatcher/test_support.h"
#include "memory/vault/vault_commands.h"
#include "startup/repair_status.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workspace/commands/workspace_commands.h"
#include "workspace/database.h"

namespace talix::memory::vault::testing {

namespace fs = std::filesystem;
using json::Value;

inline std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_all(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

struct Answer {
    bool ok = false;
    Value value;  // the answered document, or the error sentence as a string
    std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class VaultCommandsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto session = test::KeyringSession::start();
        if (session)
            s_keyring = std::move(*session);
        else
            s_keyring_error = session.error();
    }
    static void TearDownTestSuite() { s_keyring.reset(); }

    void SetUp() override {
        ASSERT_TRUE(s_keyring) << s_keyring_error;
        auto dir = test::TempDir::create("talix-memory-vault");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "workspace";
        m_vault = m_dir->path() / "vault";
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        ASSERT_TRUE(m_states->manage(std::make_shared<workspace::commands::WorkspaceCommands>(
            workspace::commands::WorkspaceCommandBindings{
                .commands_enabled = [] { return true; },
                .repair_status = [] { return std::optional(startup::finished_status({})); },
            })));
        auto created = dispatcher::Dispatcher::create({workspace::commands::command_table(), command_table()},
                                                      m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }

    // Commands still on the serial worker finish before the workspace goes.
    void TearDown() override { m_executor->shutdown(); }

    // Sends a call and runs the test's main queue until its answer, which
    // must arrive on that queue, has come.
    Answer call(const std::string& command, const Value& arguments = Value::object()) {
        auto sent = dispatcher::testing::make_call(command, arguments, m_app, [this] { m_main.wake(); });
        m_dispatcher->handle(std::move(sent.invocation));
        while (sent.log->count() == 0)
            if (!m_main.run_next([&] { return sent.log->count() > 0; })) break;
        const auto answers = sent.log->answers();
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return Answer{false, "<no answer>"};
        EXPECT_EQ(answers[0].thread, std::this_thread::get_id()) << command << " answered off the main thread";
        return {answers[0].status == dispatcher::ReplyStatus::resolved, Value::parse(answers[0].value.dump())};
    }

    Value ok(const std::string& command, const Value& arguments = Value::object()) {
        Answer answer = call(command, arguments);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.error();
        return answer.value;
    }

    std::string refused(const std::string& command, const Value& arguments = Value::object()) {
        Answer answer = call(command, arguments);
        EXPECT_FALSE(answer.ok) << command << " answered " << answer.value.dump().substr(0, 400);
        return answer.error();
    }

    Value configure_local(const fs::path& folder) {
        return ok("configure_memory_vault", {{"input", {{"rootPath", folder.string()}}}});
    }

    Value read(const fs::path& path) { return ok("read_memory_file", {{"path", path.string()}}); }

    Answer save(const fs::path& path, const std::string& content, std::optional<std::string> previous = {}) {
        Value input = {{"path", path.string()}, {"content", content}};
        if (previous) input["previousHash"] = *previous;
        return call("save_memory_file", {{"input", input}});
    }

    storage::Connection db() {
        auto db = workspace::open_database(m_root);
        if (!db) throw std::runtime_error(db.error());
        return std::move(*db);
    }

    std::vector<std::string> texts(const std::string& sql) {
        auto connection = db();
        auto rows = connection.query_all(sql, [](const storage::Statement& row) {
            return row.is_null(0) ? std::string("<null>") : row.column_text(0);
        });
        EXPECT_TRUE(rows) << sql << ": " << rows.error();
        return rows.value_or(std::vector<std::string>{});
    }

    std::string text(const std::string& sql) {
        const auto rows = texts(sql);
        return rows.empty() ? "<none>" : rows.front();
    }

    Value manifest() const { return Value::parse(read_all(m_root / "memory" / "context-manifest.json")); }

    static inline std::unique_ptr<test::KeyringSession> s_keyring;
    static inline std::string s_keyring_error;

    std::optional<test::TempDir> m_dir;
    fs::path m_root;
    fs::path m_vault;
    test::ScopedEnv m_env;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

}  // namespace talix::memory::vault::testing
