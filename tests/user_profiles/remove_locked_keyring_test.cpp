// Remove user while the login keyring is locked, through the real dispatcher
// on a private gnome-keyring: the unlock prompt the removal opens (a
// stand-in prompter that never answers) is dismissed, or left open. The
// removal waits for the keyring with its record kept and says so; a Switch
// user meanwhile answers at once; once the keyring is unlocked, the
// scheduler's tick or the next start signs the removed user's session out at
// the account-service stand-in and deletes its keyring entries, without
// prompting while it is locked.
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "accounts/account_session_secret.h"
#include "accounts/service/corvantis_client.h"
#include "base/waiting_steps.h"
#include "dispatcher/test_support.h"
#include "keyring/credential_store.h"
#include "session_cleanup/cleanup_ref.h"
#include "support/account_service_standin.h"
#include "support/issued_session.h"
#include "support/keyring_entries.h"
#include "support/signed_in_commands.h"
#include "support/silent_prompter.h"
#include "user_profiles/commands/profile_commands.h"
#include "user_profiles/commands/profile_removal.h"
#include "user_profiles/local_users.h"
#include "user_profiles/registry.h"
#include "workspace/database.h"

namespace talix::user_profiles::commands {
namespace remove_locked_keyring_test {

namespace fs = std::filesystem;
using Locator = test::KeyringLocator;

constexpr const char* REMOVED = "user-0123456789abcdef";
const Locator SESSION{"TALIX_OS_ACCOUNT_SESSION", "account:corvantis:session:user-0123456789abcdef"};
const Locator MEMORY_KEY{"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.8"};

class RemoveUserLockedKeyringTest : public test::SignedInCommandSuite {
protected:
    void SetUp() override {
        require_keyring();
        ASSERT_TRUE(keyring::initialize());
        auto service = test::AccountServiceStandin::start();
        ASSERT_TRUE(service) << service.error();
        m_service = std::move(*service);
        m_env.set(std::string(accounts::service::ACCOUNT_SERVICE_URL_VARIABLE), m_service->base_url());
        m_env.set(std::string(accounts::service::ACCOUNT_SERVICE_CA_VARIABLE), m_service->ca_file().string());
        auto dir = test::TempDir::create("talix-remove-locked");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_install = m_dir->path() / "TALIX_OS";
        m_root = profile_dir(m_install, "default");
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        ProfileRegistry registry = test_users::default_and({REMOVED});
        registry.profiles[1].label = "bob@example.com";
        ASSERT_TRUE(write_registry(m_install, registry));
        ASSERT_TRUE(workspace::initialize_workspace_at(m_root));
        // The removed user's workspace names account 8, whose memory key goes
        // with it.
        const fs::path removed = profile_dir(m_install, REMOVED);
        fs::create_directories(removed / "system");
        {
            auto db = storage::Connection::open((removed / "system" / "talix.db").string());
            ASSERT_TRUE(db) << db.error();
            ASSERT_TRUE(db->exec("CREATE TABLE account_state (account_id INTEGER); INSERT INTO account_state VALUES (8);"));
        }
        m_issued = m_service->issue_session(8);
        auto record = accounts::session::account_session_to_json(test::issued_session_record(m_issued));
        ASSERT_TRUE(record) << record.error();
        test::put_keyring_entry(SESSION, std::string(record->reveal()));
        test::put_keyring_entry(MEMORY_KEY, "key of account 8");

        m_states->manage(std::make_shared<ProfileCommands>(ProfileCommandBindings{
            .commands_enabled = [] { return true; },
            .install_root = [this]() -> Result<fs::path> { return m_install; },
            .running_profile_id = [] { return std::optional<std::string>("default"); },
            .running_workspace_root = [this]() -> Result<fs::path> { return m_root; },
        }));
        start_dispatcher({command_table()});
    }

    void TearDown() override {
        // The keyring is shared by the suite's cases: unlocked again.
        (void)s_keyring->unlock_login_collection();
        // The cleanup worker is a detached thread: its pass ends before the
        // service and the folders it uses go.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((session_cleanup::ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.load() ||
                session_cleanup::ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.load()) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SignedInCommandSuite::TearDown();
    }

    test::AccountServiceStandin::SessionState session_state() {
        auto found = m_service->session_by_access_token(m_issued.access_token);
        return found ? found->state : test::AccountServiceStandin::SessionState::live;
    }

