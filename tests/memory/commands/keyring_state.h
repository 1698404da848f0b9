// The memory commands through the real dispatcher, as the interface calls
// them: a workspace initialised in a temporary folder (named by
// TALIX_OS_WORKSPACE_ROOT), a private gnome-keyring on its own bus holding
// the account's sign-in session and its memory field key, account 7 signed
// in, and the production memory state (the account session validator, the
// process's transition lock, the keyring's field cipher) bound to it and
// registered as managed state. Main thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "accounts/account_session_secret.h"
#include "common/ids.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "memory/commands/command_table.h"
#include "memory/commands/state.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::memory::commands::test {

struct Answer {
    bool ok = false;
    json::Value value;  // the answered JSON, or the error sentence as a string
    std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class KeyringMemoryCommands : public talix::test::KeyringSuite {
protected:

    void SetUp() override {
        require_keyring();
        auto dir = talix::test::TempDir::create("talix-memory-keyring");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "workspace";
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        auto initialized = workspace::initialize_workspace_at(m_root);
        ASSERT_TRUE(initialized) << initialized.error();
        sign_in(7);

        auto state = MemoryCommandState::production(MemoryStateConfig{
            .memory_root = m_root / "system" / "memory",
            .database_path = m_root / "system" / "talix.db",
            .device_id = "device.desk",
            .runtime_id = "runtime.desk",
            .session_validator = accounts::validate_memory_account_session_during_transition,
            .transition_lock = &accounts::authority::transition_lock(),
            .field_cipher_source = {},
        });
        ASSERT_TRUE(state) << state.error();
        m_state = *state;
        auto activated = m_state->activate_account(7);
        ASSERT_TRUE(activated) << activated.error();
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

    std::filesystem::path ledger_path(std::int64_t account_id) const {
        return m_root / "system" / "memory" / "accounts" / ("account." + std::to_string(account_id)) / "talix.db";
    }

    // Row counts of every table of the account's ledger, to show that a
    // refused command wrote nothing.
    std::string footprint(std::int64_t account_id) const {
        auto opened = storage::Connection::open(ledger_path(account_id).string());
        if (!opened) throw std::runtime_error(opened.error());
        auto listed = opened->query_all(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
            [](const storage::Statement& row) { return row.column_text(0); });
        if (!listed) throw std::runtime_error(listed.error());
        std::string out;
        for (const auto& table : *listed) {
            auto n = opened->query_one("SELECT COUNT(*) FROM \"" + table + "\"",
                                       [](const storage::Statement& row) { return row.column_int64(0); });
            out += table + "=" + std::to_string(n && *n ? **n : -1) + " ";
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

    // Sign-out as the account code does it: the account state written and
    // memory cleared inside the transition.
    void sign_out() {
        auto database = db();
        auto state = database.execute("UPDATE account_state SET signed_in = 0, account_id = NULL WHERE id = 'default'");
        ASSERT_TRUE(state) << state.error();
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard) << guard.error();
        auto synced = accounts::authority::synchronize_with_account_state(database);
        ASSERT_TRUE(synced) << synced.error();
        ASSERT_TRUE(m_state->clear_account());
    }


    talix::test::ScopedEnv m_env;
    std::optional<talix::test::TempDir> m_dir;
    std::filesystem::path m_root;
    std::shared_ptr<MemoryCommandState> m_state;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

}  // namespace talix::memory::commands::test
