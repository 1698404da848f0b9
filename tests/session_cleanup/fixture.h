// Fixtures of the session cleanup tests: a workspace root in a temporary
// folder with the real core schema (status tables, receipts, account state),
// and the same plus a private gnome-keyring and a private coordination
// folder for tests that touch the keyring. Main thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_session_secret.h"
#include "keyring/keyring_fixture.h"
#include "storage/sqlite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workspace/core_schema.h"
#include "workspace/database.h"

namespace talix::session_cleanup::test {

using accounts::session::AccountSessionSecret;

// A complete session record with the given tokens.
inline AccountSessionSecret make_session(std::int64_t account_id, std::string access, std::string refresh = "") {
    AccountSessionSecret session;
    session.account_id = account_id;
    session.access_token = SecretString(access);
    session.refresh_token = SecretString(refresh.empty() ? "refresh-" + access : refresh);
    session.token_type = "Bearer";
    session.expires_at = "2030-01-01T00:00:00Z";
    session.refresh_expires_at = "2030-02-01T00:00:00Z";
    return session;
}

// The workspace root, its database and small query helpers.
class WorkspaceRoot {
public:
    void set_up() {
        auto dir = talix::test::TempDir::create("talix-cleanup");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "workspace";
        std::filesystem::create_directories(m_root / "system");
        auto db = workspace::open_database(m_root);
        ASSERT_TRUE(db) << db.error();
        m_db.emplace(std::move(*db));
        auto core = workspace::create_core_tables(*m_db);
        ASSERT_TRUE(core) << core.error();
    }

    storage::Connection& db() { return *m_db; }
    const std::filesystem::path& root() const { return m_root; }
    const std::filesystem::path& dir() const { return m_dir->path(); }

    void exec(const std::string& sql) {
        auto done = m_db->exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }
    std::int64_t count(const std::string& sql) {
        auto value = m_db->query_one(sql, [](const storage::Statement& r) { return r.column_int64(0); });
        EXPECT_TRUE(value) << sql;
        return value && *value ? **value : -1;
    }
    std::optional<std::string> text(const std::string& sql) {
        auto value = m_db->query_one(sql, [](const storage::Statement& r) { return r.column_text(0); });
        EXPECT_TRUE(value) << sql;
        return value && *value ? std::optional<std::string>(**value) : std::nullopt;
    }
    // "status/detail/attempt" of a bound row, or "" when there is none.
    std::string bound_row(std::int64_t owner, const std::string& ref) {
        auto value = m_db->query_one(
            "SELECT status || '/' || detail || '/' || attempt_count FROM account_session_cleanup_status "
            "WHERE owner_account_id = ?1 AND cleanup_ref = ?2",
            [](const storage::Statement& r) { return r.column_text(0); }, owner, ref);
        return value && *value ? **value : std::string();
    }
    std::string unbound_row(const std::string& ref) {
        auto value = m_db->query_one(
            "SELECT status || '/' || detail || '/' || attempt_count FROM unbound_account_session_cleanup_status "
            "WHERE cleanup_ref = ?1",
            [](const storage::Statement& r) { return r.column_text(0); }, ref);
        return value && *value ? **value : std::string();
    }
    void insert_bound(std::int64_t owner, const std::string& ref, const std::string& status,
                      const std::string& detail, const std::string& reason = "sign_out", std::int64_t attempts = 1) {
        auto done = m_db->execute(
            "INSERT INTO account_session_cleanup_status VALUES (?1, ?2, ?3, ?4, ?5, ?6, '2026-01-01T00:00:00Z')",
            owner, ref, status, reason, detail, attempts);
        ASSERT_TRUE(done) << done.error();
    }
    void insert_unbound(const std::string& ref, const std::string& status, const std::string& detail,
                        std::int64_t attempts = 1) {
        auto done = m_db->execute(
            "INSERT INTO unbound_account_session_cleanup_status VALUES (?1, ?2, ?3, ?4, '2026-01-01T00:00:00Z')",
            ref, status, detail, attempts);
        ASSERT_TRUE(done) << done.error();
    }
    // Every receipt's action and proof, oldest first.
    std::vector<std::pair<std::string, std::string>> receipts() {
        auto rows = m_db->query_all("SELECT action, proof FROM receipts ORDER BY rowid", [](const storage::Statement& r) {
            return std::pair<std::string, std::string>(r.column_text(0), r.column_text(1));
        });
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<std::pair<std::string, std::string>>{};
    }
    void set_account_state(bool signed_in, std::optional<std::int64_t> account_id) {
        auto done = m_db->execute(
            "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
            "signed_in, updated_at) VALUES ('default', 'active', ?1, 'account:corvantis:session', 'm', ?2, "
            "'2026-01-01T00:00:00Z')",
            account_id, std::int64_t{signed_in ? 1 : 0});
        ASSERT_TRUE(done) << done.error();
    }

private:
    std::optional<talix::test::TempDir> m_dir;
    std::filesystem::path m_root;
    std::optional<storage::Connection> m_db;
};

class CleanupDbTest : public ::testing::Test, protected WorkspaceRoot {
protected:
    void SetUp() override { set_up(); }
};

// Real keyring, and the coordination database in this test's own folder.
class CleanupKeyringTest : public keyring::test::KeyringTest, protected WorkspaceRoot {
protected:
    void SetUp() override {
        keyring::test::KeyringTest::SetUp();
        if (HasFatalFailure()) return;
        set_up();
        m_env.unset("LOCALAPPDATA");
        m_env.set("XDG_STATE_HOME", (dir() / "state").string());
    }

    static std::optional<std::string> secret(const std::string& service, const std::string& user) {
        auto found = keyring::test::stored_secrets(service, user);
        if (found.empty()) return std::nullopt;
        return found.front();
    }

    talix::test::ScopedEnv m_env;
};

}  // namespace talix::session_cleanup::test

#include "accounts/service/corvantis_client.h"
#include "support/account_service_standin.h"

namespace talix::session_cleanup::test {

using talix::test::AccountServiceStandin;

// The keyring fixture plus the account-service stand-in, which the client
// reaches through its ordinary settings.
class CleanupServiceTest : public CleanupKeyringTest {
protected:
    void SetUp() override {
        CleanupKeyringTest::SetUp();
        if (HasFatalFailure()) return;
        auto standin = AccountServiceStandin::start();
        ASSERT_TRUE(standin) << standin.error();
        m_service = std::move(*standin);
        m_env.set(std::string(accounts::service::ACCOUNT_SERVICE_URL_VARIABLE), m_service->base_url());
        m_env.set(std::string(accounts::service::ACCOUNT_SERVICE_CA_VARIABLE), m_service->ca_file().string());
    }

    // A live session at the stand-in, as a session record.
    AccountSessionSecret live_session(std::int64_t account_id = 7) {
        auto issued = m_service->issue_session(account_id);
        return make_session(account_id, issued.access_token, issued.refresh_token);
    }

    AccountServiceStandin::SessionState state_of(const AccountSessionSecret& session) {
        auto found = m_service->session_by_access_token(std::string(session.access_token.reveal()));
        EXPECT_TRUE(found);
        return found ? found->state : AccountServiceStandin::SessionState::live;
    }

    std::unique_ptr<AccountServiceStandin> m_service;
};

}  // namespace talix::session_cleanup::test
