// The doorbell tests' world: a private gnome-keyring, the account-service
// stand-in over loopback HTTPS with its test CA, and a real workspace (every
// schema step run) pointed at by the process environment, with account 7
// signed in under a session the stand-in issued and the installation
// identity made. Main thread only, except where a test says otherwise.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "accounts/account_session_secret.h"
#include "accounts/service/corvantis_client.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/outbound/production.h"
#include "storage/sqlite.h"
#include "support/account_service_standin.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::ondova::outbound::testing {

using Standin = talix::test::AccountServiceStandin;

// The failures of a copy that in_own_process starts, each written to
// standard error as it is recorded. A copy forwards no test events, so
// GoogleTest prints none of its failures, and its parent shows only what the
// copy wrote to standard error: without this a failing copy says no more than
// that it exited with status 1. Recording here takes the place of
// GoogleTest's own (from every thread), so the copy's verdict is failed().
class CopyFailures : public ::testing::ScopedFakeTestPartResultReporter {
public:
    CopyFailures() : ScopedFakeTestPartResultReporter(INTERCEPT_ALL_THREADS, &m_unused) {}
    void ReportTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) return;
        m_failed.store(true);
        std::fprintf(stderr, "%s:%d: Failure\n%s\n", result.file_name() ? result.file_name() : "unknown file",
                     result.line_number(), result.message());
        std::fflush(stderr);
    }
    bool failed() const { return m_failed.load(); }

private:
    ::testing::TestPartResultArray m_unused;
    std::atomic<bool> m_failed{false};
};

// In a copy, the one CopyFailures from the first call on (the fixture's
// set-up calls it first, so its failures are seen too); nullptr in the
// parent. Never freed: the copy ends by _Exit.
inline CopyFailures* copy_failures() {
    static CopyFailures* const failures =
        GTEST_FLAG_GET(internal_run_death_test).empty() ? nullptr : new CopyFailures;
    return failures;
}

