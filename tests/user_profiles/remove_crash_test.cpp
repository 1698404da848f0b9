// Remove user stopped hard at each of its steps by a child process, then the
// next start's step run here: the user is taken off the list with all of its
// files and its own keyring entries, the keys another user still needs stay,
// and a half-removed user is never listed or opened as if whole. Claude Code
// and Codex are in use on this computer: both users' accounts attached the
// home's transcript folders as their own session sources and each sealed a
// session; the user who stays keeps its sources and its seal, and the
// removed user's seal no longer hides anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/failpoint.h"
#include "base/files.h"
#include "keyring/credential_store.h"
#include "memory/ledger/store.h"
#include "sessions/auto_attach.h"
#include "sessions/computer_seals.h"
#include "sessions/owner.h"
#include "sessions/schema.h"
#include "sessions/tick.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/keyring_entries.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/two_accounts.h"
#include "user_profiles/commands/profile_commands.h"
#include "user_profiles/commands/profile_removal.h"
#include "user_profiles/local_users.h"
#include "user_profiles/registry.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::user_profiles::commands {
namespace remove_crash_test {

namespace fs = std::filesystem;
using Locator = test::KeyringLocator;

constexpr const char* REMOVED = "user-0123456789abcdef";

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

// The account memory database of `account` in the workspace `root`.
fs::path ledger(const fs::path& root, std::string_view account) {
    return root / "system" / "memory" / "accounts" / std::string(account) / "talix.db";
}

// What one account's session index holds: its attached sources, the
// sessions it indexed and the ids it sealed.
struct SessionIndex {
    std::vector<std::string> attached;  // "<runtime> <root path>"
    std::int64_t sessions = 0;
    std::vector<std::string> seals;
};

SessionIndex read_index(storage::Connection& db) {
    SessionIndex out;
    auto sources = db.query_all(
        "SELECT runtime || ' ' || root_path FROM session_sources WHERE state = 'attached' ORDER BY runtime",
        [](const storage::Statement& r) { return r.column_text(0); });
    EXPECT_TRUE(sources) << sources.error();
    if (sources) out.attached = *sources;
    auto sessions = db.query_one("SELECT COUNT(*) FROM runtime_sessions",
                                 [](const storage::Statement& r) { return r.column_int64(0); });
    EXPECT_TRUE(sessions && *sessions) << (sessions ? "no row" : sessions.error());
    if (sessions && *sessions) out.sessions = **sessions;
    auto seals = db.query_all("SELECT id FROM session_seals ORDER BY id",
                              [](const storage::Statement& r) { return r.column_text(0); });
    EXPECT_TRUE(seals) << seals.error();
    if (seals) out.seals = *seals;
    return out;
}

// The session ids sealed by the other accounts of this computer, as an
// account's agents leave them out.
std::vector<std::string> sealed_elsewhere(storage::Connection& db) {
    auto loaded = sessions::load_computer_seals(db);
    EXPECT_TRUE(loaded) << loaded.error();
    auto ids = db.query_all("SELECT id FROM temp.computer_session_seals ORDER BY id",
                            [](const storage::Statement& r) { return r.column_text(0); });
    EXPECT_TRUE(ids) << ids.error();
    return ids ? *ids : std::vector<std::string>{"<unreadable>"};
}

class RemoveUserCrashTest : public test::KeyringSuite {
protected:
    void SetUp() override {
        require_keyring();
        ASSERT_TRUE(keyring::initialize());
        auto dir = test::TempDir::create("talix-remove-crash");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_env.set("XDG_DATA_HOME", (m_dir->path() / "data").string());
        m_env.unset("TALIX_OS_WORKSPACE_ROOT");
        m_home = m_dir->path() / "home";
        m_env.set("HOME", m_home.string());
        m_install = m_dir->path() / "data" / "com.corvantis.zirivuv" / "TALIX_OS";
        ProfileRegistry registry = test_users::default_and({REMOVED});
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
        for (const Locator& locator : REMOVED_ENTRIES) test::put_keyring_entry(locator);
        for (const Locator& locator : KEPT_ENTRIES) test::put_keyring_entry(locator);
        ASSERT_NO_FATAL_FAILURE(index_coding_sessions());
    }

    // Claude Code and Codex in use: one transcript of each in the home, and
    // each user's account attached both folders and indexed both sessions
    // as the scheduler's slice does (migration, the automatic attach, one
    // pass); the running user's account sealed the Claude Code session, the
    // removed user's the Codex one.
    void index_coding_sessions() {
        test::plant_claude_transcript(m_home);
        test::plant_codex_transcript(m_home);
        const std::pair<fs::path, const char*> accounts[] = {{running_root(), "account.17"},
                                                             {profile_dir(m_install, REMOVED), "account.18"}};
        for (const auto& [root, account] : accounts) {
            SCOPED_TRACE(account);
            auto store = memory::ledger::MemoryStore::open(ledger(root, account).string());
            ASSERT_TRUE(store) << store.error();
            auto& index = store->connection();
            ASSERT_TRUE(sessions::migrate(index));
            ASSERT_TRUE(sessions::auto_attach(index, m_home));
            auto ticked = sessions::tick(index, 1 << 20, 5000);
            ASSERT_TRUE(ticked) << ticked.error();
            const std::string runtime = std::string(account) == "account.17" ? "claude" : "codex";
            auto id = index.query_one("SELECT id FROM runtime_sessions WHERE runtime = ?1",
                                      [](const storage::Statement& r) { return r.column_text(0); }, runtime);
            ASSERT_TRUE(id && *id) << (id ? "the " + runtime + " session is not indexed" : id.error());
            ASSERT_TRUE(sessions::seal(index, **id, true));
            (std::string(account) == "account.17" ? m_kept_seal : m_removed_seal) = **id;
            const SessionIndex read = read_index(index);
            ASSERT_EQ(read.attached.size(), 2U) << "the Claude Code and Codex folders are attached";
            ASSERT_EQ(read.sessions, 2);
        }
        auto kept = running_index();
        ASSERT_TRUE(kept) << kept.error();
        ASSERT_EQ(sealed_elsewhere(*kept), std::vector<std::string>{m_removed_seal})
            << "the removed user's seal hides its session while the user is here";
    }

