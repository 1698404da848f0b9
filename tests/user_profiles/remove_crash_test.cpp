// Remove user stopped hard at each of its steps by a child process, then the
// next start's step run here: the user is taken off the list with all of its
// files and its own keyring entries, the keys another user still needs stay,
// and a half-removed user is never listed or opened as if whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/failpoint.h"
#include "base/files.h"
#include "keyring/credential_store.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/keyring_suite.h"
#include "support/temp_dir.h"
#include "user_profiles/commands/profile_commands.h"
#include "user_profiles/commands/profile_removal.h"
#include "user_profiles/registry.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::user_profiles::commands {
namespace remove_crash_test {

namespace fs = std::filesystem;
using Locator = std::pair<std::string, std::string>;

constexpr const char* REMOVED = "user-0123456789abcdef";

void put(const Locator& locator) {
    auto entry = keyring::linux::Entry::create(locator.first, locator.second);
    ASSERT_TRUE(entry) << entry.error().text();
    ASSERT_TRUE(entry->set_password("secret of " + locator.second));
}

bool there(const Locator& locator) {
    auto entry = keyring::linux::Entry::create(locator.first, locator.second);
    if (!entry) return false;
    auto read = entry->get_password();
    if (!read) {
        EXPECT_TRUE(read.error().is_no_entry()) << read.error().text();
    }
    return read.has_value();
}

// Entries of the removed user (account 18) alone, and those that stay: the
// running user's session and account 17, whose data the running user holds.
const std::vector<Locator> REMOVED_ENTRIES = {
    {"TALIX_OS_ACCOUNT_SESSION", "account:corvantis:session:user-0123456789abcdef"},
    {"TALIX_OS_PROVIDER_SECRET", "account:18:provider:openai:secret-1"},
    {"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.18"},
};
const std::vector<Locator> KEPT_ENTRIES = {
    {"TALIX_OS_ACCOUNT_SESSION", "account:corvantis:session:default"},
    {"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.17"},
};

class RemoveUserCrashTest : public test::KeyringSuite {
protected:
    void SetUp() override {
        require_keyring();
        ASSERT_TRUE(keyring::initialize());
        auto dir = test::TempDir::create("talix-remove-crash");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_install = m_dir->path() / "TALIX_OS";
        ProfileRegistry registry;
        registry.active_profile_id = "default";
        registry.profiles = {new_profile("default", "2026-01-01T00:00:00Z"), new_profile(REMOVED, "2026-01-01T00:00:00Z")};
        registry.profiles[0].label = "ada@example.com";
        registry.profiles[1].label = "bo@example.com";
        registry.profiles[1].account_ref = "account.18";
        registry.profiles[1].account_id = 18;
        ASSERT_TRUE(write_registry(m_install, registry));
        ASSERT_TRUE(workspace::initialize_workspace_at(running_root()));
        fs::create_directories(running_root() / "system" / "memory" / "accounts" / "account.17");
        // The removed user's workspace: its database, its memory folders and
        // a coding agent's folder, many files in all.
        const fs::path removed = profile_dir(m_install, REMOVED);
        fs::create_directories(removed / "system" / "memory" / "accounts" / "account.18");
        fs::create_directories(removed / "system" / "memory" / "accounts" / "account.17");
        fs::create_directories(removed / "projects" / ".claude");
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE(files::atomic_write(removed / "projects" / ("note-" + std::to_string(i) + ".md"), "note", 0600));
        auto db = storage::Connection::open((removed / "system" / "talix.db").string());
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec("CREATE TABLE account_state (account_id INTEGER); INSERT INTO account_state VALUES (18);"
                             "CREATE TABLE provider_state (owner_account_id INTEGER, credential_ref TEXT);"
                             "INSERT INTO provider_state VALUES (18, 'account:18:provider:openai:secret-1');"));
        for (const Locator& locator : REMOVED_ENTRIES) put(locator);
        for (const Locator& locator : KEPT_ENTRIES) put(locator);
    }

    fs::path running_root() const { return profile_dir(m_install, "default"); }

    std::vector<std::string> listed() {
        std::vector<std::string> ids;
        auto registry = read_registry(m_install);
        EXPECT_TRUE(registry && *registry) << (registry ? "no registry" : registry.error());
        if (registry && *registry)
            for (const UserProfile& p : (*registry)->profiles) ids.push_back(p.id);
        return ids;
    }

    std::optional<test::TempDir> m_dir;
    fs::path m_install;
};

