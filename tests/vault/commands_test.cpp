// The vault's commands through the real dispatcher, as the interface calls
// them, on a real workspace, the suite's gnome-keyring and the loopback
// provider stand-in: the owner unlock, the intent checks, the strict input
// records, add, verify, reveal and delete, races with the live check, the
// legacy claim and the lane after it, and the check that no test secret is
// left anywhere but in the reveal answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/sha256.h"
#include "keyring/credential_store.h"
#include "providers/provider_commands.h"
#include "storage/sqlite.h"
#include "vault/lane_provider.h"
#include "vault_fixture.h"

namespace talix::vault {
namespace commands_test {

using talix::test::CommandAnswer;
using vault_fixture::request_id;

constexpr const char* SECRET = "sk-commands-test-secret-0001";

class VaultCommands : public vault_fixture::VaultSuite {
protected:
    CommandAnswer verify(const std::string& entry_id, std::int64_t revision, std::string id = request_id()) {
        return call("verify_api_vault_entry",
                    input({{"requestId", id}, {"entryId", entry_id}, {"expectedRevision", revision}}));
    }
    std::string created_entry(const std::string& label = "Work", const std::string& secret = SECRET) {
        auto made = create(label, secret);
        EXPECT_TRUE(made.ok) << made.error();
        return entry_with_label(made, label);
    }
    // Every file under the workspace (database, its log, snapshots, logs),
    // as bytes.
    std::string workspace_bytes() {
        std::string all;
        for (const auto& file : std::filesystem::recursive_directory_iterator(m_root)) {
            if (!file.is_regular_file()) continue;
            std::ifstream in(file.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            all += bytes.str();
        }
        return all;
    }
};

TEST_F(VaultCommands, TheOwnerUnlocksLocksAndReadsTheVault) {
    EXPECT_EQ(call("read_api_vault_lock_state", {{"input", intent()}}).value.dump(), R"({"unlocked":false})");
    auto locked = call("read_api_vault", {{"input", intent()}});
    EXPECT_FALSE(locked.ok);
    EXPECT_EQ(locked.value, "vault_locked_unlock_to_manage") << "a plain JSON string";
    EXPECT_EQ(call("lock_api_vault", {{"input", intent()}}).value.dump(), R"({"unlocked":false})");
    EXPECT_EQ(unlock().value.dump(), R"({"unlocked":true})");
    EXPECT_EQ(unlock().value.dump(), R"({"unlocked":true})");
    EXPECT_EQ(call("read_api_vault_lock_state", {{"input", intent()}}).value.dump(), R"({"unlocked":true})");
    auto snapshot = call("read_api_vault", {{"input", intent()}});
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    EXPECT_EQ(snapshot.value["accountRef"], "account.7");
    EXPECT_EQ(snapshot.value["localEntries"].size(), 0u);
    EXPECT_EQ(snapshot.value["cleanupPendingCount"], 0);
    EXPECT_EQ(snapshot.value["metadataSyncSupported"], true);
    EXPECT_EQ(snapshot.value["secretSyncSupported"], false);
    EXPECT_EQ(snapshot.value["secretSyncMessage"], SECRET_SYNC_MESSAGE);

    // A new authority revision is locked again.
    {
        auto database = db();
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(accounts::authority::advance_revision(database));
    }
    EXPECT_EQ(call("read_api_vault", {{"input", intent()}}).value, "vault_locked_unlock_to_manage");
}

TEST_F(VaultCommands, AnUnlockSetLeftBrokenByAFailedHolderRefusesWithItsSentence) {
    {
        auto guard = vault_owner_unlocks_lock().lock("unused");
        ASSERT_TRUE(guard);
        guard->poison();
    }
    EXPECT_EQ(unlock().value, "vault_owner_lock_unavailable");
    EXPECT_EQ(call("read_api_vault", {{"input", intent()}}).value, "vault_owner_lock_unavailable");
    {
        auto repaired = vault_owner_unlocks_lock().lock_ignoring_poison();
        vault_owner_unlocks_lock().clear_poison();
    }
    EXPECT_EQ(unlock().value.dump(), R"({"unlocked":true})");
}

TEST_F(VaultCommands, EveryManagingCommandRefusesWhileLocked) {
    const std::string entry = "vault.entry." + std::string(32, 'a');
    const std::pair<const char*, json::Value> commands[] = {
        {"create_api_vault_entry", {{"requestId", request_id()}, {"friendlyLabel", "K"}, {"secret", SECRET},
                                    {"syncPolicy", "desktop-only"}}},
        {"update_api_vault_entry", {{"requestId", request_id()}, {"entryId", entry}, {"expectedRevision", 1},
                                    {"friendlyLabel", "K"}, {"priority", 0}, {"isDefault", false},
                                    {"syncPolicy", "desktop-only"}}},
        {"delete_api_vault_entry", {{"requestId", request_id()}, {"entryId", entry}, {"expectedRevision", 1}}},
        {"select_api_vault_entry", {{"requestId", request_id()}, {"entryId", entry}, {"expectedRevision", 1}}},
        {"verify_api_vault_entry", {{"requestId", request_id()}, {"entryId", entry}, {"expectedRevision", 1}}},
        {"retry_api_vault_cleanup", {{"requestId", request_id()}, {"entryId", entry}}},
        {"claim_api_vault_legacy_entry", {{"requestId", request_id()}, {"quarantineId", "vault.legacy.x"},
                                          {"userConfirmed", true}, {"friendlyLabel", "K"},
                                          {"syncPolicy", "desktop-only"}}},
        {"mint_node_agent_key", {{"requestId", request_id()}, {"agentId", "agent-1"}, {"label", "K"}}},
        {"list_node_agent_keys", {{"requestId", request_id()}}},
        {"revoke_node_agent_key", {{"requestId", request_id()}, {"keyId", "x"}, {"expectedRevision", 1}}},
        {"regenerate_node_agent_key", {{"requestId", request_id()}, {"keyId", "x"}, {"expectedRevision", 1}}},
    };
    for (const auto& [name, fields] : commands) {
        SCOPED_TRACE(name);
        auto answer = call(name, input(fields));
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "vault_locked_unlock_to_manage");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_entries") + count("SELECT COUNT(*) FROM vault_agent_keys"), 0);
    // Reveal asks first, with the intent as received.
    auto reveal = call("reveal_api_vault_entry",
                       {{"input", {{"expectedAccountRef", "account.99"}, {"expectedAuthorityRevision", 1},
                                   {"entryId", entry}}}});
    EXPECT_EQ(reveal.value, "vault_locked_unlock_to_reveal");
}

TEST_F(VaultCommands, IntentsAreJudgedAgainstTheCurrentAuthority) {
    struct Case {
        const char* what;
        json::Value ref;
        std::int64_t revision_offset;
        std::int64_t revision;  // used when the offset is 0
        std::string error;
    };
    const Case cases[] = {
        {"account.007", "account.007", 0, 1, "vault_authority_intent_invalid"},
        {"account.0", "account.0", 0, 1, "vault_authority_intent_invalid"},
        {"a sign", "account.+7", 0, 1, "vault_authority_intent_invalid"},
        {"revision 0", "account.7", 0, 0, "vault_authority_intent_invalid"},
        {"revision -1", "account.7", 0, -1, "vault_authority_intent_invalid"},
        {"stale revision", "account.7", -1, 0, "account_authority_changed: retry under the current account"},
        {"another account", "account.8", 1000, 0, "account_authority_changed: retry under the current account"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t revision = c.revision_offset == 0 ? c.revision
                                      : c.revision_offset == 1000 ? this->revision()
                                                                  : this->revision() + c.revision_offset;
        json::Value stated = {{"expectedAccountRef", c.ref}, {"expectedAuthorityRevision", revision}};
        for (const char* command : {"lock_api_vault", "unlock_api_vault", "read_api_vault_lock_state"}) {
            SCOPED_TRACE(command);
            EXPECT_EQ(call(command, {{"input", stated}}).value, c.error);
        }
    }
    // Signed out: the authority's own sentence comes first.
    sign_out();
    EXPECT_EQ(call("unlock_api_vault", {{"input", {{"expectedAccountRef", "account.007"},
                                                   {"expectedAuthorityRevision", 1}}}})
                  .value,
              "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations");
}

TEST_F(VaultCommands, WithoutAWorkspaceDatabaseNothingIsCreated) {
    const std::filesystem::path empty = m_dir->path() / "not-yet";
    m_env.set("TALIX_OS_WORKSPACE_ROOT", empty.string());
    for (const char* command : {"unlock_api_vault", "read_api_vault", "lock_api_vault"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(command, {{"input", intent()}}).value,
                  "vault_authority_unavailable: initialize and sign in before opening the Vault");
    }
    EXPECT_EQ(call("mint_node_agent_key",
                   {{"input", {{"expectedAccountRef", "account.7"}, {"expectedAuthorityRevision", 1},
                               {"requestId", request_id()}, {"agentId", "a-1"}, {"label", "K"}}}})
                  .value,
              "vault_authority_unavailable: initialize and sign in before opening the Vault");
    EXPECT_FALSE(std::filesystem::exists(empty / "system"));
}

TEST_F(VaultCommands, InputRecordsAreStrict) {
    ASSERT_TRUE(unlock().ok);
    const std::string entry = "vault.entry." + std::string(32, 'a');
    json::Value extra = input({{"requestId", request_id()}, {"entryId", entry}, {"expectedRevision", 1}});
    extra["input"]["note"] = "x";
    auto answer = call("delete_api_vault_entry", extra);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.error().starts_with("invalid args `input` for command `delete_api_vault_entry`: "))
        << answer.error();
    answer = call("select_api_vault_entry", input({{"requestId", request_id()}, {"entryId", entry}}));
    EXPECT_TRUE(answer.error().starts_with("invalid args `input` for command `select_api_vault_entry`: "))
        << answer.error();
    EXPECT_NE(answer.error().find("expectedRevision"), std::string::npos) << answer.error();
    answer = call("read_api_vault", json::Value::object());
    EXPECT_NE(answer.error().find("command read_api_vault missing required key input"), std::string::npos)
        << answer.error();
    answer = call("reveal_api_vault_entry", input({{"entryId", entry}, {"requestId", request_id()}}));
    EXPECT_TRUE(answer.error().starts_with("invalid args `input`")) << answer.error();
    answer = call("mint_node_agent_key",
                  input({{"requestId", request_id()}, {"agentId", "a-1"}, {"label", "K"}, {"scopes", nullptr}}));
    EXPECT_TRUE(answer.error().starts_with("invalid args `input`")) << "null scopes are refused: " << answer.error();
    // The array form, in field order.
    auto array = call("read_api_vault_lock_state", {{"input", json::Value::array({"account.7", revision()})}});
    EXPECT_EQ(array.value.dump(), R"({"unlocked":true})");
}

TEST_F(VaultCommands, AKeyIsAddedVerifiedRevealedAndDeleted) {
    ASSERT_TRUE(unlock().ok);
    vault_fixture::answer_openai_ok(*m_standin);
    const std::string entry = created_entry();
    auto verified = verify(entry, 1);
    ASSERT_TRUE(verified.ok) << verified.error();
    const json::Value shown = entry_of(verified.value["snapshot"], entry);
    EXPECT_EQ(shown["healthState"], "verified");
    EXPECT_EQ(shown["quotaState"], "available");
    EXPECT_EQ(shown["localSecretState"], "available");
    EXPECT_EQ(shown["revision"], 2);
    EXPECT_EQ(verified.value["snapshot"]["receipts"][0]["detailCode"], "vault_provider_live_verification_succeeded");
    EXPECT_EQ(m_standin->seen(), (std::vector<std::string>{"GET /v1/models", "POST /v1/chat/completions"}));

    // The lane now takes the verified entry.
    auto database = db();
    auto lane = resolve_lane_provider_with_kind(database, "account.7", std::nullopt, std::nullopt);
    ASSERT_TRUE(lane && *lane) << (lane ? "none" : lane.error());
    EXPECT_EQ((*lane)->provider, "OpenAI");
    EXPECT_EQ((*lane)->status, "verified");

    auto revealed = call("reveal_api_vault_entry", input({{"entryId", entry}}));
    ASSERT_TRUE(revealed.ok) << revealed.error();
    EXPECT_EQ(revealed.value.dump(), std::string(R"({"entryId":")") + entry + R"(","providerId":"openai","value":")" +
                                         SECRET + "\"}");
    auto deleted = call("delete_api_vault_entry",
                        input({{"requestId", request_id()}, {"entryId", entry}, {"expectedRevision", 2}}));
    ASSERT_TRUE(deleted.ok) << deleted.error();
    EXPECT_EQ(deleted.value["snapshot"]["localEntries"].size(), 0u);
    EXPECT_EQ(deleted.value["snapshot"]["receipts"][0]["detailCode"], "vault_secret_deleted_and_tombstoned");
    EXPECT_EQ(call("reveal_api_vault_entry", input({{"entryId", entry}})).value, "vault_entry_not_revealable");
}

// Regression (the reason column): a key the provider refused read "Works
// with problems" like a rate-limited one; the stored health stays
// "degraded", and the entry says the provider refused the key.
TEST_F(VaultCommands, ProviderAnswersSetHealthAndQuota) {
    ASSERT_TRUE(unlock().ok);
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::string health;
        std::string quota;
        json::Value reason;
    };
    const Case cases[] = {
        {"accepted", 200, "", "verified", "available", nullptr},
        {"refused key", 401, R"({"error":{"message":"Incorrect API key provided"}})", "degraded", "unknown",
         "provider_refused_key"},
        {"forbidden key", 403, R"({"error":{"message":"Forbidden"}})", "degraded", "unknown", "provider_refused_key"},
        {"rate limit", 429, R"({"error":{"message":"Rate limit reached for requests"}})", "degraded", "limited",
         nullptr},
        {"quota", 429, R"({"error":{"message":"You exceeded your current quota"}})", "degraded", "exhausted", nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.status == 200)
            vault_fixture::answer_openai_ok(*m_standin);
        else
            m_standin->on_json("GET /v1/models", c.status, c.body);
        const std::string label = "Key " + std::to_string(++n);
        const std::string entry = created_entry(label, "sk-case-secret-000" + std::to_string(n));
        auto verified = verify(entry, 1);
        ASSERT_TRUE(verified.ok) << "a failed check is recorded, not an error: " << verified.error();
        const json::Value shown = entry_of(verified.value["snapshot"], entry);
        EXPECT_EQ(shown["healthState"], c.health);
        EXPECT_EQ(shown["quotaState"], c.quota);
        EXPECT_EQ(shown["healthReason"], c.reason);
        EXPECT_EQ(shown["revision"], 2);
    }
    // A replayed verification answers from its receipt without the provider.
    vault_fixture::answer_openai_ok(*m_standin);
    const std::string entry = created_entry("Replayed", "sk-replayed-secret-0001");
    const std::string id = request_id();
    ASSERT_TRUE(verify(entry, 1, id).ok);
    const auto asked = m_standin->seen().size();
    auto replay = verify(entry, 1, id);
    ASSERT_TRUE(replay.ok) << replay.error();
    EXPECT_EQ(replay.value["idempotent"], true);
    EXPECT_EQ(m_standin->seen().size(), asked);
}

TEST_F(VaultCommands, ChangesDuringTheLiveCheckAreNotOverwritten) {
    ASSERT_TRUE(unlock().ok);
    m_standin->on_json("POST /v1/chat/completions", 200,
                       R"({"model":"gpt-5.4","choices":[{"message":{"role":"assistant","content":"ok"}}]})");
    struct Case {
        const char* what;
        std::function<void(const std::string& entry)> meanwhile;
        std::string error;
    };
    const Case cases[] = {
        {"an update",
         [this](const std::string& entry) {
             UpdateApiVaultEntryCommandInput update;
             update.expected_account_ref = "account.7";
             update.expected_authority_revision = revision();
             update.request_id = request_id();
             update.entry_id = entry;
             update.expected_revision = 1;
             update.friendly_label = "Renamed meanwhile";
             update.sync_policy = "desktop-only";
             auto done = update_api_vault_entry(update);
             EXPECT_TRUE(done) << done.error();
         },
         "vault_entry_changed_during_verification"},
        {"the secret replaced",
         [this](const std::string& entry) {
             auto kr = keyring::linux::Entry::create(PROVIDER_SECRET_SERVICE, *locator_of(entry));
             ASSERT_TRUE(kr);
             ASSERT_TRUE(kr->set_password("sk-replaced-meanwhile-0001"));
         },
         "vault_entry_secret_changed_during_verification"},
        {"a sign-out", [this](const std::string&) { sign_out(); },
         "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (n > 0) {
            sign_in(7);
            ASSERT_TRUE(unlock().ok);
        }
        const std::string entry = created_entry("Raced " + std::to_string(++n), "sk-raced-secret-000" + std::to_string(n));
        m_standin->on("GET /v1/models", [&c, entry](talix::test::HttpExchange& exchange) {
            c.meanwhile(entry);
            exchange.respond({200, {{"Content-Type", "application/json"}}, R"({"data":[{"id":"gpt-5.4"}]})"});
        });
        auto verified = verify(entry, 1);
        EXPECT_FALSE(verified.ok);
        EXPECT_EQ(verified.value, c.error);
        EXPECT_EQ(count("SELECT COUNT(*) FROM vault_operation_receipts WHERE action = 'verify'"), 0);
        EXPECT_EQ(text("SELECT health_state FROM vault_entries WHERE entry_id = '" + entry + "'"), "unverified");
    }
}

// Regression: deleting a key claimed from the provider setup removed the
// keyring item while the setup still showed the provider verified, and the
// next assistant turn failed. The delete is refused, naming the setup that
// uses the key, until the setup lets go of it.
TEST_F(VaultCommands, AKeyTheProviderSetupUsesIsNotDeletedUnderIt) {
    auto kr = keyring::linux::Entry::create(PROVIDER_SECRET_SERVICE, "account:7:provider:openai:secret-1");
    ASSERT_TRUE(kr);
    ASSERT_TRUE(kr->set_password("sk-provider-setup-0001"));
    exec("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, owner_account_id, credential_ref,"
         " status, assistant_available, state_revision, updated_at) VALUES ('default', 1, 'openai', 'api_key', 7,"
         " 'account:7:provider:openai:secret-1', 'verified', 1, 2, '2026-01-01T00:00:00Z')");
    ASSERT_TRUE(unlock().ok);
    auto snapshot = call("read_api_vault", {{"input", intent()}});
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    ASSERT_EQ(snapshot.value["legacyCandidates"].size(), 1u);
    EXPECT_EQ(snapshot.value["legacyCandidates"][0]["ownership"], "this-account-unclaimed");
    const std::string quarantine = snapshot.value["legacyCandidates"][0]["quarantineId"];
    auto database = db();
    auto before = resolve_lane_provider_with_kind(database, "account.7", std::nullopt, std::nullopt);
    ASSERT_TRUE(before && *before);
    EXPECT_EQ((*before)->status, "legacy_verified");

    auto claimed = call("claim_api_vault_legacy_entry",
                        input({{"requestId", request_id()}, {"quarantineId", quarantine}, {"userConfirmed", true},
                               {"friendlyLabel", "From setup"}, {"syncPolicy", "desktop-only"}}));
    ASSERT_TRUE(claimed.ok) << claimed.error();
    const std::string entry = entry_with_label(claimed, "From setup");
    auto refused = call("delete_api_vault_entry",
                        input({{"requestId", request_id()}, {"entryId", entry}, {"expectedRevision", 1}}));
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "vault_entry_in_use_by_provider_setup: Your assistant provider setup for openai uses "
                             "this key. Choose another key or disconnect the provider in Providers first, then delete "
                             "it here.");
    EXPECT_TRUE(keyring_has(PROVIDER_SECRET_SERVICE, "account:7:provider:openai:secret-1"));
    EXPECT_EQ(text("SELECT status FROM vault_entries WHERE entry_id = '" + entry + "'"), "active");

