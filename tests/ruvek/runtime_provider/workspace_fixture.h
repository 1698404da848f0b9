// A real workspace with account 7 signed in (private keyring), the stand-in
// tools on PATH, and the user's Codex sign-in and model cache in the test
// home; helpers to store a runtime choice and build requests.
#pragma once

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "accounts/account_authority.h"
#include "ruvek/runtime_provider/discovery.h"
#include "ruvek/runtime_provider/records.h"
#include "ruvek/runtime_provider/runtime_store.h"
#include "ruvek/runtime_provider/standin_fixture.h"
#include "storage/sqlite.h"
#include "support/keyring_suite.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::test {

using namespace talix::ruvek::runtime_provider;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace types = talix::ruvek::types;

inline const json::Value CODEX_ACCOUNT = {{"type", "chatgpt"}, {"email", "user@example.test"}, {"planType", "plus"}};

// A real workspace with account 7 signed in, the stand-in tools on PATH, the
// user's Codex sign-in and model cache in the test home.
class RuntimeWorkspaceTest : public StandinFixtureT<KeyringSuite> {
protected:
    void SetUp() override {
        require_keyring();
        StandinFixtureT<KeyringSuite>::SetUp();
        if (IsSkipped()) return;
        m_root = m_dir->path() / "workspace";
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        auto initialized = workspace::initialize_workspace_at(m_root);
        ASSERT_TRUE(initialized) << initialized.error();
        sign_in(7);
        ASSERT_TRUE(m_dir->write_file("home/.codex/auth.json", "{\"tokens\":\"user\"}"));
        ASSERT_TRUE(m_dir->write_file(
            "home/.codex/models_cache.json",
            R"({"models":[{"slug":"gpt-5.1-codex","tool_mode":"shell","display_name":"GPT-5.1 Codex"},{"slug":"gpt-5.1-codex","tool_mode":"second"},{"slug":"gpt-5.1-codex-mini"}]})"));
        set_mode("codex", "");
        set_mode("claude", "");
    }
    storage::Connection db() {
        auto db = workspace::open_database(m_root);
        if (!db) throw std::runtime_error(db.error());
        return std::move(*db);
    }
    void sign_in(std::int64_t account_id) {
        auto database = db();
        auto signed_in = sign_in_workspace_account(database, account_id);
        ASSERT_TRUE(signed_in) << signed_in.error();
    }
    // Stores the tool's option under `principal` and chooses it; the
    // snapshot of that state.
    RuntimeSnapshot choose(std::string_view runtime, const std::string& principal) {
        auto database = db();
        CoreRuntimeProviderOption option;
        option.runtime_id = std::string(runtime);
        option.provider_id = provider_id(runtime).value();
        option.label = "x";
        option.installed = option.authenticated = true;
        option.status = "available";
        option.model_source = "runtime";
        option.checked_at = timestamp();
        option.principal = principal;
        EXPECT_TRUE(save_catalog(database, "account.7", option));
        EXPECT_TRUE(database.execute(
            "INSERT INTO core_runtime_selection(account_ref,runtime_id) VALUES('account.7',?1) ON CONFLICT(account_ref) "
            "DO UPDATE SET runtime_id=excluded.runtime_id",
            runtime));
        auto authority = accounts::authority::active_read_only(database).value();
        auto revision = database.query_one("SELECT binding_revision FROM core_runtime_providers WHERE account_ref='account.7' AND runtime_id=?1",
                                           [](const storage::Statement& s) { return s.column_text(0); }, runtime);
        return RuntimeSnapshot{"account.7", authority.authority_revision, std::string(runtime), principal,
                               revision.value().value_or(""), true, std::nullopt};
    }
    types::ProviderChatRequest request(std::string model) {
        types::ProviderChatRequest r;
        r.model = std::move(model);
        r.messages.push_back({"user", "Reply with TALIX runtime ready.", {}, std::nullopt});
        return r;
    }
    fs::path m_root;
};


inline const json::Value CLAUDE_IDENTITY = {{"authMethod", "claude.ai"}, {"email", "user@example.test"}, {"orgId", "org-1"}};

}  // namespace talix::test
