// A Remove user that cannot delete one of the user's files, finished by the
// next start, through the real dispatcher on a private gnome-keyring: two
// local users, "default" (account 7, running) and the removed one (account
// 8). Between the failed removal and the finishing start the list shows the
// user as being removed, and account 8 may come back: it signs in again on
// the running user and writes a sensitive fact, or claims a new user of its
// own. The finishing start keeps the keys the users that stay need by then.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "base/files.h"
#include "keyring/credential_store.h"
#include "memory/cipher/key_store.h"
#include "memory/commands/command_table.h"
#include "memory/commands/state.h"
#include "storage/sqlite.h"
#include "support/keyring_entries.h"
#include "support/signed_in_commands.h"
#include "support/undeletable_file.h"
#include "user_profiles/account_binding.h"
#include "user_profiles/commands/profile_commands.h"
#include "user_profiles/commands/profile_removal.h"
#include "user_profiles/local_users.h"
#include "user_profiles/registry.h"
#include "workspace/database.h"

namespace talix::user_profiles::commands {
namespace remove_finish_test {

namespace fs = std::filesystem;
using Locator = test::KeyringLocator;

constexpr const char* REMOVED = "user-0123456789abcdef";
const Locator MEMORY_KEY{"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.8"};
const Locator TOKEN_KEY{"TALIX_OS_PROVIDER_TOKEN_CIPHER", "account:8:provider-oauth"};
// The removed user's own session entry (one no sign-out can use).
const Locator OWN_SESSION{"TALIX_OS_ACCOUNT_SESSION", "account:corvantis:session:user-0123456789abcdef"};

enum class Comeback { none, on_the_running_user, on_a_new_user };

struct Case {
    const char* name;
    Comeback comeback;
    bool keys_stay;
};

class RemoveUserFinishTest : public test::SignedInCommandSuite, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        require_keyring();
        ASSERT_TRUE(keyring::initialize());
        auto dir = test::TempDir::create("talix-remove-finish");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_install = m_dir->path() / "TALIX_OS";
        m_root = profile_dir(m_install, "default");
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        ProfileRegistry registry = test_users::default_and({REMOVED});
        registry.profiles[0].label = "ada@example.com";
        registry.profiles[0].account_ref = "account.7";
        registry.profiles[0].account_id = 7;
        registry.profiles[1].label = "bob@example.com";
        registry.profiles[1].account_ref = "account.8";
        registry.profiles[1].account_id = 8;
        ASSERT_TRUE(write_registry(m_install, registry));
        auto initialized = workspace::initialize_workspace_at(m_root);
        ASSERT_TRUE(initialized) << initialized.error();
        sign_in(7);

        // Account 8's workspace: it signed in there and sealed facts under
        // its memory key.
        const fs::path removed = profile_dir(m_install, REMOVED);
        ASSERT_TRUE(workspace::initialize_workspace_at(removed));
        {
            auto db = workspace::open_database(removed);
            ASSERT_TRUE(db) << db.error();
            ASSERT_TRUE(db->exec("INSERT OR REPLACE INTO account_state (id, status, account_id, message, signed_in, "
                                 "updated_at) VALUES ('default', 'active', 8, 'm', 1, '2026-01-01T00:00:00Z')"));
        }
        fs::create_directories(removed / "system" / "memory" / "accounts" / "account.8");
        ASSERT_TRUE(memory::cipher::load_or_create("account.8"));
        for (const Locator& locator : {TOKEN_KEY, OWN_SESSION})
            ASSERT_NO_FATAL_FAILURE(test::put_keyring_entry(locator));
        auto locked = test::UndeletableFile::make(removed / "files" / "locked.txt");
        if (!locked) GTEST_SKIP() << "this file system cannot keep a file from being deleted: " << locked.error();
        m_locked.emplace(std::move(*locked));
        m_locked->may_move_to(removal_holding_folder(m_install, REMOVED) / "files" / "locked.txt");

        auto state = memory::commands::MemoryCommandState::production(memory::commands::MemoryStateConfig{
            .memory_root = m_root / "system" / "memory",
            .database_path = m_root / "system" / "talix.db",
            .device_id = "device.desk",
            .runtime_id = "runtime.desk",
            .session_validator = accounts::validate_memory_account_session_during_transition,
            .transition_lock = &accounts::authority::transition_lock(),
            .field_cipher_source = {},
        });
        ASSERT_TRUE(state) << state.error();
        m_memory = *state;
        ASSERT_TRUE(m_memory->activate_account(7));
        m_states->manage(m_memory);
        m_states->manage(std::make_shared<ProfileCommands>(ProfileCommandBindings{
            .commands_enabled = [] { return true; },
            .install_root = [this]() -> Result<fs::path> { return m_install; },
            .running_profile_id = [] { return std::optional<std::string>("default"); },
            .running_workspace_root = [this]() -> Result<fs::path> { return m_root; },
        }));
        start_dispatcher({memory::commands::command_table(), command_table()});
    }