    // Once the setup no longer points at the key (disconnected in
    // Providers), the same delete goes through.
    exec("UPDATE provider_state SET configured = 0, credential_ref = NULL, status = 'not_configured',"
         " assistant_available = 0, state_revision = 3 WHERE id = 'default'");
    auto deleted = call("delete_api_vault_entry",
                        input({{"requestId", request_id()}, {"entryId", entry}, {"expectedRevision", 1}}));
    ASSERT_TRUE(deleted.ok) << deleted.error();
    EXPECT_FALSE(keyring_has(PROVIDER_SECRET_SERVICE, "account:7:provider:openai:secret-1"));
    auto after = resolve_lane_provider_with_kind(database, "account.7", std::nullopt, std::nullopt);
    ASSERT_TRUE(after) << after.error();
    EXPECT_FALSE(*after) << "the lane answers none, not the deleted pointer";
}

// The vault beside the provider commands, as the window has both.
class VaultAndProviders : public VaultCommands {
protected:
    std::vector<dispatcher::CommandTable> extra_command_tables() override {
        m_states->manage(std::make_shared<providers::ProviderSetupServices>(providers::production_provider_setup_services()));
        return {providers::command_table()};
    }
};

// Regression: a provider key claimed into the vault is the same keyring item
// as the setup's, and Disconnect deleted it, leaving the vault entry shown
// as stored over nothing and its Reveal failing. The setup lets go of the
// item, the vault keeps it; and an item that is gone is shown as missing.
TEST_F(VaultAndProviders, DisconnectingTheProviderLeavesAClaimedKeyToTheVault) {
    constexpr const char* KEY = "sk-claimed-from-setup-0001";
    vault_fixture::answer_openai_ok(*m_standin);
    auto saved = call("save_provider_setup", {{"input", {{"provider", "openai"}, {"method", "api_key"}, {"apiKey", KEY}}}});
    ASSERT_TRUE(saved.ok) << saved.error();
    auto verified = call("verify_ruvek_provider");
    ASSERT_TRUE(verified.ok) << verified.error();
    const std::string ref = text("SELECT credential_ref FROM provider_state WHERE owner_account_id = 7").value_or("");
    ASSERT_FALSE(ref.empty());

    ASSERT_TRUE(unlock().ok);
    auto snapshot = call("read_api_vault", {{"input", intent()}});
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    ASSERT_EQ(snapshot.value["legacyCandidates"].size(), 1u) << snapshot.value.dump();
    const std::string quarantine = snapshot.value["legacyCandidates"][0]["quarantineId"];
    auto claimed = call("claim_api_vault_legacy_entry",
                        input({{"requestId", request_id()}, {"quarantineId", quarantine}, {"userConfirmed", true},
                               {"friendlyLabel", "OpenAI (from setup)"}, {"syncPolicy", "desktop-only"}}));
    ASSERT_TRUE(claimed.ok) << claimed.error();
    const std::string entry = entry_with_label(claimed, "OpenAI (from setup)");

    auto disconnected = call("disconnect_provider");
    ASSERT_TRUE(disconnected.ok) << disconnected.error();
    EXPECT_EQ(text("SELECT credential_ref FROM provider_state WHERE owner_account_id = 7"), std::nullopt);
    EXPECT_TRUE(keyring_has(PROVIDER_SECRET_SERVICE, ref));
    auto revealed = call("reveal_api_vault_entry", input({{"entryId", entry}}));
    ASSERT_TRUE(revealed.ok) << revealed.error();
    EXPECT_EQ(revealed.value["value"], KEY);
    auto after = call("read_api_vault", {{"input", intent()}});
    ASSERT_TRUE(after.ok) << after.error();
    EXPECT_EQ(entry_of(after.value, entry)["localSecretState"], "stored-unverified");

    // The vault lets go of it now that nobody else holds it.
    auto deleted = call("delete_api_vault_entry",
                        input({{"requestId", request_id()}, {"entryId", entry}, {"expectedRevision", 1}}));
    ASSERT_TRUE(deleted.ok) << deleted.error();
    EXPECT_FALSE(keyring_has(PROVIDER_SECRET_SERVICE, ref));
}

// Regression: an entry whose keyring item was gone still read "Stored, not
// verified" (or "Stored and verified"), and only Reveal told otherwise.
TEST_F(VaultCommands, AnEntryWhoseKeyringItemIsGoneIsShownMissing) {
    ASSERT_TRUE(unlock().ok);
    const std::string entry = created_entry();
    const std::string locator = locator_of(entry).value_or("");
    ASSERT_FALSE(locator.empty());
    auto listed = call("read_api_vault", {{"input", intent()}});
    ASSERT_TRUE(listed.ok) << listed.error();
    EXPECT_EQ(entry_of(listed.value, entry)["localSecretState"], "stored-unverified");

    // Another program (or a wipe elsewhere) takes the item away.
    auto item = keyring::linux::Entry::create(PROVIDER_SECRET_SERVICE, locator);
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->delete_credential());
    listed = call("read_api_vault", {{"input", intent()}});
    ASSERT_TRUE(listed.ok) << listed.error();
    EXPECT_EQ(entry_of(listed.value, entry)["localSecretState"], "missing");
    EXPECT_EQ(call("reveal_api_vault_entry", input({{"entryId", entry}})).value, std::string(SECURE_STORAGE_READ_FAILED));
}

