// The users on this PC and the two workspace resets, end to end in the real
// window. Two people share the computer and use Claude Code and Codex: the
// first signs in on the first user, a user is added, the program starts
// again into the new user's workspace and the second person signs in there;
// each account attaches the home's coding-agent folders as its own session
// sources and seals a session. Back on the first user, the added one is
// removed through the Accounts area: the first user keeps its sources,
// sessions and seal, also after a restart. For a signed-in account the
// Settings area refuses "reset" with the core's sentence and shows the
// receipt for "RESET", and a second run its own receipt beside the first
// copy; Wipe everything, then a new start, shows the start-up note and an
// empty workspace. A restart here is the program closed and started again,
// which is what restart_app does in the program's own process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/standin_window_test.h"
#include "e2e/window_test.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/two_accounts.h"
#include "support/undeletable_file.h"

#ifndef TALIX_CLI_PROGRAM
#define TALIX_CLI_PROGRAM ""
#endif

namespace talix::e2e {
namespace local_users_window_test {

namespace fs = std::filesystem;
using talix::test::Person;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);
constexpr const char* WIPE_COMPLETED =
    "Wipe everything completed: the previous workspace was removed and TALIX OS restarted clean.";

class LocalUsersWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_with_standins({.account_service = true,
                                                    .handle = std::string(talix::test::FIRST_PERSON.handle),
                                                    .password = std::string(talix::test::FIRST_PERSON.password),
                                                    .local_profiles = true}));
        talix::test::add_second_person(*m_accounts);
        // Claude Code and Codex in use on this computer: one transcript of
        // each in the OS user's home, which every account's program indexes.
        talix::test::plant_claude_transcript(home());
        talix::test::plant_codex_transcript(home());
    }
    ::testing::AssertionResult ok(const Result<void>& step) {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error()) << "\nlog: " << m_harness->log_tail();
    }
    Result<void> restart() {
        TRY(m_harness->close_session(BINARY, WAIT));
        return open_window();
    }
    Result<void> open_users() {
        TRY(click("#nav-accounts"));
        return wait_until("the users", [&]() -> Result<bool> { return !TRY(texts("#local-users-list li")).empty(); });
    }
    fs::path home() const { return m_harness->root() / "home"; }
    fs::path users_folder() const {
        return m_harness->root() / "data" / "com.corvantis.zirivuv" / "TALIX_OS" / "users";
    }
    std::vector<std::string> listed() {
        auto ids = attributes("#local-users-list li", "data-profile-id");
        return ids ? *ids : std::vector<std::string>{"<unreadable>"};
    }
    Result<void> restart_prompt() {
        return wait_until("the restart prompt", [&]() -> Result<bool> {
            return TRY(texts("#local-users-restart")).size() == 1;
        });
    }
    // Adds a user from the open Accounts area; the added user's id once the
    // window asks for the restart that opens it.
    Result<std::string> add_user() {
        TRY(settle({".account-signed-in-email", "#local-users-add"}));
        TRY(click("#local-users-add"));
        TRY(restart_prompt());
        const std::vector<std::string> both = listed();
        if (both.size() != 2) return fail("the users after adding one: " + nlohmann::json(both).dump());
        return both[1];
    }
    // Switches from the open Accounts area back to the first user and
    // restarts into it.
    Result<void> switch_back_to_the_first_user() {
        const std::string switch_button = "li[data-profile-id=\"default\"] button";
        TRY(settle({".account-signed-in-email", switch_button}));
        TRY(click(switch_button));
        TRY(restart_prompt());
        return restart();
    }
    Result<void> only_the_first_user_listed(std::string_view what) {
        return wait_until(what, [&]() -> Result<bool> {
            return TRY(attributes("#local-users-list li", "data-profile-id")) == std::vector<std::string>{"default"};
        });
    }
    // What the row of `profile`, being removed, says about it, once it shows.
    Result<std::vector<std::string>> removal_note(const std::string& profile) {
        const std::string note = "li[data-profile-id=\"" + profile + "\"][data-removal=\"true\"] .local-user-removal";
        TRY(wait_until("the user being removed", [&]() -> Result<bool> { return TRY(texts(note)).size() == 1; }));
        return texts(note);
    }

    // The signed-in account's attached session sources ("<runtime> <root>").
    Result<std::vector<std::string>> attached_sources() {
        std::vector<std::string> out;
        auto listed = TRY(invoke("list_session_sources", nlohmann::json::object()));
        if (!listed.is_array()) return fail("the session sources are not a list: " + listed.dump());
        for (const auto& source : listed)
            if (source.value("state", "") == "attached")
                out.push_back(source.value("runtime", "") + " " + source.value("rootPath", ""));
        return out;
    }
    // The signed-in account's indexed sessions by runtime, with whether it
    // sealed each.
    Result<std::map<std::string, std::pair<std::string, bool>>> sessions() {
        std::map<std::string, std::pair<std::string, bool>> out;
        auto listed = TRY(invoke("list_owner_runtime_sessions", nlohmann::json::object()));
        for (const auto& session : listed.at("sessions"))
            out[session.value("runtime", "")] = {session.value("id", ""), session.value("sealedByOwner", false)};
        return out;
    }
    // The runtimes of the sessions the signed-in account's agents may read,
    // as `talix sessions list` on a terminal answers.
    Result<std::vector<std::string>> agents_see() {
        const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + (m_harness->root() / "runtime").string(),
                                              "PATH=/usr/bin:/bin"};
        auto run = TRY(talix::test::run_command({talix::test::in_build_tree(TALIX_CLI_PROGRAM), "sessions", "list"},
                                                std::chrono::seconds(60), env));
        if (run.exit_code != 0) return fail("talix sessions list: " + run.output);
        const auto reply = nlohmann::json::parse(run.output, nullptr, false);
        if (!reply.is_object() || !reply.contains("results") || !reply["results"].contains("sessions"))
            return fail("talix sessions list answered " + run.output);
        std::vector<std::string> out;
        for (const auto& session : reply["results"]["sessions"]) out.push_back(session.value("runtime", ""));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> both_folders() const {
        return {"claude " + (home() / ".claude" / "projects").string(), "codex " + (home() / ".codex" / "sessions").string()};
    }

    // Signs `person` in on the open user, waits until the account attached
    // both coding-agent folders and indexed both sessions, and seals the
    // session of `runtime` as its owner does.
    Result<void> sign_in_and_seal(const Person& person, const std::string& runtime) {
        TRY(sign_in_through_the_form(person.handle, person.password));
        TRY(wait_until("both coding-agent folders attached and indexed", [&]() -> Result<bool> {
            auto sources = attached_sources();
            auto found = sessions();
            return sources && *sources == both_folders() && found && found->size() == 2;
        }));
        const std::string id = TRY(sessions()).at(runtime).first;
        TRY(invoke("seal_runtime_session", {{"id", id}, {"sealed", true}}));
        return {};
    }
};

