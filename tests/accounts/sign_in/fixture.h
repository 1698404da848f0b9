// Fixture of the account transition tests: a workspace root in a temporary
// folder (found through TALIX_OS_WORKSPACE_ROOT), a private gnome-keyring,
// the cleanup coordination database in the test's own state folder, the
// account-service stand-in reached through the client's ordinary settings,
// and recording doubles of the subsystems an account change retires. After
// each test no issued token or password may appear in any file of the
// workspace or state folder, nor in any sentence a command returned.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_session_secret.h"
#include "accounts/account_state.h"
#include "accounts/service/corvantis_client.h"
#include "accounts/sign_in/account_transitions.h"
#include "keyring/keyring_fixture.h"
#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/reconcile.h"
#include "session_cleanup/retry_worker.h"
#include "storage/sqlite.h"
#include "support/account_service_standin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"
#include "support/file_text.h"

namespace talix::accounts::sign_in::test {

using talix::test::AccountServiceStandin;
using SessionState = AccountServiceStandin::SessionState;

inline constexpr const char* ADA = "ada@example.com";
inline constexpr const char* ADA_PASSWORD = "correct horse battery";
inline constexpr const char* BEA = "bea@example.com";
inline constexpr const char* BEA_PASSWORD = " two blanks at the edges ";

// Recording doubles of the account runtimes: every call is logged as
// "<step> <argument>", and the step named in `failing` refuses.
class RecordingRuntimes {
public:
    AccountRuntimes runtimes() {
        AccountRuntimes r;
        r.retire_velmarr_account = [this](const authority::ActiveAccountAuthority& a) {
            return step("retire_velmarr " + a.owner_account_ref);
        };
        r.cancel_ruvek_runs = [this](const authority::ActiveAccountAuthority& a) {
            return step("cancel_ruvek " + a.owner_account_ref);
        };
        r.retire_pairing_authority = [this](storage::Connection&, const authority::ActiveAccountAuthority& a) {
            return step("retire_pairing " + a.owner_account_ref);
        };
        r.clear_memory_account = [this] { return step("clear_memory"); };
        r.activate_memory_account = [this](std::int64_t id) { return step("activate_memory " + std::to_string(id)); };
        r.ensure_project_front_door = [this] { return step("front_door"); };
        r.claim_legacy_memory = [this](std::string_view ref) { return step("claim_memory " + std::string(ref)); };
        r.open_ruvek_store = [this](const authority::ActiveAccountAuthority& a) {
            return step("open_ruvek " + a.owner_account_ref);
        };
        r.repair_velmarr_remote_turns = [this](storage::Connection&) { return step("repair_velmarr"); };
        return r;
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }
    // The steps whose names (the word before the argument) refuse from now
    // on; none when empty.
    void fail(std::vector<std::string> steps) {
        std::lock_guard lock(m_mutex);
        m_failing = std::move(steps);
    }
    void fail(std::string step) { fail(step.empty() ? std::vector<std::string>{} : std::vector<std::string>{step}); }

private:
    Result<void> step(std::string call) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(call);
        const std::string name = call.substr(0, call.find(' '));
        for (const auto& failing : m_failing)
            if (name == failing) return talix::fail(name + " refused the account change");
        return {};
    }

    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<std::string> m_failing;
};

class AccountTransitionTest : public keyring::test::KeyringTest {
protected:
    void SetUp() override {
        keyring::test::KeyringTest::SetUp();
        if (HasFatalFailure()) return;
        auto dir = talix::test::TempDir::create("talix-sign-in");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "workspace";
        m_env.set(workspace::WORKSPACE_ROOT_VARIABLE, m_root.string());
        // A sign-in prepares the agents' folder in the home folder: a private one.
        std::filesystem::create_directory(m_dir->path() / "home");
        m_env.set("HOME", (m_dir->path() / "home").string());
        m_env.unset("LOCALAPPDATA");
        m_env.set("XDG_STATE_HOME", (m_dir->path() / "state").string());
        auto standin = AccountServiceStandin::start(ADA, ADA_PASSWORD, 7);
        ASSERT_TRUE(standin) << standin.error();
        m_service = std::move(*standin);
        m_service->add_account(BEA, BEA_PASSWORD, 8);
        m_env.set(std::string(service::ACCOUNT_SERVICE_URL_VARIABLE), m_service->base_url());
        m_env.set(std::string(service::ACCOUNT_SERVICE_CA_VARIABLE), m_service->ca_file().string());
        m_bindings.commands_enabled = [this] { return m_enabled.load(); };
        m_bindings.service_settings = [] { return service::service_settings_from_environment(); };
        m_bindings.runtimes = m_recorder.runtimes();
    }