// Regression: with the login keyring locked and its unlock prompt dismissed,
// Reveal answered "vault_secure_storage_read_failed", which the window reads
// as a key deleted from the keyring. It now says the keyring is locked, and
// the same key comes back once the keyring is unlocked.
TEST_F(VaultCommands, ALockedKeyringIsCalledLockedAndTheKeyStaysIntact) {
    ASSERT_TRUE(unlock().ok);
    const std::string entry = created_entry();
    ASSERT_TRUE(s_keyring->lock_all_collections());
    const auto locked = call("reveal_api_vault_entry", input({{"entryId", entry}}));
    EXPECT_FALSE(locked.ok);
    EXPECT_EQ(locked.value, std::string(SECURE_STORAGE_LOCKED));
    auto listed = call("read_api_vault", {{"input", intent()}});
    ASSERT_TRUE(listed.ok) << listed.error();
    EXPECT_NE(entry_of(listed.value, entry)["localSecretState"], "missing") << "a locked key is not a missing one";

    ASSERT_TRUE(s_keyring->unlock_default_collection());
    const auto revealed = call("reveal_api_vault_entry", input({{"entryId", entry}}));
    ASSERT_TRUE(revealed.ok) << revealed.error();
    EXPECT_EQ(revealed.value["value"], SECRET);
}