TEST_F(LocalUsersWindowTest, AddRestartIntoTheNewUserSwitchBackAndRemoveItKeepingTheOthersSessions) {
    ASSERT_TRUE(ok(sign_in_and_seal(talix::test::FIRST_PERSON, "claude")));
    ASSERT_TRUE(ok(open_users()));
    EXPECT_EQ(listed(), std::vector<std::string>{"default"});
    auto adding = add_user();
    ASSERT_TRUE(adding) << failure(adding.error());
    const std::string added = *adding;
    EXPECT_TRUE(added.starts_with("user-")) << added;

    // The next start opens the new user's own workspace, where the second
    // person signs in.
    ASSERT_TRUE(ok(restart()));
    EXPECT_TRUE(fs::is_regular_file(users_folder() / added / "system" / "talix.db"));
    ASSERT_TRUE(ok(sign_in_and_seal(talix::test::SECOND_PERSON, "codex")));
    ASSERT_TRUE(ok(open_users()));
    ASSERT_TRUE(ok(wait_until("the new user opening", [&]() -> Result<bool> {
        return TRY(texts("li[data-profile-id=\"" + added + "\"] .local-user-next")).size() == 1;
    })));

    // Back to the first user, then the added one goes.
    ASSERT_TRUE(ok(switch_back_to_the_first_user()));
    // The first user's agents see neither session: one it sealed itself,
    // the other the second person's account sealed.
    auto hidden = agents_see();
    ASSERT_TRUE(hidden) << failure(hidden.error());
    EXPECT_EQ(*hidden, std::vector<std::string>{});
    ASSERT_TRUE(ok(open_users()));
    // The signed-in Accounts area fills in its panels around the list: wait
    // until they stand still, and try a click the page cannot take yet
    // until the removal form opens.
    ASSERT_TRUE(ok(settle({".account-signed-in-email", remove_button_of(added)})));
    ASSERT_TRUE(ok(remove_local_user(added)));
    ASSERT_TRUE(ok(only_the_first_user_listed("the user removed")));
    EXPECT_FALSE(fs::exists(users_folder() / added));
    // The window shows the receipt the command answered, and the removal
    // left nothing for the next start to finish.
    ASSERT_TRUE(ok(wait_until("the removal's receipt", [&]() -> Result<bool> {
        return TRY(texts("#local-users-removed")).size() == 1;
    })));
    auto receipt = texts("#local-users-removed");
    ASSERT_TRUE(receipt && receipt->size() == 1);
    EXPECT_NE(receipt->front().find("was removed from this PC, with its files and"), std::string::npos)
        << receipt->front();
    EXPECT_NE(receipt->front().find("Its account session is being signed out at the account service."),
              std::string::npos)
        << receipt->front();
    EXPECT_FALSE(fs::exists(users_folder() / (".removing-" + added + ".json")));
    EXPECT_FALSE(fs::exists(users_folder() / (".removing-" + added)));

    // Regression: a removal that could not delete a file left the user
    // listed with Switch and Remove, and Switch answered "That user is not
    // on this PC." A user added now, with a file the program may not delete,
    // is shown as being removed; the restart below finishes the removal.
    ASSERT_TRUE(ok(click("#local-users-add")));
    std::string spare;
    ASSERT_TRUE(ok(wait_until("the added user", [&]() -> Result<bool> {
        const std::vector<std::string> ids = TRY(attributes("#local-users-list li", "data-profile-id"));
        if (ids.size() != 2) return false;
        spare = ids[1];
        return true;
    })));
    // The first user opens at the restart below, as before.
    ASSERT_TRUE(ok(click("li[data-profile-id=\"default\"] button")));
    ASSERT_TRUE(ok(wait_until("the first user opening next", [&]() -> Result<bool> {
        return TRY(texts("li[data-profile-id=\"default\"] .local-user-next")).size() == 1;
    })));
    auto locked = talix::test::UndeletableFile::make(users_folder() / spare / "files" / "locked.txt");
    if (locked) {
        locked->may_move_to(users_folder() / (".removing-" + spare) / "files" / "locked.txt");
        ASSERT_TRUE(ok(remove_local_user(spare)));
        auto note = removal_note(spare);
        ASSERT_TRUE(note) << failure(note.error());
        const std::string being_removed = "li[data-profile-id=\"" + spare + "\"][data-removal=\"true\"]";
        EXPECT_EQ(*note,
                  std::vector<std::string>{"Being removed. Some of its files could not be deleted, because permission "
                                           "was refused; they are still on this PC, with its keyring entries. TALIX OS "
                                           "finishes the removal when it next starts."});
        EXPECT_EQ(texts(being_removed + " button").value_or(std::vector<std::string>{"<unreadable>"}),
                  std::vector<std::string>{});
        // One state, said once: the row gives the refusal in words, and no
        // second line under the list repeats it.
        EXPECT_EQ(texts("#local-users-sentence").value_or(std::vector<std::string>{"<unreadable>"}),
                  std::vector<std::string>{});
        ASSERT_TRUE(locked->release());
    } else {
        std::cout << "[ NOTE     ] the being-removed row is not checked: " << locked.error() << "\n";
    }

    // The first user keeps both sources, both sessions and its own seal;
    // the coding agents' transcripts are theirs and stay.
    for (const char* when : {"now", "after a restart"}) {
        SCOPED_TRACE(when);
        if (std::string(when) != "now") ASSERT_TRUE(ok(restart()));
        auto sources = attached_sources();
        ASSERT_TRUE(sources) << failure(sources.error());
        EXPECT_EQ(*sources, both_folders());
        auto found = sessions();
        ASSERT_TRUE(found) << failure(found.error());
        ASSERT_EQ(found->size(), 2u);
        EXPECT_TRUE(found->at("claude").second) << "the first user's own seal";
        EXPECT_FALSE(found->at("codex").second) << "the removed user's seal was its own";
        // The removed user's seal went with it; the first user's stays.
        auto seen = agents_see();
        ASSERT_TRUE(seen) << failure(seen.error());
        EXPECT_EQ(*seen, std::vector<std::string>{"codex"});
    }
    EXPECT_TRUE(fs::is_directory(home() / ".claude" / "projects" / "-work-billing"));
    EXPECT_TRUE(fs::is_directory(home() / ".codex" / "sessions" / "2026" / "01" / "01"));
    // The restart finished the removal that could not delete a file, and
    // its notes say so before the window goes on, naming the user as the
    // list did (regression: by its id).
    if (!locked) return;
    const std::string finished =
        "The removal of the user \"User 2\" was left unfinished before this start; it is finished now.";
    ASSERT_TRUE(ok(wait_until("the note of the finished removal", [&]() -> Result<bool> {
        return TRY(texts(".startup-details li")) == std::vector<std::string>{finished};
    })));
    ASSERT_TRUE(ok(click(".startup button.primary")));
    ASSERT_TRUE(ok(open_users()));
    ASSERT_TRUE(ok(only_the_first_user_listed("only the first user")));
    EXPECT_FALSE(fs::exists(users_folder() / spare));
    EXPECT_FALSE(fs::exists(users_folder() / (".removing-" + spare)));
    EXPECT_FALSE(fs::exists(users_folder() / (".removing-" + spare + ".json")));
}

