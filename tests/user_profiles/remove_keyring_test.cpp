// Removing a local user on a real private gnome-keyring: the removed user's
// session and the entries its workspace database names go, the remaining
// user's session and another program's entry stay, an account a remaining
// user holds keeps its keys, the receipt counts only the entries that were
// there and names those kept, and the removed session is signed out at the
// account-service stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/account_session_secret.h"
#include "accounts/service/corvantis_client.h"
#include "base/files.h"
#include "keyring/credential_store.h"
#include "session_cleanup/cleanup_ref.h"
#include "memory/cipher/key_store.h"
#include "storage/sqlite.h"
#include "support/account_service_standin.h"
#include "support/issued_session.h"
#include "support/keyring_entries.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "user_profiles/commands/profile_commands.h"
#include "user_profiles/commands/profile_removal.h"
#include "user_profiles/local_users.h"
#include "user_profiles/registry.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::user_profiles::commands {
namespace remove_keyring_test {

namespace fs = std::filesystem;
using Locator = test::KeyringLocator;

class RemoveUserKeyringTest : public test::KeyringSuite {};

// Regression: removing a user left that user's session and provider keys
// in the keyring of the people who still use the computer.
TEST_F(RemoveUserKeyringTest, TheRemovedUsersEntriesGoAndNobodyElses) {
    require_keyring();
    ASSERT_TRUE(keyring::initialize());
    auto dir = test::TempDir::create("talix-remove-keyring");
    ASSERT_TRUE(dir) << dir.error();
    const fs::path install = dir->path() / "TALIX_OS";
    ProfileRegistry registry = test_users::default_and({"user-0123456789abcdef"});
    ASSERT_TRUE(write_registry(install, registry));
    const fs::path removed = profile_dir(install, "user-0123456789abcdef");
    fs::create_directories(removed / "system");
    {
        auto db = storage::Connection::open((removed / "system" / "talix.db").string());
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec(
            "CREATE TABLE account_state (account_id INTEGER);"
            "INSERT INTO account_state VALUES (8);"
            "CREATE TABLE provider_state (owner_account_id INTEGER, credential_ref TEXT);"
            "INSERT INTO provider_state VALUES (8, 'account:8:provider:openai:secret-1');"
            "CREATE TABLE vault_entries (secret_service TEXT, secret_ref TEXT);"
            "INSERT INTO vault_entries VALUES ('TALIX_OS_PROVIDER_SECRET', 'account:8:provider:xai:secret-2');"
            "INSERT INTO vault_entries VALUES ('org.example.other-program', 'not-ours');"
            // Regression: the keys of saved model servers not in use, and of
            // a save cut short, stayed behind.
            "CREATE TABLE openai_compatible_servers (credential_ref TEXT, owner_account_id INTEGER);"
            "INSERT INTO openai_compatible_servers VALUES ('account:8:provider:openai_compatible:secret-3', 8);"
            "CREATE TABLE provider_secret_entries (owner_account_id INTEGER, credential_ref TEXT);"
            "INSERT INTO provider_secret_entries VALUES (8, 'account:8:provider:openai_compatible:secret-4');"));
    }
    const std::vector<Locator> the_removed_users = {
        {"TALIX_OS_ACCOUNT_SESSION", "account:corvantis:session:user-0123456789abcdef"},
        {"TALIX_OS_PROVIDER_SECRET", "account:8:provider:openai:secret-1"},
        {"TALIX_OS_PROVIDER_SECRET", "account:8:provider:xai:secret-2"},
        {"TALIX_OS_PROVIDER_SECRET", "account:8:provider:openai_compatible:secret-3"},
        {"TALIX_OS_PROVIDER_SECRET", "account:8:provider:openai_compatible:secret-4"},
        {"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.8"},
    };
    const std::vector<Locator> others = {
        {"TALIX_OS_ACCOUNT_SESSION", "account:corvantis:session"},
        {"org.example.other-program", "not-ours"},
        {"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.7"},
    };
    for (const auto& locator : the_removed_users) test::put_keyring_entry(locator);
    for (const auto& locator : others) test::put_keyring_entry(locator);