TEST_F(VaultCommands, NodeKeysAreMintedListedAndRevokedThroughTheirCommands) {
    ASSERT_TRUE(unlock().ok);
    auto minted = call("mint_node_agent_key", input({{"requestId", request_id()}, {"agentId", "Agent-1"},
                                                     {"label", "Desk agent"}, {"scopes", {"node:read"}}}));
    ASSERT_TRUE(minted.ok) << minted.error();
    const std::string key = minted.value["revealedKey"];
    EXPECT_EQ(key.size(), 54u);
    EXPECT_EQ(minted.value["entry"]["agentId"], "agent-1");
    auto listed = call("list_node_agent_keys", input({{"requestId", request_id()}}));
    ASSERT_TRUE(listed.ok) << listed.error();
    EXPECT_EQ(listed.value["keys"].size(), 1u);
    EXPECT_EQ(listed.value.dump().find(key), std::string::npos);
    auto revoked = call("revoke_node_agent_key", input({{"requestId", request_id()},
                                                        {"keyId", minted.value["entry"]["keyId"]},
                                                        {"expectedRevision", 1}}));
    ASSERT_TRUE(revoked.ok) << revoked.error();
    EXPECT_EQ(revoked.value["entry"]["state"], "revoked");
    EXPECT_FALSE(revoked.value.contains("revealedKey"));
    EXPECT_EQ(call("revoke_node_agent_key", input({{"requestId", request_id()}, {"keyId", std::string(47, 'k')},
                                                   {"expectedRevision", 1}}))
                  .value,
              "vault_agent_key_id_invalid");
}

