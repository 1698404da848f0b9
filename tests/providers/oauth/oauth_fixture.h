// Fixture of the provider OAuth tests: a private keyring (the real
// gnome-keyring on a private bus), a fresh workspace folder named by
// TALIX_OS_WORKSPACE_ROOT, and direct reads of the sealed table. Main thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "keyring/keyring_fixture.h"
#include "providers/oauth/sealed_storage.h"
#include "storage/sqlite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workspace/database.h"

namespace talix::providers::oauth::test {

class OAuthStorageTest : public keyring::test::KeyringTest {
protected:
    void SetUp() override {
        KeyringTest::SetUp();
        if (HasFatalFailure()) return;
        auto dir = talix::test::TempDir::create("talix-oauth");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        std::filesystem::create_directories(root() / "system");
        m_env.set("TALIX_OS_WORKSPACE_ROOT", root().string());
        auto connection = db();
        ASSERT_TRUE(migrate_provider_oauth_sealed_secrets(connection));
    }

    std::filesystem::path root() const { return m_dir->path(); }

    storage::Connection db() const {
        auto opened = workspace::open_database(root());
        if (!opened) throw std::runtime_error(opened.error());
        return std::move(*opened);
    }

    // The row's revision, or none.
    std::optional<std::int64_t> revision_of(const std::string& credential_ref) const {
        auto connection = db();
        auto select = connection.prepare(
            "SELECT revision FROM provider_oauth_sealed_secrets WHERE credential_id = ?1");
        if (!select || !select->bind_all(credential_ref)) throw std::runtime_error("select");
        auto row = select->query_one([](const storage::Statement& r) { return r.column_int64(0); });
        if (!row) throw std::runtime_error(row.error());
        return *row;
    }

    std::int64_t row_count() const {
        auto connection = db();
        auto select = connection.prepare("SELECT count(*) FROM provider_oauth_sealed_secrets");
        if (!select) return -1;
        auto row = select->query_one([](const storage::Statement& r) { return r.column_int64(0); });
        return row && *row ? **row : -1;
    }

    std::optional<talix::test::TempDir> m_dir;
    talix::test::ScopedEnv m_env;
};

}  // namespace talix::providers::oauth::test