    std::unique_ptr<test::AccountServiceStandin> m_service;
    test::AccountServiceStandin::Session m_issued;
    fs::path m_install;
};

template <class F>
bool eventually(F&& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// How the person meets the unlock prompt the removal opens, and what
// finishes the removal once the keyring is unlocked.
struct LockedCase {
    const char* name;
    // Left open: the removal answers when the store's wait for it ends.
    bool prompt_left_open;
    // The next starts (one while the keyring is still locked, one after),
    // in place of the running program's scheduler tick.
    bool finished_by_starts;
};

class RemoveUserLockedKeyringCases : public RemoveUserLockedKeyringTest,
                                     public testing::WithParamInterface<LockedCase> {};

// Regression: with the keyring locked and its prompt dismissed or left
// open, the user went but its session entry and memory key stayed in the
// keyring with nothing left to finish them (the receipt said "kept for a
// later sign-out"), the session stayed live at the account service after
// the keyring was unlocked and two starts, the removal took four prompt
// waits, and a Switch user waited behind it all. Now the removal waits for
// the keyring with its record kept, nothing asks the person again while
// the keyring stays locked, and once it is unlocked the tick (or the next
// start) signs the session out and deletes the entries.
TEST_P(RemoveUserLockedKeyringCases, TheRemovalWaitsForTheKeyringAndFinishesTheSignOutOnceItOpens) {
    const LockedCase& c = GetParam();
    ASSERT_TRUE(s_keyring->lock_login_collection());
    std::optional<test::SilentPrompter> prompter(std::in_place, s_keyring->bus_address());

    auto removal = dispatcher::testing::make_call(
        "remove_user_profile", json::Value{{"input", {{"profileId", REMOVED}, {"confirm", "REMOVE"}}}}, m_app,
        [this] { m_main.wake(); });
    m_dispatcher->handle(std::move(removal.invocation));
    ASSERT_TRUE(eventually([&] { return prompter->prompts_begun() >= 1; })) << "the removal opened no unlock prompt";

    // The prompt is open: a switch, which needs no secret, answers now.
    const auto switched = call("switch_user_profile", {{"profileId", "default"}});
    EXPECT_TRUE(switched.ok) << switched.error();
    EXPECT_EQ(removal.log->count(), 0u) << "the removal finished before the switch was answered";

    // Dismissed, the removal answers at once; left open, when the store's
    // wait for the prompt ends. Either way it answers that it waits.
    if (!c.prompt_left_open) prompter.reset();
    const auto answers = dispatcher::testing::wait_for_answers(m_main, *removal.log);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].status, dispatcher::ReplyStatus::resolved) << answers[0].value.dump();
    const json::Ordered& receipt = answers[0].value;
    EXPECT_EQ(receipt["sessionSignOut"], "waiting_for_keyring") << receipt.dump();
    EXPECT_TRUE(receipt["directoryRemoved"].get<bool>());
    EXPECT_EQ(receipt["credentialEntriesDeleted"], 0) << receipt.dump();
    EXPECT_TRUE(receipt["credentialEntriesFailed"].empty()) << receipt.dump();
    EXPECT_EQ(receipt.dump().find("later sign-out"), std::string::npos) << receipt.dump();
    EXPECT_FALSE(fs::exists(profile_dir(m_install, REMOVED)));
    EXPECT_TRUE(removal_pending(m_install, REMOVED));
    auto listed = call("list_user_profiles");
    ASSERT_TRUE(listed.ok) << listed.error();
    bool shown_waiting = false;
    for (const json::Value& row : listed.value)
        if (row["id"] == REMOVED) shown_waiting = row["removal"]["waitingForKeyring"].get<bool>();
    EXPECT_TRUE(shown_waiting) << listed.value.dump();
    // A switch to it says it is being removed.
    EXPECT_FALSE(call("switch_user_profile", {{"profileId", REMOVED}}).ok);

    // What finishes it, tried while the keyring is still locked, asks
    // nobody and changes nothing.
    if (!prompter) prompter.emplace(s_keyring->bus_address());
    // The windows hear when the tick has finished it (the list they show
    // said "Being removed" until read again), and only then.
    std::atomic<int> told{0};
    on_waiting_removals_finished([&] { told += 1; });
    struct Unhook {
        ~Unhook() { on_waiting_removals_finished(nullptr); }
    } unhook;
    const int prompts_before = prompter->prompts_begun();
    auto finish = [&] {
        if (!c.finished_by_starts) {
            waiting_steps::try_waiting_steps();
            return std::vector<std::string>{};
        }
        return finish_interrupted_profile_removals(m_install, std::string("default"), m_root);
    };
    const std::vector<std::string> locked_start = finish();
    if (c.finished_by_starts) {
        ASSERT_EQ(locked_start.size(), 1u) << testing::PrintToString(locked_start);
        EXPECT_TRUE(locked_start[0].ends_with(REMOVAL_WAITS_FOR_KEYRING_ENDING)) << locked_start[0];
    }
    EXPECT_EQ(prompter->prompts_begun(), prompts_before);
    EXPECT_TRUE(removal_pending(m_install, REMOVED));
    EXPECT_EQ(session_state(), test::AccountServiceStandin::SessionState::live);
    EXPECT_EQ(told.load(), 0);

    // Unlocked: the next tick, or the next start, finishes the removal.
    ASSERT_TRUE(s_keyring->unlock_login_collection());
    EXPECT_TRUE(test::in_keyring(SESSION));
    EXPECT_TRUE(test::in_keyring(MEMORY_KEY));
    const std::vector<std::string> unlocked_start = finish();
    if (c.finished_by_starts) {
        ASSERT_EQ(unlocked_start.size(), 1u) << testing::PrintToString(unlocked_start);
        EXPECT_TRUE(unlocked_start[0].ends_with(REMOVAL_FINISHED_ENDING)) << unlocked_start[0];
    }
    EXPECT_FALSE(removal_pending(m_install, REMOVED));
    // A start tells nobody: its windows read the list once they open.
    EXPECT_EQ(told.load(), c.finished_by_starts ? 0 : 1);
    EXPECT_FALSE(test::in_keyring(SESSION));
    EXPECT_FALSE(test::in_keyring(MEMORY_KEY));
    EXPECT_TRUE(eventually([&] { return session_state() == test::AccountServiceStandin::SessionState::revoked; }))
        << "the removed user's session is still live at the account service";
    listed = call("list_user_profiles");
    ASSERT_TRUE(listed.ok) << listed.error();
    EXPECT_EQ(listed.value.dump().find(REMOVED), std::string::npos) << listed.value.dump();
    EXPECT_EQ(prompter->prompts_begun(), prompts_before);
}

INSTANTIATE_TEST_SUITE_P(Prompts, RemoveUserLockedKeyringCases,
                         testing::Values(LockedCase{"DismissedThenTheTick", false, false},
                                         LockedCase{"LeftOpenThenTwoStarts", true, true}),
                         [](const testing::TestParamInfo<LockedCase>& info) { return std::string(info.param.name); });

}  // namespace remove_locked_keyring_test
}  // namespace talix::user_profiles::commands