    void TearDown() override {
        SignedInCommandSuite::TearDown();
        m_locked.reset();
    }

    // The memory of `account` opened as a start opens it, reading its key
    // from the keyring again.
    void reopen_memory(std::int64_t account) {
        ASSERT_TRUE(m_memory->clear_account());
        auto activated = m_memory->activate_account(account);
        ASSERT_TRUE(activated) << activated.error();
    }

    json::Value rows() {
        auto listed = call("list_user_profiles");
        EXPECT_TRUE(listed.ok) << listed.error();
        return listed.value;
    }

    fs::path m_install;
    std::optional<test::UndeletableFile> m_locked;
    std::shared_ptr<memory::commands::MemoryCommandState> m_memory;
};

// Regression: the removal's record listed account 8's keys when it began,
// and the start that finished it deleted them although account 8 had
// signed in again meanwhile; its sensitive facts then read "memory sealed
// fields do not match the active cipher key", for good. Meanwhile Users on
// this PC offered Switch and Remove on the half-removed user.
TEST_P(RemoveUserFinishTest, TheFinishingStartKeepsTheKeysAUserThatStaysNeedsByThen) {
    const Case& c = GetParam();
    auto removed = call("remove_user_profile", json::Value{{"input", {{"profileId", REMOVED}, {"confirm", "REMOVE"}}}});
    ASSERT_FALSE(removed.ok) << removed.value.dump();
    EXPECT_EQ(removed.error(),
              "Unable to remove the user workspace: Operation not permitted (os error 1) TALIX OS finishes the "
              "removal when it next starts.");
    EXPECT_TRUE(test::in_keyring(MEMORY_KEY)) << "nothing of the keyring goes before the folder";
    ASSERT_TRUE(fs::exists(removal_holding_folder(m_install, REMOVED) / "files" / "locked.txt"));

    // A start while the file still cannot go leaves everything as it is.
    // Regression: its note said the removal "was cut short" and showed the
    // system's error number as the reason; the number is now only in the
    // cause the window folds under Details.
    EXPECT_EQ(finish_interrupted_profile_removals(m_install, std::string("default"), m_root),
              std::vector<std::string>{
                  "The removal of the user \"bob@example.com\" could not be finished: some of its files could not be "
                  "deleted, because permission was refused. TALIX OS tries again at the next start; if this note "
                  "comes back, delete the folder named under Details yourself. user_removal.files_not_deleted: Unable "
                  "to remove the user workspace: Operation not permitted (os error 1) (" +
                  removal_holding_folder(m_install, REMOVED).string() + ")"});
    EXPECT_TRUE(removal_pending(m_install, REMOVED));
    EXPECT_TRUE(test::in_keyring(MEMORY_KEY));

    // The user is shown as being removed, and no switch opens what is left.
    const json::Value listed = rows();
    ASSERT_EQ(listed.size(), 2U) << listed.dump();
    EXPECT_EQ(listed[0]["id"], "default");
    EXPECT_FALSE(listed[0].contains("removal")) << listed.dump();
    EXPECT_EQ(listed[1]["id"], REMOVED);
    EXPECT_EQ(listed[1]["label"], "bob@example.com");
    EXPECT_EQ(listed[1]["isActive"], false);
    EXPECT_EQ(listed[1]["removal"], (json::Value{{"filesLeft", true}, {"waitingForKeyring", false}})) << listed.dump();
    auto switched = call("switch_user_profile", json::Value{{"profileId", REMOVED}});
    ASSERT_FALSE(switched.ok);
    EXPECT_EQ(switched.error(), REMOVAL_UNFINISHED);

    std::optional<std::string> running = "default";
    fs::path running_root = m_root;
    std::optional<memory::cipher::MemorySealedFields> sealed_elsewhere;
    const auto context = memory::cipher::MemoryCipherContext::for_sealed_fields("memory.1", "event.1", 1);
    if (c.comeback == Comeback::on_the_running_user) {
        sign_in(8);
        ASSERT_NO_FATAL_FAILURE(reopen_memory(8));
        json::Value mutation = {{"memoryId", "profile_fact:salary"},
                                {"kind", "fact"},
                                {"title", "Salary"},
                                {"markdown", "120k"},
                                {"data", {{"type", "profile_fact"}, {"key", "salary"}, {"value", "120k"}}},
                                {"fieldClassification", "sensitive"},
                                {"confidence", 0.9},
                                {"assertionState", "active"},
                                {"expectedRevision", 0}};
        auto written = call("write_memory_record", json::Value{{"mutation", mutation}});
        ASSERT_TRUE(written.ok) << written.error();
        auto read = call("read_sensitive_memory_fields", json::Value{{"memoryId", "profile_fact:salary"}});
        ASSERT_TRUE(read.ok) << read.error();
        EXPECT_EQ(read.value["markdown"], "120k");
    } else if (c.comeback == Comeback::on_a_new_user) {
        auto added = call("add_user_profile");
        ASSERT_TRUE(added.ok) << added.error();
        const std::string id = added.value["profileId"].get<std::string>();
        // The new user's start and its sign-in's claim.
        running = id;
        running_root = profile_dir(m_install, id);
        ASSERT_TRUE(workspace::initialize_workspace_at(running_root));
        auto claimed = claim_active_profile_at(m_install, id, 8, "bob@example.com");
        ASSERT_TRUE(claimed) << claimed.error();
        auto cipher = memory::cipher::load_existing("account.8");
        ASSERT_TRUE(cipher) << cipher.error();
        auto sealed = (*cipher)->seal({context, SecretString(std::string_view("fact of account 8"))});
        ASSERT_TRUE(sealed) << sealed.error();
        sealed_elsewhere = *sealed;
    }

    // The next start, once the file may go.
    ASSERT_TRUE(m_locked->release());
    const std::vector<std::string> lines = finish_interrupted_profile_removals(m_install, running, running_root);
    EXPECT_EQ(lines, std::vector<std::string>{"The removal of the user \"bob@example.com\" was left unfinished "
                                              "before this start; it is finished now."});
    EXPECT_FALSE(fs::exists(profile_dir(m_install, REMOVED)));
    EXPECT_FALSE(fs::exists(removal_holding_folder(m_install, REMOVED)));
    EXPECT_FALSE(removal_pending(m_install, REMOVED));
    for (const json::Value& row : rows()) {
        EXPECT_NE(row["id"], REMOVED);
        EXPECT_FALSE(row.contains("removal"));
    }
    EXPECT_FALSE(test::in_keyring(OWN_SESSION)) << "the removed user's own entries go";
    EXPECT_EQ(test::in_keyring(MEMORY_KEY), c.keys_stay);
    EXPECT_EQ(test::in_keyring(TOKEN_KEY), c.keys_stay);

    if (c.comeback == Comeback::on_the_running_user) {
        ASSERT_NO_FATAL_FAILURE(reopen_memory(8));
        auto read = call("read_sensitive_memory_fields", json::Value{{"memoryId", "profile_fact:salary"}});
        ASSERT_TRUE(read.ok) << read.error();
        EXPECT_EQ(read.value["markdown"], "120k");
        EXPECT_EQ(read.value["data"]["value"], "120k");
    } else if (c.comeback == Comeback::on_a_new_user) {
        auto cipher = memory::cipher::load_existing("account.8");
        ASSERT_TRUE(cipher) << cipher.error();
        auto opened = (*cipher)->open(context, *sealed_elsewhere);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->reveal(), "fact of account 8");
    }
    // Each case leaves the suite's keyring as it found it.
    for (const Locator& locator : {MEMORY_KEY, TOKEN_KEY, OWN_SESSION}) {
        auto entry = keyring::linux::Entry::create(locator.first, locator.second);
        if (entry) (void)entry->delete_credential();
    }
}

INSTANTIATE_TEST_SUITE_P(
    WhoComesBack, RemoveUserFinishTest,
    ::testing::Values(Case{"nobody needs account 8's keys by then", Comeback::none, false},
                      Case{"account 8 signs in again on the running user and writes a sensitive fact",
                           Comeback::on_the_running_user, true},
                      Case{"account 8 claims a new user of its own", Comeback::on_a_new_user, true}),
    [](const ::testing::TestParamInfo<Case>& info) {
        switch (info.param.comeback) {
            case Comeback::none: return std::string("NobodyComesBack");
            case Comeback::on_the_running_user: return std::string("TheAccountSignsInOnTheRunningUser");
            case Comeback::on_a_new_user: return std::string("TheAccountClaimsANewUser");
        }
        return std::string("Unknown");
    });

}  // namespace remove_finish_test
}  // namespace talix::user_profiles::commands