    auto receipt = remove_profile_at(install, {.profile_id = "user-0123456789abcdef", .confirm = "REMOVE"},
                                     std::string("default"));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_TRUE((*receipt)["directoryRemoved"].get<bool>());
    // Only what was there counts (no provider OAuth copies, no cipher key).
    EXPECT_EQ((*receipt)["credentialEntriesDeleted"], static_cast<std::int64_t>(the_removed_users.size()));
    EXPECT_TRUE((*receipt)["credentialEntriesFailed"].empty()) << receipt->dump();
    for (const auto& locator : the_removed_users) {
        SCOPED_TRACE(locator.first + " " + locator.second);
        EXPECT_FALSE(test::in_keyring(locator));
    }
    for (const auto& locator : others) {
        SCOPED_TRACE(locator.first + " " + locator.second);
        EXPECT_TRUE(test::in_keyring(locator));
    }
    EXPECT_FALSE(fs::exists(removed));
}

// A workspace folder whose database holds `sql`.
void make_workspace(const fs::path& folder, const std::string& sql) {
    fs::create_directories(folder / "system");
    auto db = storage::Connection::open((folder / "system" / "talix.db").string());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec(sql));
}

// The kept entry of the receipt with this locator, or an empty object.
json::Ordered kept_entry(const json::Ordered& receipt, const Locator& locator) {
    for (const auto& one : receipt["credentialEntriesKept"])
        if (one["service"] == locator.first && one["user"] == locator.second) return one;
    return json::Ordered::object();
}

// Regression: removing a profile deleted the memory key of every account
// its workspace had seen, also of one that another profile still uses, whose
// sealed facts then no longer opened. Each row is one account the removed
// workspace names.
TEST_F(RemoveUserKeyringTest, AnAccountARemainingProfileHoldsKeepsItsKeysAndItsSealedFieldsStillOpen) {
    require_keyring();
    ASSERT_TRUE(keyring::initialize());
    auto dir = test::TempDir::create("talix-remove-shared");
    ASSERT_TRUE(dir) << dir.error();
    const fs::path install = dir->path() / "TALIX_OS";
    ProfileRegistry registry = test_users::default_and({"user-0123456789abcdef", "user-fedcba9876543210"});
    registry.profiles[0].label = "ada@example.com";
    registry.profiles[0].account_ref = "account.17";
    registry.profiles[0].account_id = 17;
    registry.profiles[2].account_ref = "account.19";
    registry.profiles[2].account_id = 19;
    ASSERT_TRUE(write_registry(install, registry));
    // The remaining default profile holds account 17 (it signed in there).
    make_workspace(profile_dir(install, "default"),
                   "CREATE TABLE account_state (account_id INTEGER); INSERT INTO account_state VALUES (17);");
    // The removed profile is account 18's, where 17 and 19 were tried once.
    const fs::path removed = profile_dir(install, "user-0123456789abcdef");
    make_workspace(removed,
                   "CREATE TABLE account_state (account_id INTEGER); INSERT INTO account_state VALUES (18);"
                   "CREATE TABLE provider_state (owner_account_id INTEGER, credential_ref TEXT);"
                   "INSERT INTO provider_state VALUES (17, NULL);");
    fs::create_directories(removed / "system" / "memory" / "accounts" / "account.19");

    struct Case {
        const char* name;
        std::string account;
        bool stays;
        std::string reason;
        // How the receipt names the account in the kept keys' words.
        std::string account_words;
    };
    const Case cases[] = {
        {"the removed profile's own account", "18", false, "", ""},
        {"the account also has data in another profile, bound to it", "17", true,
         "The user \"ada@example.com\" of this computer belongs to that account.", "ada@example.com"},
        // Regression: the reason named the account by its reference and the
        // unlabelled user by its id ("account.19 … \"user-fedcba9876543210\"").
        {"another profile is bound to the account", "19", true,
         "The user \"User 2\" of this computer belongs to that account.", "another account"},
    };
    const auto context = memory::cipher::MemoryCipherContext::for_sealed_fields("memory.1", "event.1", 1);
    std::map<std::string, memory::cipher::MemorySealedFields> sealed;
    for (const Case& c : cases) {
        auto cipher = memory::cipher::load_or_create("account." + c.account);
        ASSERT_TRUE(cipher) << cipher.error();
        auto fields = (*cipher)->seal({context, SecretString("fact of account " + c.account)});
        ASSERT_TRUE(fields) << fields.error();
        sealed.emplace(c.account, *fields);
        test::put_keyring_entry({"TALIX_OS_PROVIDER_TOKEN_CIPHER", "account:" + c.account + ":provider-oauth"});
    }

    auto receipt = remove_profile_at(install, {.profile_id = "user-0123456789abcdef", .confirm = "REMOVE"},
                                     std::string("default"));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_TRUE((*receipt)["credentialEntriesFailed"].empty()) << receipt->dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Regression: the receipt gave the reason a key stayed but not
        // which key it was, other than by its keyring name.
        const std::pair<Locator, std::string> keys[] = {
            {{"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account." + c.account},
             "The key to the protected memory of " + c.account_words},
            {{"TALIX_OS_PROVIDER_TOKEN_CIPHER", "account:" + c.account + ":provider-oauth"},
             "The key to the provider sign-ins of " + c.account_words},
        };
        for (const auto& [locator, words] : keys) {
            SCOPED_TRACE(locator.second);
            EXPECT_EQ(test::in_keyring(locator), c.stays);
            const json::Ordered kept = kept_entry(*receipt, locator);
            if (c.stays) {
                EXPECT_EQ(kept.value("reason", std::string()), c.reason) << receipt->dump();
                EXPECT_EQ(kept.value("entry", std::string()), words) << receipt->dump();
            } else {
                EXPECT_TRUE(kept.empty()) << receipt->dump();
            }
        }
        if (!c.stays) continue;
        auto cipher = memory::cipher::load_existing("account." + c.account);
        ASSERT_TRUE(cipher) << cipher.error();
        auto opened = (*cipher)->open(context, sealed.at(c.account));
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->reveal(), "fact of account " + c.account);
    }
}

