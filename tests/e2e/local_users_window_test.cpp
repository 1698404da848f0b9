// The users on this PC and the two workspace resets, end to end in the real
// window. A user is added, the program starts again into the new user's
// workspace, switches back and removes it, each through the Accounts area.
// For a signed-in account the Settings area refuses "reset" with the core's
// sentence and shows the receipt for "RESET", and a second run its own
// receipt beside the first copy; Wipe everything, then a new
// start, shows the start-up note and an empty workspace. A restart here is
// the program closed and started again, which is what restart_app does in
// the program's own process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/build_tree.h"

namespace talix::e2e {
namespace local_users_window_test {

namespace fs = std::filesystem;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);
constexpr const char* WIPE_COMPLETED =
    "Wipe everything completed: the previous workspace was removed and TALIX OS restarted clean.";

class LocalUsersWindowTest : public WindowTest {
protected:
    void SetUp() override {
        HarnessOptions options;
        options.keyring = true;
        auto started = start_harness(std::move(options));
        ASSERT_TRUE(started) << started.error();
        auto opened = open_window();
        ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
    }
    ::testing::AssertionResult ok(const Result<void>& step) {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error());
    }
    Result<void> restart() {
        TRY(m_harness->close_session(BINARY, WAIT));
        return open_window();
    }
    Result<void> open_users() {
        TRY(click("#nav-accounts"));
        return wait_until("the users", [&]() -> Result<bool> { return !TRY(texts("#local-users-list li")).empty(); });
    }
    fs::path users_folder() const {
        return m_harness->root() / "data" / "com.corvantis.zirivuv" / "TALIX_OS" / "users";
    }
    std::vector<std::string> listed() {
        auto ids = attributes("#local-users-list li", "data-profile-id");
        return ids ? *ids : std::vector<std::string>{"<unreadable>"};
    }
};

TEST_F(LocalUsersWindowTest, AddRestartIntoTheNewUserSwitchBackAndRemoveIt) {
    ASSERT_TRUE(ok(open_users()));
    EXPECT_EQ(listed(), std::vector<std::string>{"default"});
    ASSERT_TRUE(ok(click("#local-users-add")));
    ASSERT_TRUE(ok(wait_until("the restart prompt", [&]() -> Result<bool> {
        return TRY(texts("#local-users-restart")).size() == 1;
    })));
    const std::vector<std::string> both = listed();
    ASSERT_EQ(both.size(), 2u);
    const std::string added = both[1];
    EXPECT_TRUE(added.starts_with("user-")) << added;

    // The next start opens the new user's own workspace.
    ASSERT_TRUE(ok(restart())) << m_harness->log_tail();
    EXPECT_TRUE(fs::is_regular_file(users_folder() / added / "system" / "talix.db"));
    ASSERT_TRUE(ok(open_users()));
    ASSERT_TRUE(ok(wait_until("the new user opening", [&]() -> Result<bool> {
        return TRY(texts("li[data-profile-id=\"" + added + "\"] .local-user-next")).size() == 1;
    })));

    // Back to the first user, then the added one goes.
    ASSERT_TRUE(ok(click("li[data-profile-id=\"default\"] button")));
    ASSERT_TRUE(ok(wait_until("the restart prompt", [&]() -> Result<bool> {
        return TRY(texts("#local-users-restart")).size() == 1;
    })));
    ASSERT_TRUE(ok(restart())) << m_harness->log_tail();
    ASSERT_TRUE(ok(open_users()));
    // A click the page cannot take yet changes nothing, so it is tried
    // until the removal form opens.
    const std::string remove_button = "li[data-profile-id=\"" + added + "\"] button:nth-of-type(2)";
    ASSERT_TRUE(ok(wait_until("the removal form", [&]() -> Result<bool> {
        if (TRY(texts("#local-user-remove-word")).size() == 1) return true;
        (void)click(remove_button);
        return false;
    })));
    ASSERT_TRUE(ok(type("#local-user-remove-word", "REMOVE")));
    ASSERT_TRUE(ok(click(".local-user-remove button")));
    ASSERT_TRUE(ok(wait_until("the user removed", [&]() -> Result<bool> {
        return TRY(attributes("#local-users-list li", "data-profile-id")) == std::vector<std::string>{"default"};
    })));
    EXPECT_FALSE(fs::exists(users_folder() / added));
    // The window shows the receipt the command answered, and the removal
    // left nothing for the next start to finish.
    ASSERT_TRUE(ok(wait_until("the removal's receipt", [&]() -> Result<bool> {
        return TRY(texts("#local-users-removed")).size() == 1;
    })));
    auto receipt = texts("#local-users-removed");
    ASSERT_TRUE(receipt && receipt->size() == 1);
    EXPECT_NE(receipt->front().find("User 2 was removed from this PC, with its files and"), std::string::npos)
        << receipt->front();
    EXPECT_NE(receipt->front().find("It had no account session to sign out."), std::string::npos) << receipt->front();
    EXPECT_FALSE(fs::exists(users_folder() / (".removing-" + added + ".json")));
    EXPECT_FALSE(fs::exists(users_folder() / (".removing-" + added)));
}

