// The base of the vault suites: a workspace initialised in a temporary
// folder with account 7 signed in, the suite's private gnome-keyring, the
// provider stand-in (its own CA) behind every verification host, and the
// vault's command table on the real dispatcher. A secret store that refuses
// writes, reads or deletes on request wraps the real keyring one for the
// store-level cases. Main test thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "crypto/uuid.h"
#include "keyring/credential_store.h"
#include "providers/provider_standin.h"
#include "storage/sqlite.h"
#include "support/signed_in_commands.h"
#include "vault/authority.h"
#include "vault/commands.h"
#include "vault/secret_store.h"
#include "vault/store.h"
#include "vault/vocabulary.h"

namespace talix::vault::vault_fixture {

// The real keyring store with faults a test switches on.
class FaultySecretStore final : public VaultSecretStore {
public:
    explicit FaultySecretStore(std::filesystem::path root) : m_real(std::move(root)) {}

    Result<void> store(std::string_view service, std::string_view locator, std::string_view secret) override {
        ++stores;
        if (refuse_store) return fail(std::string(SECURE_STORAGE_WRITE_FAILED));
        return m_real.store(service, locator, secret);
    }
    Result<SecretString> load(std::string_view service, std::string_view locator) override {
        ++loads;
        if (refuse_load) return fail(std::string(SECURE_STORAGE_READ_FAILED));
        return m_real.load(service, locator);
    }
    Result<void> delete_secret(std::string_view service, std::string_view locator) override {
        ++deletes;
        if (refuse_delete) return fail(std::string(SECURE_STORAGE_DELETE_FAILED));
        return m_real.delete_secret(service, locator);
    }
    Result<bool> present(std::string_view service, std::string_view locator) override {
        return m_real.present(service, locator);
    }

    bool refuse_store = false;
    bool refuse_load = false;
    bool refuse_delete = false;
    int stores = 0;
    int loads = 0;
    int deletes = 0;

private:
    OsVaultSecretStore m_real;
};

inline std::string request_id() { return crypto::Uuid::random_v4().hyphenated(); }

// A successful OpenAI-style check at the stand-in: the catalog and the one
// test prompt.
inline void answer_openai_ok(providers::test::ProviderStandIn& standin) {
    standin.on_json("GET /v1/models", 200, R"({"data":[{"id":"gpt-5.4"}]})");
    standin.on_json("POST /v1/chat/completions", 200,
                    R"({"model":"gpt-5.4","choices":[{"message":{"role":"assistant","content":"ok"}}]})");
}

class VaultSuite : public talix::test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("talix-vault", std::nullopt, [this] {
            auto standin = providers::test::ProviderStandIn::start();
            ASSERT_TRUE(standin) << standin.error();
            m_standin = std::move(*standin);
            for (const auto& [name, value] : m_standin->environment()) m_env.set(name, value);
        });
        if (HasFatalFailure()) return;
        sign_in(7);
        // The unlock set outlives a case; every case starts locked.
        ASSERT_TRUE(set_vault_owner_unlocked("account.7", revision(), false));
        std::vector<dispatcher::CommandTable> tables = extra_command_tables();
        tables.insert(tables.begin(), command_table());
        start_dispatcher(std::move(tables));
    }
    // Tables a derived suite adds to the vault's own.
    virtual std::vector<dispatcher::CommandTable> extra_command_tables() { return {}; }

    std::int64_t revision() { return count("SELECT authority_revision FROM ondova_account_authority WHERE id = 'default'"); }
    json::Value intent() { return {{"expectedAccountRef", "account.7"}, {"expectedAuthorityRevision", revision()}}; }
    // `fields` merged into the intent, as the "input" argument.
    json::Value input(json::Value fields) {
        json::Value record = intent();
        for (auto& [key, value] : fields.items()) record[key] = value;
        return {{"input", record}};
    }
    talix::test::CommandAnswer unlock() { return call("unlock_api_vault", {{"input", intent()}}); }

    talix::test::CommandAnswer create(const std::string& label, const std::string& secret,
                                      json::Value extra = json::Value::object()) {
        json::Value fields = {{"requestId", request_id()},
                              {"friendlyLabel", label},
                              {"secret", secret},
                              {"syncPolicy", "desktop-only"}};
        for (auto& [key, value] : extra.items()) fields[key] = value;
        return call("create_api_vault_entry", input(fields));
    }
    // The created entry's id from a create's answer (its newest local entry
    // with that label).
    static std::string entry_with_label(const talix::test::CommandAnswer& answer, const std::string& label) {
        for (const auto& entry : answer.value["snapshot"]["localEntries"])
            if (entry["friendlyLabel"] == label) return entry["entryId"].get<std::string>();
        ADD_FAILURE() << "no entry labelled " << label << ": " << answer.error();
        return "";
    }
    static json::Value entry_of(const json::Value& snapshot, const std::string& entry_id) {
        for (const auto& entry : snapshot["localEntries"])
            if (entry["entryId"] == entry_id) return entry;
        return json::Value();
    }

    // A store of account 7 on a connection of the test's own.
    struct OpenStore {
        std::unique_ptr<storage::Connection> db;
        std::unique_ptr<FaultySecretStore> secrets;
        std::optional<VaultStore> store;
        VaultStore* operator->() { return &*store; }
    };
    OpenStore open_store(std::string owner = "account.7") {
        OpenStore out;
        out.db = std::make_unique<storage::Connection>(db());
        out.secrets = std::make_unique<FaultySecretStore>(m_root);
        auto opened = VaultStore::open(*out.db, owner, *out.secrets);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error());
        if (opened) out.store.emplace(std::move(*opened));
        return out;
    }

    bool keyring_has(std::string_view service, std::string_view locator) {
        auto present = keyring::presence_read_only(service, locator);
        EXPECT_TRUE(present);
        return present && *present;
    }
    std::optional<std::string> locator_of(const std::string& entry_id) {
        return text("SELECT secret_ref FROM vault_entries WHERE entry_id = '" + entry_id + "'");
    }

    std::unique_ptr<providers::test::ProviderStandIn> m_standin;
};

}  // namespace talix::vault::vault_fixture