// Regression: the start-up note of a removal named a user without a label
// by its id ("The removal of the user \"user-…\""), which no person ever
// saw, and said every removal "was cut short". Each unfinished removal is
// named as Users on this PC listed it before the start (its label, else
// "User <n>" by its place), and its line says what is true.
TEST_F(RemoveUserKeyringTest, TheStartUpNoteNamesEachUserAsTheUsersListDid) {
    require_keyring();
    ASSERT_TRUE(keyring::initialize());
    auto dir = test::TempDir::create("talix-remove-names");
    ASSERT_TRUE(dir) << dir.error();
    const fs::path install = dir->path() / "TALIX_OS";
    ProfileRegistry registry = test_users::default_and({"user-aaaaaaaaaaaaaaaa", "user-bbbbbbbbbbbbbbbb"});
    registry.profiles[0].label = "ada@example.com";
    registry.profiles[2].label = " \t";
    ASSERT_TRUE(write_registry(install, registry));
    struct Case {
        const char* name;
        std::string id;
        std::optional<std::string> record_label;
        // Its record is there but cannot be read.
        bool unreadable;
        std::string line;
    };
    const std::string finished = " " + std::string(REMOVAL_FINISHED_ENDING);
    const std::vector<Case> cases = {
        {"the running user, labelled", "default", "ada@example.com", false,
         "The removal of the user \"ada@example.com\" is not finished, and it cannot be finished while this user's "
         "workspace is open. Switch to another user in Users on this PC, then restart TALIX OS: that start finishes "
         "it."},
        {"a listed user without a label", "user-aaaaaaaaaaaaaaaa", std::nullopt, false,
         "The removal of the user \"User 2\"" + finished},
        {"a listed user with a blank label", "user-bbbbbbbbbbbbbbbb", " \t", false,
         "The removal of the user \"User 3\"" + finished},
        {"a user the list no longer holds, without a label", "user-cccccccccccccccc", std::nullopt, false,
         "The removal of the user \"User 4\"" + finished},
        {"a record that cannot be read", "user-dddddddddddddddd", std::nullopt, true,
         "The removal of the user \"User 5\" could not be finished: TALIX OS could not read what it had written down "
         "about it, so what is left of that user stays on this PC as it is. user_removal.record_unreadable: "},
    };
    for (const Case& c : cases) {
        if (c.unreadable) {
            ASSERT_TRUE(files::atomic_write(removal_record_path(install, c.id), "{\"profileId\":", 0600));
        } else {
            ASSERT_TRUE(write_removal_record(install, {.profile_id = c.id, .label = c.record_label, .entries = {}}));
        }
        fs::create_directories(profile_dir(install, c.id) / "files");
    }
    // The order the names count in is the order Users on this PC lists.
    auto rows = list_profiles_at(install);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), cases.size()) << rows->dump();
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*rows)[i]["id"], cases[i].id) << rows->dump();

    const std::vector<std::string> lines =
        finish_interrupted_profile_removals(install, std::string("default"), std::nullopt);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].unreadable) {
            EXPECT_TRUE(lines[i].starts_with(cases[i].line)) << lines[i];
            EXPECT_NE(lines[i].find(removal_record_path(install, cases[i].id).string()), std::string::npos) << lines[i];
        } else {
            EXPECT_EQ(lines[i], cases[i].line);
        }
        const std::string sentence = lines[i].substr(0, lines[i].find(" user_removal."));
        EXPECT_EQ(sentence.find("user-"), std::string::npos) << "no id in the sentence a person reads";
    }
}