// Runs `body` in a fresh copy of this test program, for cases that use the
// process's once-only state (the doorbell slot, the start-up thread, the exit
// sync): GoogleTest starts the program again for this case alone and runs it
// from its start, fixture included, up to here. The copy passes when `body`
// records no failure; it never runs its static destructors, so threads it
// left running cannot outlive what they use. Its failures reach the parent's
// report through its standard error.
template <class F>
void in_own_process(F body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A set-up that failed in the copy leaves nothing to run.
            CopyFailures* failures = copy_failures();
            if (!failures || !failures->failed()) body();
            std::fflush(nullptr);
            std::_Exit((failures && failures->failed()) || ::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

inline constexpr std::int64_t ACCOUNT_ID = 7;
inline constexpr std::string_view OWNER = "account.7";

class DoorbellWorld : public talix::test::KeyringSuite {
public:
    void SetUp() override {
        (void)copy_failures();
        require_keyring();
        auto standin = Standin::start("ada@example.com", "correct horse battery", ACCOUNT_ID);
        ASSERT_TRUE(standin) << standin.error();
        m_standin = std::move(*standin);
        auto dir = talix::test::TempDir::create("ondova-outbound");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_dir->path().string());
        m_env.set("TALIX_ACCOUNT_SERVICE_URL", m_standin->base_url());
        m_env.set("TALIX_ACCOUNT_SERVICE_CA_FILE", m_standin->ca_file().string());
        auto state = workspace::initialize_workspace_at(m_dir->path());
        ASSERT_TRUE(state) << state.error();
        m_db.emplace(open());
        sign_in();
        identity::OsOndovaSigningKeyStore store;
        auto made = identity::ensure_ondova_installation_identity_with_store(db(), store);
        ASSERT_TRUE(made) << made.error();
        m_device_id = made->device_id;
    }

    storage::Connection open() {
        auto db = workspace::open_database(m_dir->path());
        EXPECT_TRUE(db) << db.error();
        return std::move(*db);
    }
    storage::Connection& db() { return *m_db; }
    Standin& standin() { return *m_standin; }
    const std::string& device_id() const { return m_device_id; }

    // Signs account 7 in with a fresh session of the stand-in and returns
    // its access token.
    std::string sign_in() {
        auto signed_in = talix::test::sign_in_workspace_account(db(), ACCOUNT_ID);
        EXPECT_TRUE(signed_in) << signed_in.error();
        auto issued = m_standin->issue_session(ACCOUNT_ID);
        store_session(issued.access_token, issued.refresh_token);
        return issued.access_token;
    }

    void store_session(const std::string& access, const std::string& refresh, std::string type = "Bearer",
                       std::int64_t account_id = ACCOUNT_ID) {
        auto stored = accounts::session::store_account_session(accounts::session::AccountSessionSecret{
            account_id, SecretString(access), SecretString(refresh), std::move(type), "2030-01-01T00:00:00Z",
            "2030-02-01T00:00:00Z"});
        ASSERT_TRUE(stored) << stored.error();
    }

    std::string stored_access_token() {
        auto session = accounts::session::load_account_session();
        EXPECT_TRUE(session) << session.error();
        return session ? std::string(session->access_token.reveal()) : std::string();
    }

    void sign_out() {
        auto done = db().execute("UPDATE account_state SET signed_in = 0, account_id = NULL WHERE id = 'default'");
        ASSERT_TRUE(done) << done.error();
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard) << guard.error();
        auto synced = accounts::authority::synchronize_with_account_state(db());
        ASSERT_TRUE(synced) << synced.error();
    }

    DoorbellClientSettings client_settings() const {
        return DoorbellClientSettings{m_standin->base_url(), m_standin->ca_file()};
    }
    accounts::service::ServiceSettings service_settings() const {
        accounts::service::ServiceSettings settings;
        settings.base_url = m_standin->base_url();
        settings.ca_file = m_standin->ca_file();
        return settings;
    }

    std::shared_ptr<AuthenticatedPeerSyncDoorbell> doorbell() {
        auto made = make_production_doorbell(m_device_id, client_settings(), service_settings());
        EXPECT_TRUE(made) << made.error();
        return made ? *made : nullptr;
    }

    // Inserts a row into `table` with `values`; every other NOT NULL column
    // without a default gets a filler of its type.
    void insert_row(const std::string& table, const std::map<std::string, std::string>& values) {
        struct Column {
            std::string name;
            std::string type;
            bool required;
        };
        auto columns = db().query_all(
            "SELECT name, type, \"notnull\" = 1 AND dflt_value IS NULL FROM pragma_table_info(?1)",
            [](const storage::Statement& row) {
                return Column{row.column_text(0), row.column_text(1), row.column_int64(2) != 0};
            },
            table);
        ASSERT_TRUE(columns) << columns.error();
        std::string names;
        std::string literals;
        for (const auto& column : *columns) {
            std::string literal;
            if (auto given = values.find(column.name); given != values.end())
                literal = given->second;
            else if (column.required)
                literal = column.type.find("INT") != std::string::npos ? "1" : "'filler'";
            else
                continue;
            names += (names.empty() ? "" : ", ") + column.name;
            literals += (literals.empty() ? "" : ", ") + literal;
        }
        const std::string sql = "INSERT INTO " + table + " (" + names + ") VALUES (" + literals + ")";
        auto done = db().exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    void trust_phone(const std::string& device, const std::string& state = "trusted",
                     std::string_view owner = OWNER) {
        insert_row("ondova_trusted_devices", {{"owner_account_ref", "'" + std::string(owner) + "'"},
                                              {"trust_id", "'trust." + device + "'"},
                                              {"device_id", "'" + device + "'"},
                                              {"public_key_id", "'key." + device + "'"},
                                              {"public_key_thumbprint", "'thumbprint." + device + "'"},
                                              {"state", "'" + state + "'"}});
    }

    void desktop_event(const std::string& stream, std::int64_t sequence, const std::string& origin = "talix") {
        insert_row("ondova_continuity_ledger", {{"owner_account_ref", "'" + std::string(OWNER) + "'"},
                                                {"event_id", "'event." + stream + "." + std::to_string(sequence) + "'"},
                                                {"origin_product", "'" + origin + "'"},
                                                {"stream_id", "'" + stream + "'"},
                                                {"stream_sequence", std::to_string(sequence)}});
    }

    void cursor(const std::string& device, const std::string& stream, std::int64_t last) {
        insert_row("ondova_continuity_cursors", {{"owner_account_ref", "'" + std::string(OWNER) + "'"},
                                                 {"device_id", "'" + device + "'"},
                                                 {"stream_id", "'" + stream + "'"},
                                                 {"last_sequence", std::to_string(last)}});
    }

    talix::test::ScopedEnv m_env;

private:
    std::unique_ptr<Standin> m_standin;
    std::optional<talix::test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
    std::string m_device_id;
};

}  // namespace talix::ondova::outbound::testing