// Regression: with the keyring locked (its unlock prompt cannot open, as if
// dismissed), Remove user took the user off the list but left its account
// session and keys in the keyring with nothing left to finish them, and the
// receipt said "kept for a later sign-out". The receipt and the list now say
// that the sign-out waits for the keyring, and once it is unlocked the
// running program finishes the removal by itself.
TEST_F(LocalUsersWindowTest, ARemovalUnderALockedKeyringWaitsAndFinishesOnceTheKeyringIsUnlocked) {
    ASSERT_TRUE(ok(sign_in_through_the_form(talix::test::FIRST_PERSON.handle, talix::test::FIRST_PERSON.password)));
    ASSERT_TRUE(ok(open_users()));
    auto adding = add_user();
    ASSERT_TRUE(adding) << failure(adding.error());
    const std::string added = *adding;
    // The second person signs in on the added user: its session is in the
    // keyring under that user.
    ASSERT_TRUE(ok(restart()));
    ASSERT_TRUE(ok(sign_in_through_the_form(talix::test::SECOND_PERSON.handle, talix::test::SECOND_PERSON.password)));
    ASSERT_TRUE(ok(open_users()));
    ASSERT_TRUE(ok(switch_back_to_the_first_user()));
    ASSERT_TRUE(ok(open_users()));

    ASSERT_TRUE(ok(m_harness->lock_keyring()));
    ASSERT_TRUE(ok(settle({".account-signed-in-email", remove_button_of(added)})));
    ASSERT_TRUE(ok(remove_local_user(added)));
    ASSERT_TRUE(ok(wait_until("the removal's receipt", [&]() -> Result<bool> {
        return TRY(texts("#local-users-removed")).size() == 1;
    })));
    const std::string receipt = texts("#local-users-removed").value_or(std::vector<std::string>{""}).front();
    EXPECT_NE(receipt.find("The keyring is locked, so its account session is not signed out yet and its keyring "
                           "entries are still there. TALIX OS signs it out and deletes them as soon as the keyring is "
                           "unlocked."),
              std::string::npos)
        << receipt;
    EXPECT_EQ(receipt.find("later sign-out"), std::string::npos) << receipt;
    auto note = removal_note(added);
    ASSERT_TRUE(note) << failure(note.error());
    EXPECT_EQ(*note,
              std::vector<std::string>{"Being removed. Its files are gone; its account session and keyring entries "
                                       "wait for the keyring to be unlocked, and TALIX OS finishes the removal as "
                                       "soon as it is."});
    EXPECT_TRUE(fs::exists(users_folder() / (".removing-" + added + ".json")));
    EXPECT_FALSE(fs::exists(users_folder() / added));

    // Unlocked: the program finishes it on its own (its scheduler looks
    // every few seconds), and the list shows it gone when read again.
    ASSERT_TRUE(ok(m_harness->unlock_keyring()));
    ASSERT_TRUE(ok(wait_until("the removal finished", [&]() -> Result<bool> {
        return !fs::exists(users_folder() / (".removing-" + added + ".json"));
    }, std::chrono::seconds(60))));
    ASSERT_TRUE(ok(click("#nav-workspace")));
    ASSERT_TRUE(ok(open_users()));
    ASSERT_TRUE(ok(only_the_first_user_listed("the list without the removed user")));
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
    // Any sentence ends the wait, so that a different one shows below as it
    // reads. A click that started nothing (no run going, no sentence) landed
    // while a panel above was still filling in: it is tried again.
    std::string panel;
    ASSERT_TRUE(ok(wait_until("the refusal", [&]() -> Result<bool> {
        panel = TRY(driver().execute("return document.querySelector('.workspace-reset').innerText;",
                                     nlohmann::json::array()))
                    .dump();
        if (TRY(texts("#workspace-reset-sentence")).size() == 1) return true;
        if (TRY(texts("#workspace-reset-busy")).empty()) (void)click("#start-fresh-run");
        return false;
    }))) << panel;
    EXPECT_EQ(texts("#workspace-reset-sentence").value_or(std::vector<std::string>{}),
              std::vector<std::string>{"Type RESET exactly to start fresh."});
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
