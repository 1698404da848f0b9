// Shared fixture of the continuity crypto tests: one private keyring for the
// whole program (a real gnome-keyring on a private bus), and per test a fresh
// workspace database file holding the key registry, plus helpers that read and
// plant keyring entries directly so tests can check what really reached the
// keyring. Main test thread only, except where a test says otherwise.
#pragma once

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ondova/crypto/key_store.h"
#include "ondova/crypto/os_key_store.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"

namespace talix::ondova::crypto::testing_support {

// The registry as the at-rest schema creates it.
inline constexpr std::string_view KEY_REGISTRY_SQL =
    "CREATE TABLE ondova_continuity_crypto_keys ("
    " key_id TEXT PRIMARY KEY,"
    " keyring_service TEXT NOT NULL,"
    " keyring_account TEXT NOT NULL UNIQUE,"
    " algorithm TEXT NOT NULL CHECK (algorithm = 'AES-256-GCM'),"
    " status TEXT NOT NULL CHECK (status IN ('active', 'decrypt_only', 'retired')),"
    " created_at TEXT NOT NULL,"
    " retired_at TEXT);"
    "CREATE UNIQUE INDEX idx_ondova_continuity_crypto_active_key ON ondova_continuity_crypto_keys (status)"
    " WHERE status = 'active';";

inline constexpr std::string_view MIGRATION_STATE_SQL =
    "CREATE TABLE ondova_continuity_crypto_migration_state ("
    " id TEXT PRIMARY KEY CHECK (id = 'default'),"
    " migration_version INTEGER NOT NULL CHECK (migration_version = 7),"
    " phase TEXT NOT NULL, active_key_id TEXT, diagnostic_code TEXT,"
    " protected_field_count INTEGER NOT NULL DEFAULT 0, plaintext_field_count INTEGER NOT NULL DEFAULT 0,"
    " verification_json TEXT NOT NULL DEFAULT '{}', recovery_json TEXT NOT NULL DEFAULT '{}',"
    " export_json TEXT NOT NULL DEFAULT '{}', started_at TEXT NOT NULL, updated_at TEXT NOT NULL,"
    " completed_at TEXT);";

// Starts the keyring before the first test and stops it after the last one,
// on the main thread as KeyringSession requires.
class KeyringEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        auto session = talix::test::KeyringSession::start();
        ASSERT_TRUE(session.has_value()) << session.error();
        m_session = std::move(*session);
    }
    void TearDown() override { m_session.reset(); }
    // The running session (after SetUp), for cases that lock the keyring.
    talix::test::KeyringSession& session() { return *m_session; }

private:
    std::unique_ptr<talix::test::KeyringSession> m_session;
};

inline KeyringEnvironment* const KEYRING_ENVIRONMENT =
    static_cast<KeyringEnvironment*>(::testing::AddGlobalTestEnvironment(new KeyringEnvironment));

// Same attributes as the credential store's items, so a lookup here sees
// exactly the entries the production store wrote.
inline const SecretSchema* keyring_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.freedesktop.Secret.Generic";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// The secret text of a continuity key entry, or none.
inline std::optional<std::string> keyring_secret(const std::string& account) {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(keyring_schema(), nullptr, &error, "service",
                                               std::string(CONTINUITY_KEYRING_SERVICE).c_str(), "username",
                                               account.c_str(), nullptr);
    if (error != nullptr) {
        ADD_FAILURE() << "keyring lookup failed: " << error->message;
        g_error_free(error);
    }
    if (found == nullptr) return std::nullopt;
    std::string text(found);
    secret_password_free(found);
    return text;
}

// Writes a secret text into a continuity key entry behind the store's back
// (a damaged or foreign entry the store must then read).
inline void plant_keyring_secret(const std::string& account, const std::string& secret) {
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(
        keyring_schema(), SECRET_COLLECTION_DEFAULT, "planted continuity key", secret.c_str(), nullptr, &error,
        "service", std::string(CONTINUITY_KEYRING_SERVICE).c_str(), "username", account.c_str(), nullptr);
    if (error != nullptr) {
        ADD_FAILURE() << "keyring store failed: " << error->message;
        g_error_free(error);
    }
    EXPECT_TRUE(ok);
}

// Counts the calls that reach a key store, so tests can see how many keys were
// really written. Any thread.
class CountingKeyStore final : public ContinuityKeyStore {
public:
    explicit CountingKeyStore(ContinuityKeyStore& inner) : m_inner(inner) {}

    Result<std::optional<SecretBuffer>> load(std::string_view account) override {
        ++loads;
        return m_inner.load(account);
    }
    Result<void> store(std::string_view account, const SecretBuffer& key) override {
        ++stores;
        {
            std::lock_guard lock(m_mutex);
            m_stored.emplace(account);
        }
        if (before_store) before_store();
        return m_inner.store(account, key);
    }
    Result<void> remove(std::string_view account) override {
        ++removes;
        return m_inner.remove(account);
    }
    std::set<std::string> stored_accounts() {
        std::lock_guard lock(m_mutex);
        return m_stored;
    }

    std::atomic<int> loads{0}, stores{0}, removes{0};
    // Runs inside store(), before the write: lets a test act "meanwhile".
    std::function<void()> before_store;

private:
    ContinuityKeyStore& m_inner;
    std::mutex m_mutex;
    std::set<std::string> m_stored;
};

class ContinuityCryptoTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("ondova-crypto");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_db_path = m_dir->file("talix.db");
        auto db = open_connection();
        ASSERT_TRUE(db.has_value()) << db.error();
        m_db.emplace(std::move(*db));
        auto made = m_db->exec(KEY_REGISTRY_SQL);
        ASSERT_TRUE(made.has_value()) << made.error();
    }

    // Another connection to this test's database, opened the workspace way.
    Result<storage::Connection> open_connection() {
        auto db = TRY(storage::Connection::open(m_db_path));
        TRY(db.apply_recipe());
        return db;
    }

    storage::Connection& db() { return *m_db; }
    const std::string& db_path() const { return m_db_path; }
    const talix::test::TempDir& dir() const { return *m_dir; }

    std::int64_t count(std::string_view sql) {
        auto n = m_db->query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); });
        EXPECT_TRUE(n.has_value()) << n.error();
        return n && *n ? **n : -1;
    }

    OsContinuityKeyStore m_os_store;
    CountingKeyStore m_store{m_os_store};

private:
    std::optional<talix::test::TempDir> m_dir;
    std::string m_db_path;
    std::optional<storage::Connection> m_db;
};

}  // namespace talix::ondova::crypto::testing_support
