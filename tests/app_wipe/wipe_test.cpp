// Wipe everything through the real dispatcher on a signed-in workspace with
// a private gnome-keyring: the keyring entries every locator source names
// (planted with the test's own libsecret connection) are deleted, the copy,
// receipt and marker wait beside the workspace, and refused inputs and a
// marker that cannot be written leave every entry in place.
#include "app_wipe/wipe.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "accounts/account_session_secret.h"
#include "app_reset/online_backup.h"
#include "app_wipe/pending_wipe.h"
#include "memory/cipher/key_store.h"
#include "providers/compatible_servers.h"
#include "providers/provider_credential_recovery.h"
#include "workspace/workspace_root.h"
#include "storage/sqlite.h"
#include "user_profiles/registry.h"
#include "support/seeded_rows.h"
#include "support/signed_in_commands.h"

namespace talix::app_wipe {
namespace wipe_test {

namespace fs = std::filesystem;

const SecretSchema* planted_schema() {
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

bool present(const CredentialLocator& locator) {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(planted_schema(), nullptr, &error, "service", locator.first.c_str(),
                                               "username", locator.second.c_str(), nullptr);
    if (error != nullptr) {
        ADD_FAILURE() << "keyring lookup failed: " << error->message;
        g_error_free(error);
    }
    if (found == nullptr) return false;
    secret_password_free(found);
    return true;
}

// An entry that is there already (the signed-in session) is left as it is:
// a second writer of one entry is a race the keyring daemon can lose, and
// then the entry is matched twice.
void plant(const CredentialLocator& locator) {
    if (present(locator)) return;
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(planted_schema(), SECRET_COLLECTION_DEFAULT, "planted", "secret",
                                                   nullptr, &error, "service", locator.first.c_str(), "username",
                                                   locator.second.c_str(), nullptr);
    if (error != nullptr) {
        ADD_FAILURE() << "keyring store failed: " << error->message;
        g_error_free(error);
    }
    EXPECT_TRUE(ok);
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

json::Value read_json(const fs::path& path) {
    auto text = test::read_text_file(path);
    if (!text) return json::Value();
    auto value = json::parse_strict(*text);
    return value ? *value : json::Value();
}

class WipeTest : public test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("talix-wipe", 7);
        if (HasFatalFailure() || IsSkipped()) return;
        // The local users of this computer are the test's own.
        m_env.set("XDG_DATA_HOME", (m_dir->path() / "data").string());
        start_dispatcher({command_table([] {})});
    }

    void seed(const std::string& table, const std::map<std::string, std::string>& given) {
        auto database = db();
        auto done = test::seed_table_row(database, table, given, ++m_serial);
        ASSERT_TRUE(done) << table << ": " << done.error();
    }

    // A row for every locator source; the provider reference appears in
    // both provider tables, so its four entries are listed once. A row that
    // names another program's service is no locator of ours.
    void seed_every_source() {
        seed("vault_entries", {{"owner_account_ref", "'account.7'"}, {"secret_service", "'TALIX_OS_PROVIDER_SECRET'"}, {"secret_ref", "'vault-ref-1'"}});
        seed("vault_cleanup_queue", {{"owner_account_ref", "'account.7'"}, {"secret_service", "'TALIX_OS_PROVIDER_SECRET'"}, {"secret_ref", "'vault-ref-0'"}});
        seed("vault_entries", {{"owner_account_ref", "'account.7'"}, {"secret_service", "'org.example.other-program'"}, {"secret_ref", "'not-ours'"}});
        seed("vault_agent_keys", {{"owner_account_ref", "'account.7'"}, {"secret_service", "'TALIX_OS_NODE_AGENT_KEY'"}, {"secret_ref", "'node-key-1'"}});
        seed("machines", {{"sudo_credential_id", "'sudo-1'"}});
        seed("provider_state", {{"credential_ref", "'cred-1'"}, {"owner_account_id", "9"}});
        seed("provider_state_quarantine", {{"credential_ref", "'cred-1'"}});
        seed("account_session_cleanup_status", {{"owner_account_id", "7"}, {"cleanup_ref", "'cleanup-1'"}});
        seed("unbound_account_session_cleanup_status", {{"cleanup_ref", "'unbound-1'"}});
        seed("ondova_continuity_crypto_keys", {{"keyring_service", "'com.corvantis.zirivuv.continuity-data'"}, {"keyring_account", "'continuity-old'"}});
        fs::create_directories(m_root / "system" / "memory" / "accounts" / "account.12");
        auto memory = storage::Connection::open((m_root / "system" / "memory" / "accounts" / "account.12" / "talix.db").string());
        ASSERT_TRUE(memory) << memory.error();
        ASSERT_TRUE(memory->exec("CREATE TABLE memory_records (id TEXT); INSERT INTO memory_records VALUES ('fact-1');"));
    }

    // What the seeded rows name. The workspace holds entries of its own
    // beside them (its installation identity and continuity keys).
    static std::vector<CredentialLocator> expected_locators() {
        std::vector<CredentialLocator> out = {
            {"TALIX_OS_ACCOUNT_SESSION", accounts::session::account_session_credential_id()},
            {"TALIX_OS_ACCOUNT_SESSION_CLEANUP", "cleanup-1"},
            {"TALIX_OS_ACCOUNT_SESSION_PREPARED", "cleanup-1"},
            {"TALIX_OS_MACHINE_SUDO", "sudo-1"},
            {"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.12"},
            {"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.7"},
            {"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.9"},
            {"TALIX_OS_NODE_AGENT_KEY", "node-key-1"},
            {"TALIX_OS_PROVIDER_OAUTH_CALLBACK", "cred-1"},
            {"TALIX_OS_PROVIDER_OAUTH_PENDING", "cred-1"},
            {"TALIX_OS_PROVIDER_OAUTH_TOKEN", "cred-1"},
            {"TALIX_OS_PROVIDER_SECRET", "cred-1"},
            {"TALIX_OS_PROVIDER_SECRET", "vault-ref-0"},
            {"TALIX_OS_PROVIDER_SECRET", "vault-ref-1"},
            {"TALIX_OS_PROVIDER_TOKEN_CIPHER", "account:12:provider-oauth"},
            {"TALIX_OS_PROVIDER_TOKEN_CIPHER", "account:7:provider-oauth"},
            {"TALIX_OS_PROVIDER_TOKEN_CIPHER", "account:9:provider-oauth"},
            {"TALIX_OS_UNBOUND_ACCOUNT_SESSION_CLEANUP", "unbound-1"},
            {"com.corvantis.zirivuv.continuity-data", "continuity-old"},
        };
        return out;
    }

    std::vector<CredentialLocator> collected() {
        auto database = db();
        return collect_workspace_keyring_entries(database, {.root = m_root, .profile_id = std::nullopt,
                                                            .last_local_user = false});
    }

    fs::path backups() const { return m_root.parent_path() / "TALIX_OS-wipe-backups"; }

    int m_serial = 0;
};

TEST_F(WipeTest, ListsEveryLocatorOnceInByteOrder) {
    seed_every_source();
    const auto found = collected();
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
    EXPECT_EQ(std::adjacent_find(found.begin(), found.end()), found.end());
    for (const auto& locator : expected_locators()) {
        SCOPED_TRACE(locator.first + " " + locator.second);
        EXPECT_NE(std::find(found.begin(), found.end(), locator), found.end());
    }
    for (const auto& locator : found) {
        SCOPED_TRACE(locator.first + " " + locator.second);
        EXPECT_TRUE(is_program_keyring_service(locator.first));
    }
    // The continuity identity is named by its own row, not by an account id.
    EXPECT_EQ(std::find(found.begin(), found.end(), CredentialLocator{"TALIX_OS_CONTINUITY_IDENTITY", "account.7"}),
              found.end());

    // Missing tables contribute nothing; the session is always there, under
    // the name of the profile the workspace belongs to.
    auto bare = storage::Connection::open(":memory:");
    ASSERT_TRUE(bare);
    struct Case {
        std::optional<std::string> profile;
        std::string session;
    };
    const Case cases[] = {{std::nullopt, "account:corvantis:session"},
                          {"default", "account:corvantis:session"},
                          {"user-0123456789abcdef", "account:corvantis:session:user-0123456789abcdef"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile.value_or("(none)"));
        const std::vector<CredentialLocator> only_session = {{"TALIX_OS_ACCOUNT_SESSION", c.session}};
        EXPECT_EQ(collect_workspace_keyring_entries(*bare, {.root = m_root / "nowhere", .profile_id = c.profile,
                                                            .last_local_user = false}),
                  only_session);
    }
    // The entries every local user shares go only with the last one.
    const auto last = collect_workspace_keyring_entries(*bare, {.root = m_root / "nowhere", .profile_id = std::nullopt,
                                                                .last_local_user = true});
    EXPECT_NE(std::find(last.begin(), last.end(), CredentialLocator{"TALIX_OS_TYPESAFE_PEL", "user_api_key"}),
              last.end());
}

// Regression: a locator with no entry behind it counted as deleted, so the
// receipt claimed more than the wipe did; and the memory field key, the
// continuity keys and the session clean-up escrows were never looked for.
TEST_F(WipeTest, DeletesEveryEntryAfterWritingTheRequestAndTheNextStartRemovesTheWorkspace) {
    seed_every_source();
    const auto seeded = expected_locators();
    // Half planted: the other half is not there and must not be counted.
    for (std::size_t i = 0; i < seeded.size(); i += 2) plant(seeded[i]);
    const CredentialLocator foreign{"org.example.other-program", "not-ours"};
    plant(foreign);
    std::int64_t there = 0;
    for (const auto& locator : collected()) there += present(locator) ? 1 : 0;
    ASSERT_GT(there, 0);

    const auto answer = call("wipe_everything", {{"input", {{"confirmation", "WIPE"}}}});
    ASSERT_TRUE(answer.ok) << answer.error();
    const json::Value& receipt = answer.value;
    EXPECT_EQ(receipt["status"], "wipe_scheduled_on_relaunch");
    EXPECT_EQ(receipt["credentialEntriesDeleted"], there);
    EXPECT_TRUE(receipt["credentialEntriesFailed"].empty()) << receipt.dump();
    for (const auto& locator : seeded) {
        SCOPED_TRACE(locator.first + " " + locator.second);
        EXPECT_FALSE(present(locator));
    }
    EXPECT_TRUE(present(foreign));
    EXPECT_EQ(receipt["workspaceRoot"], m_root.string());

    const fs::path copy = receipt["backupPath"].get<std::string>();
    EXPECT_EQ(copy.parent_path().parent_path(), backups());
    EXPECT_EQ(mode_of(backups()), 0700u);
    EXPECT_EQ(mode_of(copy.parent_path()), 0700u);
    EXPECT_EQ(mode_of(copy), 0600u);
    auto digest = app_reset::sha256_file(copy);
    ASSERT_TRUE(digest);
    EXPECT_EQ(receipt["backupSha256"], *digest);
    EXPECT_EQ(read_json(copy.parent_path() / "wipe-receipt.json"), receipt);
    EXPECT_EQ(mode_of(copy.parent_path() / "wipe-receipt.json"), 0600u);
    // The account's memory is kept beside the workspace copy.
    ASSERT_EQ(receipt["accountMemoryBackups"].size(), 1u) << receipt.dump();
    const json::Value& memory = receipt["accountMemoryBackups"][0];
    EXPECT_EQ(memory["accountRef"], "account.12");
    const fs::path memory_copy = memory["backupDatabase"].get<std::string>();
    EXPECT_EQ(memory_copy.parent_path(), copy.parent_path());
    EXPECT_EQ(mode_of(memory_copy), 0600u);
    auto memory_digest = app_reset::sha256_file(memory_copy);
    ASSERT_TRUE(memory_digest);
    EXPECT_EQ(memory["backupSha256"], *memory_digest);
    {
        auto kept = storage::Connection::open(memory_copy.string());
        ASSERT_TRUE(kept);
        auto statement = kept->prepare("SELECT id FROM memory_records");
        ASSERT_TRUE(statement);
        auto step = statement->step();
        ASSERT_TRUE(step && *step == storage::Step::Row);
        EXPECT_EQ(statement->column_text(0), "fact-1");
    }

    const fs::path marker = marker_path(m_root);
    EXPECT_EQ(marker, m_root.parent_path() / "talix-wipe-pending.json");
    EXPECT_EQ(mode_of(marker), 0600u);
    auto marker_text = test::read_text_file(marker);
    ASSERT_TRUE(marker_text);
    EXPECT_FALSE(marker_text->ends_with("\n"));
    auto parsed = parse_marker(*marker_text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->workspace_root, m_root.string());
    EXPECT_EQ(parsed->backup_path, copy.string());
    EXPECT_EQ(parsed->requested_at, receipt["requestedAt"]);

    // The next start.
    std::vector<std::chrono::milliseconds> pauses;
    const auto line = apply_pending_wipe_at(m_root, [&](std::chrono::milliseconds p) { pauses.push_back(p); });
    EXPECT_EQ(line, std::string(WIPE_COMPLETED));
    EXPECT_TRUE(pauses.empty());
    EXPECT_FALSE(fs::exists(m_root));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(copy.parent_path() / "wipe-receipt.json"));
}

// Regression: an account tried once in the wiped workspace that has a
// profile of its own lost its memory key there, so that profile's sealed
// facts no longer opened. Each row is one account of the wiped workspace;
// its per-account entries stay exactly when another local user holds its
// data, and the receipt says so.
TEST_F(WipeTest, AnAccountAnotherLocalUserHoldsKeepsItsKeysAndItsSealedFieldsStillOpen) {
    auto install = workspace::install_root();
    ASSERT_TRUE(install) << install.error();
    // Account 8 has a profile with data of its own; account 10 a profile
    // bound to it that holds no folder yet; "default" holds nothing.
    user_profiles::ProfileRegistry registry;
    registry.active_profile_id = "default";
    registry.profiles = {user_profiles::new_profile("default", "2026-01-01T00:00:00Z"),
                         user_profiles::new_profile("user-0123456789abcdef", "2026-01-01T00:00:00Z"),
                         user_profiles::new_profile("user-fedcba9876543210", "2026-01-01T00:00:00Z")};
    registry.profiles[1].label = "bob@example.com";
    registry.profiles[2].account_ref = "account.10";
    registry.profiles[2].account_id = 10;
    ASSERT_TRUE(user_profiles::write_registry(*install, registry));
    const fs::path bobs = user_profiles::profile_dir(*install, "user-0123456789abcdef");
    fs::create_directories(bobs / "system" / "memory" / "accounts" / "account.8");
    {
        auto other = storage::Connection::open((bobs / "system" / "talix.db").string());
        ASSERT_TRUE(other) << other.error();
        ASSERT_TRUE(other->exec("CREATE TABLE account_state (account_id INTEGER); INSERT INTO account_state VALUES (8);"));
    }

    // The wiped workspace has held accounts 7 (signed in), 8, 9 and 10.
    seed("provider_state", {{"credential_ref", "'cred-9'"}, {"owner_account_id", "9"}});
    seed("account_session_cleanup_status", {{"owner_account_id", "8"}, {"cleanup_ref", "'cleanup-8'"}});
    fs::create_directories(m_root / "system" / "memory" / "accounts" / "account.10");

    struct Case {
        const char* name;
        std::string account;
        bool stays;
        std::string reason;
    };
    const Case cases[] = {
        {"the account signed in here only", "7", false, ""},
        {"the account also has data in another profile", "8", true,
         "The user \"bob@example.com\" of this computer still holds data of that account."},
        {"the account only left provider rows here", "9", false, ""},
        {"another profile is bound to the account", "10", true,
         "The user \"User 3\" of this computer belongs to that account."},
    };
    // A sealed fact of every account, under the key its profile uses.
    const auto context = memory::cipher::MemoryCipherContext::for_sealed_fields("memory.1", "event.1", 1);
    std::map<std::string, memory::cipher::MemorySealedFields> sealed;
    for (const Case& c : cases) {
        auto cipher = memory::cipher::load_or_create("account." + c.account);
        ASSERT_TRUE(cipher) << cipher.error();
        auto fields = (*cipher)->seal({context, SecretString("fact of account " + c.account)});
        ASSERT_TRUE(fields) << fields.error();
        sealed.emplace(c.account, *fields);
        plant({"TALIX_OS_PROVIDER_TOKEN_CIPHER", "account:" + c.account + ":provider-oauth"});
    }

    const auto answer = call("wipe_everything", {{"input", {{"confirmation", "WIPE"}}}});
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_TRUE(answer.value["credentialEntriesFailed"].empty()) << answer.value.dump();
    const json::Value& kept = answer.value["credentialEntriesKept"];
    // The next start removes the workspace; the other profiles' keys are unaffected by it.
    EXPECT_EQ(apply_pending_wipe_at(m_root, [](std::chrono::milliseconds) {}), std::string(WIPE_COMPLETED));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CredentialLocator memory_key{"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account." + c.account};
        const CredentialLocator token_key{"TALIX_OS_PROVIDER_TOKEN_CIPHER", "account:" + c.account + ":provider-oauth"};
        EXPECT_EQ(present(memory_key), c.stays);
        EXPECT_EQ(present(token_key), c.stays);
        for (const auto& locator : {memory_key, token_key}) {
            json::Value listed;
            for (const auto& one : kept)
                if (one["service"] == locator.first && one["user"] == locator.second) listed = one;
            if (c.stays) {
                ASSERT_TRUE(listed.is_object()) << kept.dump();
                EXPECT_EQ(listed["reason"], c.reason);
            } else {
                EXPECT_TRUE(listed.is_null()) << kept.dump();
            }
        }
        if (c.stays) {
            auto cipher = memory::cipher::load_existing("account." + c.account);
            ASSERT_TRUE(cipher) << cipher.error();
            auto opened = (*cipher)->open(context, sealed.at(c.account));
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(opened->reveal(), "fact of account " + c.account);
        }
    }
    // The key every local user shares stays while others remain.
    bool reflex_kept = false;
    for (const auto& one : kept) reflex_kept = reflex_kept || one["service"] == "TALIX_OS_TYPESAFE_PEL";
    EXPECT_TRUE(reflex_kept) << kept.dump();
}

