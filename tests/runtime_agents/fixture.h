// A real workspace database (every schema, the runtime-agent tables among
// them) with account 42 signed in, and short helpers to connect agents, queue
// turns and read rows back with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "runtime_agents/store.h"
#include "storage/sqlite.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/sql_reads.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::runtime_agents::testing {

inline constexpr const char* OWNER = "account.42";

class AgentsWorkspaceTest : public talix::test::KeyringSuite {
protected:
    void SetUp() override {
        require_keyring();
        auto dir = talix::test::TempDir::create("runtime-agents");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_dir->path().string());
        auto state = workspace::initialize_workspace_at(m_dir->path());
        ASSERT_TRUE(state) << state.error();
        m_db.emplace(open());
        auto signed_in = talix::test::sign_in_workspace_account(db(), 42);
        ASSERT_TRUE(signed_in) << signed_in.error();
    }

    storage::Connection open() {
        auto connection = workspace::open_database(m_dir->path());
        EXPECT_TRUE(connection) << connection.error();
        return std::move(*connection);
    }

    storage::Connection& db() { return *m_db; }

    accounts::authority::ActiveAccountAuthority authority() {
        auto active = accounts::authority::active(db());
        EXPECT_TRUE(active) << active.error();
        return active ? *active : accounts::authority::ActiveAccountAuthority{};
    }

    // A connected agent of `runtime` for the client connection id.
    store::AgentRecord agent(const std::string& client, const std::string& runtime = "codex",
                             const std::string& owner = OWNER) {
        store::ConnectInput input{"Agent " + client, std::nullopt, runtime, client, owner, std::nullopt};
        auto connected = store::connect_agent(db(), owner, input);
        EXPECT_TRUE(connected) << connected.error();
        return connected ? connected->first : store::AgentRecord{};
    }

    // A turn queued for the agent through the real submission.
    store::TurnRecord submit(const std::string& agent_id, const std::string& turn_id,
                             const std::string& conversation = "conversation.1", const std::string& text = "hello",
                             const std::string& device = "device.phone.one") {
        const auto captured = authority();
        const store::SubmitTurnInput input{agent_id, conversation, turn_id, "message." + turn_id, text, device};
        auto submitted = store::submit_turn_for_authority(db(), captured, input);
        EXPECT_TRUE(submitted) << (submitted ? "" : submitted.error().text());
        return submitted ? submitted->first : store::TurnRecord{};
    }

    std::int64_t count(const std::string& sql) { return talix::test::sql_count(db(), sql); }
    std::string text(const std::string& sql) { return talix::test::sql_text(db(), sql); }

    void exec(const std::string& sql) {
        auto done = db().exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    // The stored event texts of a turn, in sequence order.
    std::vector<std::string> event_texts(const std::string& turn_id) {
        auto rows = db().query_all(
            "SELECT event_json FROM runtime_agent_turn_events WHERE owner_account_ref = ?1 AND turn_id = ?2 "
            "ORDER BY sequence",
            [](const storage::Statement& row) { return row.column_text(0); }, OWNER, turn_id);
        EXPECT_TRUE(rows) << rows.error();
        return rows ? *rows : std::vector<std::string>{};
    }

    talix::test::ScopedEnv m_env;
    std::optional<talix::test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
};

}  // namespace talix::runtime_agents::testing
