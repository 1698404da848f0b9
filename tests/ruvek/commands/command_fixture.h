// The Ruvek commands through the real dispatcher, as the interface calls
// them: a workspace initialised in a temporary folder (named by
// TALIX_OS_WORKSPACE_ROOT), a private gnome-keyring on its own bus, account
// 7 signed in with a stored session, and the production command state
// registered as managed state. Account changes are made the way a sign-in or
// sign-out leaves the two authority rows. Main thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "accounts/account_authority.h"
#include "accounts/account_session_secret.h"
#include "common/ids.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "keyring/credential_store.h"
#include "ruvek/commands/commands.h"
#include "ruvek/integration.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "ruvek/provider/credential_source.h"
#include "ruvek/store/store.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::ruvek::commands::test {

struct Answer {
    bool ok = false;
    json::Value value;  // the answered JSON, or the error sentence as a string
    std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class RuvekCommands : public talix::test::KeyringSuite {
protected:

    void SetUp() override {
        require_keyring();
        auto dir = talix::test::TempDir::create("talix-ruvek-commands");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "workspace";
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        auto initialized = workspace::initialize_workspace_at(m_root);
        ASSERT_TRUE(initialized) << initialized.error();
        sign_in(7);

        auto state = integration::RuvekCommandState::production(m_root, nullptr);
        ASSERT_TRUE(state) << state.error();
        m_state = *state;
        // The first opening writes the account's defaults; tests compare
        // what commands write after it.
        auto opened = m_state->with_active_store(
            [](store::RuvekStore&, const ActiveAccountAuthority&) -> Result<void> { return {}; });
        ASSERT_TRUE(opened) << opened.error();
        m_states->manage(m_state);
        auto created = dispatcher::Dispatcher::create({command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override { m_executor->shutdown(); }

    Answer call(const std::string& command, const json::Value& arguments = json::Value::object()) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, arguments, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {false, "<no answer>"};
        auto value = json::parse_strict(answers[0].value.dump());
        return {answers[0].status == dispatcher::ReplyStatus::resolved, value ? *value : json::Value()};
    }

    storage::Connection db() {
        auto db = workspace::open_database(m_root);
        if (!db) throw std::runtime_error(db.error());
        return std::move(*db);
    }
    void exec(const std::string& sql) {
        auto done = db().exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }
    std::int64_t count(const std::string& sql) {
        auto value = db().query_one(sql, [](const storage::Statement& r) { return r.column_int64(0); });
        EXPECT_TRUE(value) << sql;
        return value && *value ? **value : -1;
    }
    std::optional<std::string> text(const std::string& sql) {
        auto value = db().query_one(sql, [](const storage::Statement& r) { return r.column_optional_text(0); });
        EXPECT_TRUE(value) << sql;
        return value && *value ? **value : std::nullopt;
    }

    // Row counts of every table a Ruvek command writes, to show that a
    // refused command wrote nothing.
    std::string footprint() {
        std::string out;
        for (const char* table :
             {"ruvek_conversations", "ruvek_messages", "ruvek_runs", "ruvek_receipts", "ruvek_skills",
              "ruvek_mcp_servers", "ruvek_tool_registry", "ruvek_tool_permissions"}) {
            out += std::string(table) + "=" + std::to_string(count(std::string("SELECT COUNT(*) FROM ") + table)) + " ";
        }
        for (const char* stamp : {"SELECT MAX(updated_at) FROM ruvek_identity",
                                  "SELECT MAX(updated_at) FROM ruvek_runtime_settings",
                                  "SELECT MAX(updated_at) FROM ruvek_tool_permissions",
                                  "SELECT MAX(updated_at) FROM ruvek_mcp_servers"}) {
            out += text(stamp).value_or("-") + " ";
        }
        return out;
    }

    // Signs `account_id` in, with a session good for an hour, as a sign-in
    // leaves the account state, the durable authority row and the keyring.
    void sign_in(std::int64_t account_id) {
        auto database = db();
        auto signed_in = talix::test::sign_in_workspace_account(database, account_id);
        ASSERT_TRUE(signed_in) << signed_in.error();
    }

    void sign_out() {
        auto database = db();
        auto state = database.execute("UPDATE account_state SET signed_in = 0, account_id = NULL WHERE id = 'default'");
        ASSERT_TRUE(state) << state.error();
        synchronize(database);
    }

    static void synchronize(storage::Connection& database) {
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard) << guard.error();
        auto synced = accounts::authority::synchronize_with_account_state(database);
        ASSERT_TRUE(synced) << synced.error();
    }


    talix::test::ScopedEnv m_env;
    std::optional<talix::test::TempDir> m_dir;
    std::filesystem::path m_root;
    std::shared_ptr<integration::RuvekCommandState> m_state;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

}  // namespace talix::ruvek::commands::test