// Regression: Wipe everything left the key of every saved model server not
// in use in the keyring (the list of keys read only the setup in use), and
// of a save cut short, while the receipt counted them gone.
TEST_F(WipeTest, TheKeysOfSavedModelServersGoWithTheWorkspace) {
    {
        auto database = db();
        ASSERT_TRUE(providers::ensure_compatible_servers_table(database));
        ASSERT_TRUE(providers::ensure_provider_secret_entries_table(database));
    }
    const std::string prefix = "account:7:provider:openai_compatible:secret-";
    seed("provider_state", {{"credential_ref", "'" + prefix + "in-use'"}, {"owner_account_id", "7"}});
    seed("openai_compatible_servers", {{"credential_ref", "'" + prefix + "in-use'"}, {"owner_account_id", "7"}});
    seed("openai_compatible_servers", {{"credential_ref", "'" + prefix + "saved'"}, {"owner_account_id", "7"}});
    seed("provider_secret_entries", {{"credential_ref", "'" + prefix + "cut-short'"}, {"owner_account_id", "7"}});
    seed("provider_cleanup_status",
         {{"credential_ref", "'" + prefix + "replaced'"}, {"owner_account_id", "7"}, {"status", "'pending'"}});
    const std::vector<CredentialLocator> keys = {
        {"TALIX_OS_PROVIDER_SECRET", prefix + "in-use"},
        {"TALIX_OS_PROVIDER_SECRET", prefix + "saved"},
        {"TALIX_OS_PROVIDER_SECRET", prefix + "cut-short"},
        {"TALIX_OS_PROVIDER_SECRET", prefix + "replaced"},
    };
    for (const auto& key : keys) plant(key);
    const CredentialLocator foreign{"org.example.other-program", "not-ours"};
    plant(foreign);
    std::int64_t there = 0;
    for (const auto& locator : collected()) there += present(locator) ? 1 : 0;

    const auto answer = call("wipe_everything", {{"input", {{"confirmation", "WIPE"}}}});
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(answer.value["credentialEntriesDeleted"], there);
    EXPECT_TRUE(answer.value["credentialEntriesFailed"].empty()) << answer.value.dump();
    for (const auto& key : keys) {
        SCOPED_TRACE(key.second);
        EXPECT_FALSE(present(key)) << "looked up by another keyring client after the wipe";
        for (const auto& kept : answer.value["credentialEntriesKept"]) EXPECT_NE(kept["user"], key.second);
    }
    EXPECT_TRUE(present(foreign));
}