// Regression: a key minted in the window reached no listener until a
// restart. The application hangs the listener's start on this hook, which a
// mint or a regeneration runs once the key is active, before it answers.
TEST_F(VaultCommands, AKeyLeftActiveRunsTheActiveKeyHookBeforeTheAnswer) {
    ASSERT_TRUE(unlock().ok);
    std::vector<std::int64_t> active_when_called;
    set_active_node_key_hook(
        [&] { active_when_called.push_back(count("SELECT COUNT(*) FROM vault_agent_keys WHERE state = 'active'")); });
    auto refused = call("mint_node_agent_key", input({{"requestId", request_id()}, {"agentId", "agent-hook"},
                                                      {"label", "Hook"}, {"scopes", {"Brain:read"}}}));
    EXPECT_EQ(refused.value, "vault_agent_key_scope_invalid");
    auto minted = call("mint_node_agent_key", input({{"requestId", request_id()}, {"agentId", "agent-hook"},
                                                     {"label", "Hook"}, {"scopes", {"brain:read"}}}));
    ASSERT_TRUE(minted.ok) << minted.error();
    EXPECT_EQ(active_when_called, std::vector<std::int64_t>{1});
    const auto key_id = minted.value["entry"]["keyId"];
    auto revoked = call("revoke_node_agent_key",
                        input({{"requestId", request_id()}, {"keyId", key_id}, {"expectedRevision", 1}}));
    ASSERT_TRUE(revoked.ok) << revoked.error();
    EXPECT_EQ(active_when_called.size(), 1u) << "a revocation leaves no key to serve";
    auto regenerated = call("regenerate_node_agent_key",
                            input({{"requestId", request_id()}, {"keyId", key_id}, {"expectedRevision", 2}}));
    ASSERT_TRUE(regenerated.ok) << regenerated.error();
    EXPECT_EQ(active_when_called, (std::vector<std::int64_t>{1, 1}));
    set_active_node_key_hook({});
}

