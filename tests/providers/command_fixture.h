// The provider commands through the real dispatcher, as the interface calls
// them: a workspace initialised in a temporary folder (named by
// TALIX_OS_WORKSPACE_ROOT), a private keyring, account 7 signed in, the
// provider stand-in behind every verification host, and the neighbour
// services a test chooses. Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "keyring/credential_store.h"
#include "provider_standin.h"
#include "providers/provider_commands.h"
#include "providers/provider_secret.h"
#include "providers/xai_device_commands.h"
#include "storage/sqlite.h"
#include "support/keyring_items.h"
#include "support/keyring_session.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/signed_in_commands.h"
#include "support/temp_dir.h"
#include "workspace/database.h"

namespace talix::providers::test {

using Answer = talix::test::CommandAnswer;

class ProviderCommands : public talix::test::SignedInCommandSuite {
protected:

    void SetUp() override {
        open_workspace("talix-provider-commands", std::nullopt, [this] {
            auto standin = ProviderStandIn::start();
            ASSERT_TRUE(standin) << standin.error();
            m_standin = std::move(*standin);
            for (const auto& [name, value] : m_standin->environment()) m_env.set(name, value);
        });
        if (HasFatalFailure()) return;
        sign_in(7);
        m_services = std::make_shared<ProviderSetupServices>(production_provider_setup_services());
        m_states->manage(m_services);
        start_dispatcher({command_table(), xai_device_command_table()});
    }

    Answer save_key(const std::string& provider, const std::string& key) {
        return call("save_provider_setup", {{"input", {{"provider", provider}, {"method", "api_key"}, {"apiKey", key}}}});
    }

    std::optional<std::string> stored_ref() {
        return text("SELECT credential_ref FROM provider_state WHERE owner_account_id = 7");
    }
    bool key_present(const std::string& ref) {
        auto present = keyring::presence_read_only(PROVIDER_SECRET_SERVICE, ref);
        EXPECT_TRUE(present) << (present ? "" : present.error().text());
        return present && *present;
    }

    // The credential ids of the API keys the keyring holds that begin with
    // `prefix`, sorted (asked through a connection of its own).
    std::vector<std::string> stored_key_refs(const std::string& prefix) {
        std::vector<std::string> refs;
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (error != nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return refs;
        }
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("TALIX_OS_PROVIDER_SECRET"));
        GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
        g_hash_table_unref(attributes);
        g_object_unref(service);
        if (error != nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        for (GList* node = items; node != nullptr; node = node->next) {
            GHashTable* found = secret_item_get_attributes(SECRET_ITEM(node->data));
            const auto* user = static_cast<const char*>(g_hash_table_lookup(found, "username"));
            if (user != nullptr && std::string_view(user).starts_with(prefix)) refs.emplace_back(user);
            g_hash_table_unref(found);
        }
        g_list_free_full(items, g_object_unref);
        std::sort(refs.begin(), refs.end());
        return refs;
    }

    // How many API keys the keyring holds, whatever their credential id
    // (asked through a connection of its own, not the code under test's).
    std::size_t stored_key_count() { return talix::test::keyring_item_count("TALIX_OS_PROVIDER_SECRET"); }

    // Account `account_id` signed in as far as the provider commands look:
    // the account state and the authority row at `revision`.
    void sign_in(std::int64_t account_id, std::int64_t revision = 1) {
        auto database = db();
        auto state = database.execute(
            "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
            "signed_in, updated_at) VALUES ('default', 'active', ?1, 'cred', 'm', 1, '2026-01-01T00:00:00Z')",
            account_id);
        ASSERT_TRUE(state) << state.error();
        auto row = database.execute(
            "UPDATE ondova_account_authority SET active_account_ref = ?1, authority_revision = ?2, "
            "transition_state = 'active' WHERE id = 'default'",
            "account." + std::to_string(account_id), revision);
        ASSERT_TRUE(row) << row.error();
    }

    std::unique_ptr<ProviderStandIn> m_standin;
    std::shared_ptr<ProviderSetupServices> m_services;
};

}  // namespace talix::providers::test
