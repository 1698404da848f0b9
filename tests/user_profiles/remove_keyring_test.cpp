// Removing a local user on a real private gnome-keyring: the removed user's
// session and the entries its workspace database names go, the remaining
// user's session and another program's entry stay, and the receipt counts
// only the entries that were there.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keyring/credential_store.h"
#include "storage/sqlite.h"
#include "support/keyring_suite.h"
#include "support/temp_dir.h"
#include "user_profiles/commands/profile_commands.h"
#include "user_profiles/registry.h"

namespace talix::user_profiles::commands {
namespace remove_keyring_test {

namespace fs = std::filesystem;
using Locator = std::pair<std::string, std::string>;

void put(const Locator& locator) {
    auto entry = keyring::linux::Entry::create(locator.first, locator.second);
    ASSERT_TRUE(entry) << entry.error().text();
    auto written = entry->set_password("secret of " + locator.second);
    ASSERT_TRUE(written) << written.error().text();
}

bool there(const Locator& locator) {
    auto entry = keyring::linux::Entry::create(locator.first, locator.second);
    if (!entry) return false;
    auto read = entry->get_password();
    if (!read) EXPECT_TRUE(read.error().is_no_entry()) << read.error().text();
    return read.has_value();
}

class RemoveUserKeyringTest : public test::KeyringSuite {};

// Regression: removing a user left that user's session and provider keys
// in the keyring of the people who still use the computer.
TEST_F(RemoveUserKeyringTest, TheRemovedUsersEntriesGoAndNobodyElses) {
    require_keyring();
    ASSERT_TRUE(keyring::initialize());
    auto dir = test::TempDir::create("talix-remove-keyring");
    ASSERT_TRUE(dir) << dir.error();
    const fs::path install = dir->path() / "TALIX_OS";
    ProfileRegistry registry;
    registry.active_profile_id = "default";
    registry.profiles = {new_profile("default", "2026-01-01T00:00:00Z"),
                         new_profile("user-0123456789abcdef", "2026-01-01T00:00:00Z")};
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
            "INSERT INTO vault_entries VALUES ('org.example.other-program', 'not-ours');"));
    }
    const std::vector<Locator> the_removed_users = {
        {"TALIX_OS_ACCOUNT_SESSION", "account:corvantis:session:user-0123456789abcdef"},
        {"TALIX_OS_PROVIDER_SECRET", "account:8:provider:openai:secret-1"},
        {"TALIX_OS_PROVIDER_SECRET", "account:8:provider:xai:secret-2"},
        {"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.8"},
    };
    const std::vector<Locator> others = {
        {"TALIX_OS_ACCOUNT_SESSION", "account:corvantis:session"},
        {"org.example.other-program", "not-ours"},
        {"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.7"},
    };
    for (const auto& locator : the_removed_users) put(locator);
    for (const auto& locator : others) put(locator);

    auto receipt = remove_profile_at(install, {.profile_id = "user-0123456789abcdef", .confirm = "REMOVE"},
                                     std::string("default"));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_TRUE((*receipt)["directoryRemoved"].get<bool>());
    // Only what was there counts (no provider OAuth copies, no cipher key).
    EXPECT_EQ((*receipt)["credentialEntriesDeleted"], static_cast<std::int64_t>(the_removed_users.size()));
    EXPECT_TRUE((*receipt)["credentialEntriesFailed"].empty()) << receipt->dump();
    for (const auto& locator : the_removed_users) {
        SCOPED_TRACE(locator.first + " " + locator.second);
        EXPECT_FALSE(there(locator));
    }
    for (const auto& locator : others) {
        SCOPED_TRACE(locator.first + " " + locator.second);
        EXPECT_TRUE(there(locator));
    }
    EXPECT_FALSE(fs::exists(removed));
}

}  // namespace remove_keyring_test
}  // namespace talix::user_profiles::commands