    void TearDown() override {
        wait_for_retry_worker();
        if (!m_service || !m_dir) return;
        std::vector<std::string> secrets = m_service->issued_tokens();
        secrets.insert(secrets.end(), {ADA_PASSWORD, BEA_PASSWORD});
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir->path())) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes = ::talix::test::stream_text(in);
            for (const auto& secret : secrets)
                EXPECT_EQ(bytes.find(secret), std::string::npos) << "a secret in " << entry.path();
        }
        for (const auto& text : m_sentences)
            for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }

    Result<workspace::AppState> sign_in(std::string handle, std::string password) {
        return remember(sign_in_account(m_bindings, AccountInput{std::move(handle), std::move(password)}));
    }
    Result<workspace::AppState> sign_out() { return remember(sign_out_account(m_bindings)); }
    Result<workspace::AppState> reconnect() { return remember(reconnect_account(m_bindings)); }

    // Keeps every sentence a command returned for the final scan.
    Result<workspace::AppState> remember(Result<workspace::AppState> result) {
        std::lock_guard lock(m_sentences_mutex);
        if (result) {
            m_sentences.push_back(result->account.message);
        } else {
            m_sentences.push_back(result.error());
        }
        return result;
    }

    // Lets a running retry pass finish (a bounded wait, not a timing check).
    static void wait_for_retry_worker() {
        using session_cleanup::ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED;
        using session_cleanup::ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING;
        for (int i = 0; i < 3000 && (ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.load() ||
                                     ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.load());
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // What a restart and the worker would do: reconciliation, then a pass.
    void settle() {
        wait_for_retry_worker();
        (void)session_cleanup::reconcile_prepared_account_session_cleanups(m_root);
        (void)session_cleanup::retry_pending_account_session_cleanups(m_root);
    }

    storage::Connection db() {
        auto opened = workspace::open_database(m_root);
        EXPECT_TRUE(opened) << opened.error();
        return std::move(*opened);
    }

    std::int64_t count(const std::string& sql) {
        auto connection = db();
        auto value = connection.query_one(sql, [](const storage::Statement& r) { return r.column_int64(0); });
        EXPECT_TRUE(value) << sql;
        return value && *value ? **value : -1;
    }

    std::int64_t durable_revision() {
        return count("SELECT authority_revision FROM ondova_account_authority WHERE id = 'default'");
    }

    std::optional<session::AccountSessionSecret> stored_session() {
        auto loaded = session::load_account_session_optional();
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded ? std::move(*loaded) : std::nullopt;
    }

    std::string stored_access_token() {
        auto stored = stored_session();
        return stored ? std::string(stored->access_token.reveal()) : std::string();
    }

    // Every session the stand-in issued is revoked or is the one the
    // workspace holds now, and that one (if any) is the only live session.
    void expect_ledger_settled() {
        auto connection = db();
        auto state = load_account_state(connection);
        ASSERT_TRUE(state) << state.error();
        const std::string bound = state->signed_in ? stored_access_token() : std::string();
        std::size_t live = 0;
        for (const auto& session : m_service->sessions()) {
            if (session.access_token == bound) {
                EXPECT_EQ(session.state, SessionState::live);
                ++live;
            } else {
                EXPECT_EQ(session.state, SessionState::revoked) << "a session of account " << session.account_id;
            }
        }
        EXPECT_EQ(m_service->live_session_count(), live);
        EXPECT_EQ(live, bound.empty() ? 0u : 1u);
    }

    std::optional<talix::test::TempDir> m_dir;
    std::filesystem::path m_root;
    talix::test::ScopedEnv m_env;
    std::unique_ptr<AccountServiceStandin> m_service;
    RecordingRuntimes m_recorder;
    AccountTransitionBindings m_bindings;
    std::atomic<bool> m_enabled{true};
    std::mutex m_sentences_mutex;
    std::vector<std::string> m_sentences;
};

}  // namespace talix::accounts::sign_in::test