// Regression: the sign-out that one Remove user queued in the running
// user's workspace later kept the removed account's keys at the next
// removal, "because account.7 also has data in the local user" that only
// held the sign-out's trace.
TEST_F(RemoveUserKeyringTest, ASignOutQueuedForAnotherUserIsNoReasonToKeepItsKeys) {
    require_keyring();
    ASSERT_TRUE(keyring::initialize());
    auto dir = test::TempDir::create("talix-remove-trace");
    ASSERT_TRUE(dir) << dir.error();
    const fs::path install = dir->path() / "TALIX_OS";
    ProfileRegistry registry = test_users::default_and({"user-fedcba9876543210"});
    registry.profiles[0].label = "ada@example.com";
    ASSERT_TRUE(write_registry(install, registry));
    // The running user holds account 17 and the trace of account 7's sign-out.
    make_workspace(profile_dir(install, "default"),
                   "CREATE TABLE account_state (account_id INTEGER); INSERT INTO account_state VALUES (17);"
                   "CREATE TABLE account_session_cleanup_status (owner_account_id INTEGER, cleanup_ref TEXT);"
                   "INSERT INTO account_session_cleanup_status VALUES (7, 'cleanup.1');");
    // The user removed now once held account 7's data too, and account 17's.
    const fs::path removed = profile_dir(install, "user-fedcba9876543210");
    make_workspace(removed, "CREATE TABLE account_state (account_id INTEGER); INSERT INTO account_state VALUES (8);");
    fs::create_directories(removed / "system" / "memory" / "accounts" / "account.7");
    fs::create_directories(removed / "system" / "memory" / "accounts" / "account.17");
    const Locator seven{"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.7"};
    const Locator seventeen{"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.17"};
    test::put_keyring_entry(seven);
    test::put_keyring_entry(seventeen);

    auto receipt = remove_profile_at(install, {.profile_id = "user-fedcba9876543210", .confirm = "REMOVE"},
                                     std::string("default"));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_FALSE(test::in_keyring(seven));
    EXPECT_TRUE(kept_entry(*receipt, seven).empty()) << receipt->dump();
    EXPECT_TRUE(test::in_keyring(seventeen));
    EXPECT_EQ(kept_entry(*receipt, seventeen).value("reason", std::string()),
              "The user \"ada@example.com\" of this computer still holds data of that account.")
        << receipt->dump();
}