using WorkspaceResetWindowTest = SignedInWindowTest;

TEST_F(WorkspaceResetWindowTest, StartFreshShowsItsReceiptAndWipeLeavesAnEmptyWorkspaceAfterTheRestart) {
    auto ok = [this](const Result<void>& step) -> ::testing::AssertionResult {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error());
    };
    ASSERT_TRUE(ok(click("#nav-settings")));
    // The reset panel is the last of the area's panels: wait until those
    // above it have filled in, so that its buttons stay where they are.
    ASSERT_TRUE(ok(settle({"#start-fresh-run", "#wipe-run"})));
    ASSERT_TRUE(ok(type("#start-fresh-word", "reset")));
    ASSERT_TRUE(ok(click("#start-fresh-run")));
    ASSERT_TRUE(ok(wait_until("the refusal", [&]() -> Result<bool> {
        return TRY(texts("#workspace-reset-sentence")) == std::vector<std::string>{"Type RESET exactly to start fresh."};
    })));
    // Five Backspaces take "reset" away, as a user would.
    ASSERT_TRUE(ok(type("#start-fresh-word", "\uE003\uE003\uE003\uE003\uE003RESET")));
    ASSERT_TRUE(ok(click("#start-fresh-run")));
    ASSERT_TRUE(ok(wait_until("the receipt", [&]() -> Result<bool> {
        return TRY(texts("#start-fresh-sha256")).size() == 1;
    })));
    auto backup = one_text("#start-fresh-backup");
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_TRUE(fs::is_regular_file(*backup)) << *backup;
    EXPECT_EQ(fs::path(*backup).parent_path().parent_path(), *m_harness->workspace_root() / "backups");
    auto cleared = texts("#start-fresh-cleared li");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->size(), 1u);
    screenshot("start-fresh-receipt");

    // A second run keeps the first copy and shows a receipt of its own.
    ASSERT_TRUE(ok(click("#start-fresh-run")));
    std::string second;
    ASSERT_TRUE(ok(wait_until("the second receipt", [&]() -> Result<bool> {
        second = TRY(one_text("#start-fresh-backup"));
        return second != *backup;
    })));
    EXPECT_TRUE(fs::is_regular_file(*backup));
    EXPECT_TRUE(fs::is_regular_file(second));

    // A file of the workspace that the wipe must take with it.
    const fs::path planted = *m_harness->workspace_root() / "files" / "planted.txt";
    fs::create_directories(planted.parent_path());
    std::ofstream(planted) << "x";
    ASSERT_TRUE(ok(type("#wipe-word", "WIPE")));
    ASSERT_TRUE(ok(click("#wipe-run")));
    ASSERT_TRUE(ok(wait_until("the wipe receipt", [&]() -> Result<bool> {
        return TRY(texts("#wipe-restart")).size() == 1;
    })));
    EXPECT_TRUE(fs::exists(m_harness->workspace_root()->parent_path() / "talix-wipe-pending.json"));

    ASSERT_TRUE(ok(m_harness->close_session(BINARY, WAIT)));
    ASSERT_TRUE(ok(open_window())) << m_harness->log_tail();
    ASSERT_TRUE(ok(wait_until("the wipe note", [&]() -> Result<bool> {
        for (const std::string& line : TRY(texts(".startup-details li")))
            if (line == WIPE_COMPLETED) return true;
        return false;
    })));
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_FALSE(fs::exists(m_harness->workspace_root()->parent_path() / "talix-wipe-pending.json"));
    EXPECT_FALSE(fs::exists(*m_harness->workspace_root() / "backups"));
    // The copy waits beside the new workspace.
    EXPECT_TRUE(fs::is_directory(m_harness->workspace_root()->parent_path() / "TALIX_OS-wipe-backups"));
}

}  // namespace local_users_window_test
}  // namespace talix::e2e