TEST_F(VaultCommands, TwoIdenticalMintsAtOnceMakeOneKey) {
    ASSERT_TRUE(unlock().ok);
    MintNodeAgentKeyCommandInput mint{"account.7", revision(), request_id(), "agent-twice", "Twice", {}};
    std::optional<Result<NodeAgentKeyMutationOutcome>> first, second;
    std::thread a([&] { first = mint_node_agent_key(mint); });
    std::thread b([&] { second = mint_node_agent_key(mint); });
    a.join();
    b.join();
    ASSERT_TRUE(*first) << first->error();
    ASSERT_TRUE(*second) << second->error();
    EXPECT_NE((*first)->idempotent, (*second)->idempotent) << "one made the key, the other replayed it";
    EXPECT_NE((*first)->revealed_key.has_value(), (*second)->revealed_key.has_value());
    EXPECT_EQ((*first)->receipt_id, (*second)->receipt_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_keys"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_key_receipts"), 1);
}

// Run last in its suite's order of concerns: whatever the cases above left,
// no secret of this case reaches the database, its log, the snapshots or
// any answer but reveal's and the minted key's.
TEST_F(VaultCommands, NoTestSecretIsLeftOutsideTheKeyring) {
    ASSERT_TRUE(unlock().ok);
    vault_fixture::answer_openai_ok(*m_standin);
    const std::string secret = "sk-scan-me-secret-7f3a9c";
    auto made = create("Scanned", secret);
    ASSERT_TRUE(made.ok) << made.error();
    const std::string entry = entry_with_label(made, "Scanned");
    std::vector<std::string> replies = {made.value.dump()};
    replies.push_back(verify(entry, 1).value.dump());
    replies.push_back(call("read_api_vault", {{"input", intent()}}).value.dump());
    replies.push_back(create("Bad", " ", {{"provider", "openai"}}).value.dump());
    auto minted = call("mint_node_agent_key", input({{"requestId", request_id()}, {"agentId", "scan-1"}, {"label", "K"}}));
    const std::string node_key = minted.value["revealedKey"];
    replies.push_back(call("list_node_agent_keys", input({{"requestId", request_id()}})).value.dump());
    auto revealed = call("reveal_api_vault_entry", input({{"entryId", entry}}));
    EXPECT_EQ(revealed.value["value"], secret);
    replies.push_back(call("delete_api_vault_entry",
                           input({{"requestId", request_id()}, {"entryId", entry}, {"expectedRevision", 2}}))
                          .value.dump());
    for (const std::string& reply : replies) {
        EXPECT_EQ(reply.find(secret), std::string::npos) << reply;
        EXPECT_EQ(reply.find(node_key), std::string::npos) << reply;
    }
    {
        auto database = db();
        ASSERT_TRUE(database.exec("PRAGMA wal_checkpoint(PASSIVE)"));
    }
    const std::string files = workspace_bytes();
    EXPECT_EQ(files.find(secret), std::string::npos);
    EXPECT_EQ(files.find(node_key), std::string::npos);
    EXPECT_EQ(files.find(crypto::hex_lower(std::string_view(secret))), std::string::npos);
}

}  // namespace commands_test
}  // namespace talix::vault
