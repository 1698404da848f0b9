// A real workspace (its whole initialisation, a private keyring) with account
// 42 signed in, for the preference store, exchange and command tests; and
// small builders of voice preference records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "accounts/account_authority.h"
#include "ondova/profile_preferences/records.h"
#include "storage/sqlite.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::ondova::profile_preferences::testing {

inline AgentVoicePreferences voice(std::string name = "Aria") {
    AgentVoicePreferences v;
    v.voice_choice = "System default";
    v.eleven_labs_voice_id = "voice-1";
    v.eleven_labs_voice_name = std::move(name);
    v.eleven_labs_voice_source = "Managed";
    v.text_to_speech_provider = "Use app default";
    v.voice_route = "AppDefault";
    return v;
}

inline AgentProfilePreferenceRecord record(std::string record_id, std::string agent_id, std::int64_t revision,
                                           std::string origin = "device.ondova.phone.one",
                                           std::string name = "Aria") {
    return AgentProfilePreferenceRecord{std::move(record_id), std::move(agent_id), revision, std::move(origin),
                                        voice(std::move(name))};
}

class PreferenceWorkspaceTest : public talix::test::KeyringSuite {
protected:
    void SetUp() override {
        require_keyring();
        auto dir = talix::test::TempDir::create("ondova-preferences");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_dir->path().string());
        auto state = workspace::initialize_workspace_at(m_dir->path());
        ASSERT_TRUE(state) << state.error();
        m_db.emplace(open());
        if (m_signed_in_at_start) sign_in(42);
    }

    storage::Connection open() {
        auto db = workspace::open_database(m_dir->path());
        EXPECT_TRUE(db) << db.error();
        return std::move(*db);
    }
    storage::Connection& db() { return *m_db; }

    void sign_in(std::int64_t account) {
        auto signed_in = talix::test::sign_in_workspace_account(db(), account);
        ASSERT_TRUE(signed_in) << signed_in.error();
        auto authority = accounts::authority::active(db());
        ASSERT_TRUE(authority) << authority.error();
        m_authority = *authority;
    }

    std::int64_t count(const std::string& sql) {
        auto n = db().query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); });
        EXPECT_TRUE(n) << n.error();
        return n && *n ? **n : -1;
    }
    std::string text(const std::string& sql) {
        auto t = db().query_one(sql, [](const storage::Statement& row) { return row.column_text(0); });
        EXPECT_TRUE(t) << t.error();
        return t && *t ? **t : std::string("<none>");
    }

    bool m_signed_in_at_start = true;
    std::optional<talix::test::TempDir> m_dir;
    talix::test::ScopedEnv m_env;
    std::optional<storage::Connection> m_db;
    accounts::authority::ActiveAccountAuthority m_authority;
};

}  // namespace talix::ondova::profile_preferences::testing