    Result<storage::Connection> running_index() {
        return storage::Connection::open(ledger(running_root(), "account.17").string());
    }

    // The user who stays keeps both sources, both sessions and its own seal,
    // and nothing sealed by the removed user's account hides a session now.
    void expect_running_index_intact() {
        auto kept = running_index();
        ASSERT_TRUE(kept) << kept.error();
        const SessionIndex read = read_index(*kept);
        EXPECT_EQ(read.attached, (std::vector<std::string>{"claude " + (m_home / ".claude" / "projects").string(),
                                                           "codex " + (m_home / ".codex" / "sessions").string()}));
        EXPECT_EQ(read.sessions, 2);
        EXPECT_EQ(read.seals, std::vector<std::string>{m_kept_seal});
        EXPECT_EQ(sealed_elsewhere(*kept), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_regular_file(m_home / ".claude" / "projects" / "-work-billing" /
                                        "6d1f0c2a-3b4e-4f5a-8c9d-0e1f2a3b4c5d.jsonl"))
            << "the transcripts are the coding agent's, not the user's";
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
    test::ScopedEnv m_env;
    fs::path m_home;
    fs::path m_install;
    std::string m_kept_seal;
    std::string m_removed_seal;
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
        auto switched = switch_profile_at(m_install, REMOVED);
        ASSERT_FALSE(switched);
        EXPECT_EQ(switched.error(), REMOVAL_UNFINISHED);
        // Users on this PC shows it as being removed, listed or not, never
        // as a user to open.
        auto rows = list_profiles_at(m_install);
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_EQ(rows->size(), 2U) << rows->dump();
        EXPECT_FALSE((*rows)[0].contains("removal"));
        EXPECT_EQ((*rows)[1]["id"], REMOVED);
        EXPECT_EQ((*rows)[1]["label"], "bo@example.com");
        EXPECT_EQ((*rows)[1]["removal"]["filesLeft"],
                  fs::exists(removed) || fs::exists(removal_holding_folder(m_install, REMOVED)))
            << rows->dump();

        // The next start.
        const std::vector<std::string> lines = finish_interrupted_profile_removals(m_install, "default", running_root());
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0], "The removal of the user \"bo@example.com\" was left unfinished before this start; it is "
                            "finished now.");
        EXPECT_EQ(listed(), std::vector<std::string>{"default"});
        EXPECT_FALSE(fs::exists(removed));
        EXPECT_FALSE(fs::exists(removal_holding_folder(m_install, REMOVED)));
        EXPECT_FALSE(removal_pending(m_install, REMOVED));
        for (const Locator& locator : REMOVED_ENTRIES) {
            SCOPED_TRACE(locator.second);
            EXPECT_FALSE(test::in_keyring(locator));
        }
        for (const Locator& locator : KEPT_ENTRIES) {
            SCOPED_TRACE(locator.second);
            EXPECT_TRUE(test::in_keyring(locator));
        }
        EXPECT_TRUE(fs::exists(running_root() / "system" / "talix.db"));
        ASSERT_NO_FATAL_FAILURE(expect_running_index_intact());
        // A second start has nothing left to do.
        EXPECT_TRUE(finish_interrupted_profile_removals(m_install, "default", running_root()).empty());
        auto again = switch_profile_at(m_install, REMOVED);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), PROFILE_NOT_HERE);
    }
}

// Regression: two unfinished removals of users with the same name gave two
// identical start-up lines. The second says it is the second of that name.
TEST_F(RemoveUserCrashTest, TwoUnfinishedRemovalsOfOneNameReadApart) {
    for (const char* id : {"user-00000000000000a1", "user-00000000000000a2"}) {
        PendingRemoval removal{.profile_id = id, .label = std::string("Bo"), .entries = {}};
        ASSERT_TRUE(write_removal_record(m_install, removal));
    }
    const auto lines = finish_interrupted_profile_removals(m_install, "default", running_root());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "The removal of the user \"Bo\" was left unfinished before this start; it is finished now.",
                         "The removal of the user \"Bo\" (the second of that name) was left unfinished before this "
                         "start; it is finished now."}));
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
    EXPECT_FALSE(fs::exists(ledger(profile_dir(m_install, REMOVED), "account.18")));
    ASSERT_NO_FATAL_FAILURE(expect_running_index_intact());

    // A record for the running profile (written by a removal that another
    // process of an older start began) is not acted on.
    PendingRemoval own{.profile_id = "default", .label = std::string("ada@example.com"), .entries = {}};
    ASSERT_TRUE(write_removal_record(m_install, own));
    const auto lines = finish_interrupted_profile_removals(m_install, "default", running_root());
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("cannot be finished while this user's workspace is open"), std::string::npos) << lines[0];
    EXPECT_EQ(listed(), std::vector<std::string>{"default"});
    EXPECT_TRUE(fs::exists(running_root() / "system" / "talix.db"));
    for (const Locator& locator : KEPT_ENTRIES) EXPECT_TRUE(test::in_keyring(locator));
}

}  // namespace remove_crash_test
}  // namespace talix::user_profiles::commands