TEST_F(WipeTest, RefusedInputsTouchNothing) {
    const CredentialLocator session{"TALIX_OS_ACCOUNT_SESSION", accounts::session::account_session_credential_id()};
    struct Case {
        const char* name;
        json::Value input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"lower case", {{"confirmation", "wipe"}}, std::string(TYPE_WIPE)},
        {"title case", {{"confirmation", "Wipe"}}, std::string(TYPE_WIPE)},
        {"trailing blank", {{"confirmation", "WIPE "}}, std::string(TYPE_WIPE)},
        {"trailing line feed", {{"confirmation", "WIPE\n"}}, std::string(TYPE_WIPE)},
        {"array form, lower case", json::Value::array({"wipe"}), std::string(TYPE_WIPE)},
        {"no confirmation", json::Value::object(), "confirmation"},
        {"a number", 1, "struct WipeEverythingInput"},
        {"two elements", json::Value::array({"WIPE", "WIPE"}), "fewer elements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = call("wipe_everything", {{"input", c.input}});
        ASSERT_FALSE(answer.ok);
        EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    }
    EXPECT_TRUE(present(session));
    EXPECT_FALSE(fs::exists(backups()));
    EXPECT_FALSE(fs::exists(marker_path(m_root)));
}

// Regression: the keyring entries used to be deleted before the marker was
// written, so a failed marker left a workspace without its secrets and with
// no removal scheduled.
TEST_F(WipeTest, AMarkerThatCannotBeWrittenDeletesNoEntry) {
    const CredentialLocator session{"TALIX_OS_ACCOUNT_SESSION", accounts::session::account_session_credential_id()};
    ASSERT_TRUE(present(session));
    fs::create_directories(marker_path(m_root) / "in-the-way");
    const auto answer = call("wipe_everything", {{"input", {{"confirmation", "WIPE"}}}});
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(answer.error().starts_with("Unable to write the wipe marker: ")) << answer.error();
    EXPECT_TRUE(present(session));
    EXPECT_TRUE(fs::exists(m_root / "system" / "talix.db"));
}

}  // namespace wipe_test
}  // namespace talix::app_wipe
