// The memory commands through the real dispatcher (see
// SignedInCommandSuite: a workspace, a private keyring also holding the
// memory field key, account 7 signed in), with the production memory state
// (the account session validator, the process's transition lock, the
// keyring's field cipher) bound to it and registered as managed state. Main
// thread only.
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
#include "support/signed_in_commands.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::memory::commands::test {

using Answer = talix::test::CommandAnswer;

class KeyringMemoryCommands : public talix::test::SignedInCommandSuite {
protected:

    void SetUp() override {
        open_workspace("talix-memory-keyring");
        if (HasFatalFailure()) return;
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
        start_dispatcher({command_table()});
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

    std::shared_ptr<MemoryCommandState> m_state;
};

}  // namespace talix::memory::commands::test
