// The base of suites that call commands through the real dispatcher, as the
// interface calls them: a workspace initialised in a temporary folder (named
// by TALIX_OS_WORKSPACE_ROOT), the suite's private gnome-keyring, an account
// signed in the way a sign-in leaves it, and a dispatcher whose main-thread
// commands run on the test's own queue. A suite's SetUp calls
// open_workspace(), registers its managed state and then start_dispatcher().
// Main thread only. Header only, for test programs that link the accounts,
// workspace and dispatcher libraries.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "storage/sqlite.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::test {

struct CommandAnswer {
    bool ok = false;
    json::Value value;  // the answered JSON, or the error sentence as a string
    bool written = false;  // it came as a text written off the main thread
    std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class SignedInCommandSuite : public KeyringSuite {
protected:
    // Makes the temporary folder `<tmp>/<prefix>…/workspace`, points the
    // process at it, runs `before_initialize` (for environment the workspace
    // must see from its first opening), initialises the workspace and signs
    // `account_id` in (no one when it is empty).
    void open_workspace(const char* prefix, std::optional<std::int64_t> account_id = 7,
                        const std::function<void()>& before_initialize = {}) {
        require_keyring();
        auto dir = TempDir::create(prefix);
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "workspace";
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        if (before_initialize) before_initialize();
        auto initialized = workspace::initialize_workspace_at(m_root);
        ASSERT_TRUE(initialized) << initialized.error();
        if (account_id) sign_in(*account_id);
    }

    // The dispatcher over `tables`, with the state registered so far.
    void start_dispatcher(std::vector<dispatcher::CommandTable> tables) {
        auto created = dispatcher::Dispatcher::create(std::move(tables), m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }

    void TearDown() override {
        if (m_executor) m_executor->shutdown();
    }

    // Calls `command` and waits for its one answer.
    CommandAnswer call(const std::string& command, const json::Value& arguments = json::Value::object()) {
        return send_call(command, arguments);
    }

    // The same as the window's bridge sends it: the arguments as JSON text,
    // which the dispatcher reads where the command runs.
    CommandAnswer call_as_page(const std::string& command, const json::Value& arguments = json::Value::object()) {
        auto text = json::write_compact(arguments);
        if (!text) {
            ADD_FAILURE() << "the arguments cannot be written: " << text.error();
            return {false, "<unwritable arguments>"};
        }
        return send_call(command, dispatcher::ArgumentText{std::move(*text)});
    }

    CommandAnswer send_call(const std::string& command, dispatcher::Arguments arguments) {
        if (!m_dispatcher) {
            ADD_FAILURE() << "the dispatcher was not started";
            return {false, "<no dispatcher>"};
        }
        const auto answers =
            dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, std::move(arguments), m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {false, "<no answer>"};
        auto value = json::parse_strict(answers[0].value.dump());
        return {answers[0].status == dispatcher::ReplyStatus::resolved, value ? *value : json::Value(),
                answers[0].written};
    }

    // A connection of the test's own to the workspace database.
    storage::Connection db() {
        auto db = workspace::open_database(m_root);
        if (!db) throw std::runtime_error(db.error());
        return std::move(*db);
    }
    void exec(const std::string& sql) {
        auto done = db().exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }
    // The first column of the first row as a number (-1 when there is none).
    std::int64_t count(const std::string& sql) {
        auto value = db().query_one(sql, [](const storage::Statement& r) { return r.column_int64(0); });
        EXPECT_TRUE(value) << sql;
        return value && *value ? **value : -1;
    }
    // The first column of the first row as text (none for NULL or no row).
    std::optional<std::string> text(const std::string& sql) {
        auto value = db().query_one(sql, [](const storage::Statement& r) { return r.column_optional_text(0); });
        EXPECT_TRUE(value) << sql;
        return value && *value ? **value : std::nullopt;
    }

    // Signs `account_id` in, with a session good for an hour, as a sign-in
    // leaves the account state, the durable authority row and the keyring.
    void sign_in(std::int64_t account_id) {
        auto database = db();
        auto signed_in = sign_in_workspace_account(database, account_id);
        ASSERT_TRUE(signed_in) << signed_in.error();
    }

    // Sign-out as the account code leaves the two authority rows.
    void sign_out() {
        auto database = db();
        auto state = database.execute("UPDATE account_state SET signed_in = 0, account_id = NULL WHERE id = 'default'");
        ASSERT_TRUE(state) << state.error();
        synchronize(database);
    }

    // The durable authority row brought in line with the account state,
    // under the transition lock.
    static void synchronize(storage::Connection& database) {
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard) << guard.error();
        auto synced = accounts::authority::synchronize_with_account_state(database);
        ASSERT_TRUE(synced) << synced.error();
    }

    ScopedEnv m_env;
    std::optional<TempDir> m_dir;
    std::filesystem::path m_root;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

}  // namespace talix::test