// Regression: a removed profile's session stayed live at the account
// service for as long as its refresh token lasted, with nothing left on
// this computer to end it.
TEST_F(RemoveUserKeyringTest, TheRemovedProfilesSessionIsSignedOutAtTheAccountService) {
    require_keyring();
    ASSERT_TRUE(keyring::initialize());
    auto service = test::AccountServiceStandin::start();
    ASSERT_TRUE(service) << service.error();
    test::ScopedEnv env;
    env.set(std::string(accounts::service::ACCOUNT_SERVICE_URL_VARIABLE), (*service)->base_url());
    env.set(std::string(accounts::service::ACCOUNT_SERVICE_CA_VARIABLE), (*service)->ca_file().string());
    auto dir = test::TempDir::create("talix-remove-session");
    ASSERT_TRUE(dir) << dir.error();
    const fs::path install = dir->path() / "TALIX_OS";
    ProfileRegistry registry = test_users::default_and({"user-0123456789abcdef"});
    ASSERT_TRUE(write_registry(install, registry));
    // The running profile's workspace, as the program keeps it.
    const fs::path running = profile_dir(install, "default");
    ASSERT_TRUE(workspace::initialize_workspace_at(running));
    fs::create_directories(profile_dir(install, "user-0123456789abcdef"));

    const auto issued = (*service)->issue_session(8);
    accounts::session::AccountSessionSecret session = test::issued_session_record(issued);
    auto record = accounts::session::account_session_to_json(session);
    ASSERT_TRUE(record) << record.error();
    const Locator stored{"TALIX_OS_ACCOUNT_SESSION", "account:corvantis:session:user-0123456789abcdef"};
    ASSERT_NO_FATAL_FAILURE(test::put_keyring_entry(stored, std::string(record->reveal())));

    auto receipt = remove_profile_at(install, {.profile_id = "user-0123456789abcdef", .confirm = "REMOVE"},
                                     std::string("default"), running);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ((*receipt)["sessionSignOut"], "queued") << receipt->dump();
    EXPECT_FALSE(test::in_keyring(stored));
    // The cleanup worker signs it out; the wait ends when the service says so.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto state = [&] {
        auto found = (*service)->session_by_access_token(issued.access_token);
        return found ? found->state : test::AccountServiceStandin::SessionState::live;
    };
    while (state() != test::AccountServiceStandin::SessionState::revoked && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(state(), test::AccountServiceStandin::SessionState::revoked);
    // The worker is a detached thread: the test lets it finish its pass
    // before the service, the keyring and the folders it uses go away.
    while ((session_cleanup::ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.load() ||
            session_cleanup::ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.load()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(session_cleanup::ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.load());

    // With no workspace to queue it in, the session stays, and the receipt says why.
    fs::create_directories(profile_dir(install, "user-fedcba9876543210"));
    registry.profiles.push_back(new_profile("user-fedcba9876543210", "2026-01-01T00:00:00Z"));
    registry.profiles.erase(registry.profiles.begin() + 1);
    ASSERT_TRUE(write_registry(install, registry));
    const auto second = (*service)->issue_session(8);
    session.access_token = SecretString(second.access_token);
    session.refresh_token = SecretString(second.refresh_token);
    auto second_record = accounts::session::account_session_to_json(session);
    ASSERT_TRUE(second_record);
    const Locator second_stored{"TALIX_OS_ACCOUNT_SESSION", "account:corvantis:session:user-fedcba9876543210"};
    ASSERT_NO_FATAL_FAILURE(test::put_keyring_entry(second_stored, std::string(second_record->reveal())));
    auto unqueued = remove_profile_at(install, {.profile_id = "user-fedcba9876543210", .confirm = "REMOVE"},
                                      std::string("default"));
    ASSERT_TRUE(unqueued) << unqueued.error();
    EXPECT_EQ((*unqueued)["sessionSignOut"], "not_queued");
    EXPECT_TRUE(test::in_keyring(second_stored));
    // Regression guard: the reason carried the store's own error text; it
    // says the cause in words.
    EXPECT_EQ(kept_entry(*unqueued, second_stored).value("reason", std::string()),
              "It could not be queued for sign-out at the account service (no workspace is open to queue it in), so "
              "it stays for a later sign-out.")
        << unqueued->dump();
    EXPECT_EQ(kept_entry(*unqueued, second_stored).value("entry", std::string()), "The user's account session")
        << unqueued->dump();
}

}  // namespace remove_keyring_test
}  // namespace talix::user_profiles::commands