// Regression: a kill during Remove user left the user listed with part of
// its files, and opening it said "ready".
TEST_F(RemoveUserCrashTest, AStopAtEveryStepIsFinishedAtTheNextStart) {
    using failpoint::Action;
    struct Stop {
        const char* failpoint;
        Action action;
        bool still_listed;  // the registry still names the user when the stop comes
    };
    const Stop stops[] = {
        {"user_profiles.remove_recorded", Action::exit, true},
        {"user_profiles.remove_folder_moved", Action::abort, true},
        {"user_profiles.remove_unlisted", Action::exit, false},
        {"user_profiles.remove_folder_deleted", Action::abort, false},
        {"user_profiles.remove_keys_deleted", Action::exit, false},
    };
    const auto keyring_env = s_keyring->child_environment();
    for (const Stop& stop : stops) {
        SCOPED_TRACE(failpoint::setting_text(stop.failpoint, stop.action));
        TearDown();
        SetUp();
        const fs::path removed = profile_dir(m_install, REMOVED);
        auto stopped = test::run_to_failpoint({test::in_build_tree(TALIX_REMOVE_CRASH_HELPER), m_install.string(), REMOVED},
                                              stop.failpoint, stop.action, keyring_env);
        ASSERT_TRUE(stopped.has_value()) << stopped.error();

        // Whatever the stop left: a listed user is whole or not in its place
        // at all, never a part of it, and it cannot be switched to.
        EXPECT_EQ(listed().size(), stop.still_listed ? 2U : 1U);
        EXPECT_TRUE(removal_pending(m_install, REMOVED));
        if (fs::exists(removed)) {
            EXPECT_TRUE(fs::exists(removed / "system" / "talix.db"));
        }
        if (stop.still_listed) {
            auto switched = switch_profile_at(m_install, REMOVED);
            ASSERT_FALSE(switched);
            EXPECT_EQ(switched.error(), REMOVAL_UNFINISHED);
        }

        // The next start.
        const std::vector<std::string> lines = finish_interrupted_profile_removals(m_install, "default", running_root());
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0], "The removal of the user \"bo@example.com\" was cut short; TALIX OS finished it now.");
        EXPECT_EQ(listed(), std::vector<std::string>{"default"});
        EXPECT_FALSE(fs::exists(removed));
        EXPECT_FALSE(fs::exists(removal_holding_folder(m_install, REMOVED)));
        EXPECT_FALSE(removal_pending(m_install, REMOVED));
        for (const Locator& locator : REMOVED_ENTRIES) {
            SCOPED_TRACE(locator.second);
            EXPECT_FALSE(there(locator));
        }
        for (const Locator& locator : KEPT_ENTRIES) {
            SCOPED_TRACE(locator.second);
            EXPECT_TRUE(there(locator));
        }
        EXPECT_TRUE(fs::exists(running_root() / "system" / "talix.db"));
        // A second start has nothing left to do.
        EXPECT_TRUE(finish_interrupted_profile_removals(m_install, "default", running_root()).empty());
        auto again = switch_profile_at(m_install, REMOVED);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), PROFILE_NOT_HERE);
    }
}

// A removal that ran to its end leaves nothing for the next start, and a
// record naming the profile this process opened is left for later with a
// line that says what to do.
TEST_F(RemoveUserCrashTest, AFinishedRemovalLeavesNoRecordAndTheOpenProfileIsNeverRemovedAtStart) {
    auto receipt = remove_profile_at(m_install, {.profile_id = REMOVED, .confirm = "REMOVE"}, std::string("default"),
                                     running_root());
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_FALSE(removal_pending(m_install, REMOVED));
    EXPECT_FALSE(fs::exists(removal_holding_folder(m_install, REMOVED)));
    EXPECT_TRUE(finish_interrupted_profile_removals(m_install, "default", running_root()).empty());

    // A record for the running profile (written by a removal that another
    // process of an older start began) is not acted on.
    PendingRemoval own{.profile_id = "default", .label = std::string("ada@example.com"), .entries = {}};
    ASSERT_TRUE(write_removal_record(m_install, own));
    const auto lines = finish_interrupted_profile_removals(m_install, "default", running_root());
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("cannot be finished while its workspace is open"), std::string::npos) << lines[0];
    EXPECT_EQ(listed(), std::vector<std::string>{"default"});
    EXPECT_TRUE(fs::exists(running_root() / "system" / "talix.db"));
    for (const Locator& locator : KEPT_ENTRIES) EXPECT_TRUE(there(locator));
}

}  // namespace remove_crash_test
}  // namespace talix::user_profiles::commands
