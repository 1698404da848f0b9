// The Ruvek commands through the real dispatcher (see SignedInCommandSuite:
// a workspace, a private keyring, account 7 signed in), with the production
// command state registered as managed state. Main thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "accounts/account_authority.h"
#include "accounts/account_session_secret.h"
#include "common/ids.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "keyring/credential_store.h"
#include "ruvek/commands/commands.h"
#include "ruvek/integration.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/signed_in_commands.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "ruvek/provider/credential_source.h"
#include "ruvek/store/store.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::ruvek::commands::test {

using Answer = talix::test::CommandAnswer;

class RuvekCommands : public talix::test::SignedInCommandSuite {
protected:

    void SetUp() override {
        open_workspace("talix-ruvek-commands");
        if (HasFatalFailure()) return;
        auto state = integration::RuvekCommandState::production(m_root, nullptr);
        ASSERT_TRUE(state) << state.error();
        m_state = *state;
        // The first opening writes the account's defaults; tests compare
        // what commands write after it.
        auto opened = m_state->with_active_store(
            [](store::RuvekStore&, const ActiveAccountAuthority&) -> Result<void> { return {}; });
        ASSERT_TRUE(opened) << opened.error();
        m_states->manage(m_state);
        start_dispatcher({command_table()});
    }

    // Row counts of every table a Ruvek command writes, to show that a
    // refused command wrote nothing.
    std::string footprint() {
        std::string out;
        for (const char* table :
             {"ruvek_conversations", "ruvek_messages", "ruvek_runs", "ruvek_receipts", "ruvek_skills",
              "ruvek_mcp_servers", "ruvek_tool_registry", "ruvek_tool_permissions"}) {
            out += std::string(table) + "=" + std::to_string(count(std::string("SELECT COUNT(*) FROM ") + table)) + " ";
        }
        for (const char* stamp : {"SELECT MAX(updated_at) FROM ruvek_identity",
                                  "SELECT MAX(updated_at) FROM ruvek_runtime_settings",
                                  "SELECT MAX(updated_at) FROM ruvek_tool_permissions",
                                  "SELECT MAX(updated_at) FROM ruvek_mcp_servers"}) {
            out += text(stamp).value_or("-") + " ";
        }
        return out;
    }

    std::shared_ptr<integration::RuvekCommandState> m_state;
};

}  // namespace talix::ruvek::commands::test
