// The session commands: create, rename, archive and restore, delete and list
// through the real dispatcher, with their refusals and the state file, also
// when the disk refuses the write.
#include <sys/stat.h>

#include <functional>

#include "command_fixture.h"
#include "velmarr/small_disk.h"
#include "velmarr/state/commands/sessions.h"

namespace talix::velmarr::test {
namespace session_commands_test {

namespace fs = std::filesystem;

TEST_F(VelmarrCommands, ALocalThreadIsCreatedListedRenamedArchivedAndDeleted) {
    activate(7);
    const fs::path folder = project("café-app");
    const auto created = ok_json("velmarr_create_session",
                                 R"({"projectPath":)" + json::Value(folder.string()).dump() + "}");
    ASSERT_TRUE(created.is_object());
    const std::string id = created["id"].get<std::string>();
    EXPECT_TRUE(id.starts_with("ses-"));
    EXPECT_EQ(id.size(), 40u);
    EXPECT_EQ(id[18], '4') << "a version-4 UUID";
    EXPECT_EQ(created["title"], "café-app");
    EXPECT_EQ(created["projectPath"], folder.string());
    EXPECT_EQ(created["runtime"], "claude-code");
    EXPECT_EQ(created["modelId"], "claude-fable-5");
    EXPECT_EQ(created["modelPolicy"], "fixed");
    EXPECT_EQ(created["status"], "idle");
    EXPECT_EQ(created["createdAt"], created["updatedAt"]);
    EXPECT_FALSE(created.contains("sourceHost"));
    EXPECT_FALSE(created.contains("archivedAt"));
    const auto stored = on_disk().sessions.at(id);
    EXPECT_EQ(stored.owner_account_ref, "account.7");
    EXPECT_EQ(stored.next_seq, 0u);

    // A second thread, made later, lists first.
    const std::string second = create_local("other", R"("  Spaced title  ")");
    const auto listed = ok_json("velmarr_list_sessions", "{}");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["id"], second);
    EXPECT_EQ(listed[0]["title"], "  Spaced title  ") << "a given title is stored as given";
    EXPECT_EQ(listed[1]["id"], id);

    const auto renamed = ok_json("velmarr_rename_session", R"({"sessionId":" )" + id + R"( ","title":"  Parser work "})");
    EXPECT_EQ(renamed["title"], "Parser work");
    EXPECT_EQ(on_disk().sessions.at(id).session.title, "Parser work");
    EXPECT_EQ(ok_json("velmarr_list_sessions", "{}")[0]["id"], id) << "the rename moved it to the top";

    const auto archived = ok_json("velmarr_set_session_archived", R"({"sessionId":")" + id + R"(","archived":true})");
    EXPECT_TRUE(archived["archivedAt"].is_number());
    EXPECT_TRUE(on_disk().sessions.at(id).session.archived_at.has_value());
    EXPECT_EQ(ok_json("velmarr_list_sessions", "{}").size(), 2u) << "archived threads stay listed";
    const auto restored = ok_json("velmarr_set_session_archived", R"({"sessionId":")" + id + R"(","archived":false})");
    EXPECT_FALSE(restored.contains("archivedAt"));

    EXPECT_EQ(call("velmarr_delete_session", R"({"sessionId":")" + id + R"("})").text, "null");
    EXPECT_EQ(on_disk().sessions.count(id), 0u);
    EXPECT_EQ(ok_json("velmarr_list_sessions", "{}").size(), 1u);
}

TEST_F(VelmarrCommands, RenameCutsAtCharactersAndAnUnchangedTitleWritesNothing) {
    activate(7);
    const std::string id = create_local("p");
    const std::string long_title = std::string(119, 'a') + "éé";
    const auto renamed = ok_json("velmarr_rename_session",
                                 R"({"sessionId":")" + id + R"(","title":")" + long_title + R"("})");
    EXPECT_EQ(renamed["title"], std::string(119, 'a') + "é");
    const auto updated_at = renamed["updatedAt"];
    // The same title again leaves updatedAt and the file alone.
    fs::remove(m_paths.state_file);
    const auto again = ok_json("velmarr_rename_session",
                               R"({"sessionId":")" + id + R"(","title":")" + long_title + R"("})");
    EXPECT_EQ(again["updatedAt"], updated_at);
    EXPECT_FALSE(fs::exists(m_paths.state_file));
}

TEST_F(VelmarrCommands, RefusalsChangeNothing) {
    activate(7);
    const std::string id = create_local("p");
    m_running = create_local("busy");
    const fs::path file = m_dir->path() / "plain-file";
    std::ofstream(file) << "x";
    const std::string queued = create_local("queued");
    seed([&](VelmarrStore& store) {
        store.sessions.at(queued).pending_turns.push_back(QueuedTurn{.request_id = "r", .text = "later"});
        // Another account's thread.
        SessionRecord theirs = store.sessions.at(id);
        theirs.owner_account_ref = "account.8";
        theirs.session.id = "ses-theirs";
        store.sessions.emplace("ses-theirs", theirs);
    });
    const auto before = state_file_text();
    const struct {
        const char* command;
        std::string arguments;
        std::string error;
    } cases[] = {
        {"velmarr_rename_session", R"({"sessionId":")" + id + R"(","title":" \t\n "})",
         "Give this thread a name before renaming it."},
        {"velmarr_rename_session", R"({"sessionId":"ses-unknown","title":"x"})", "Velmarr session was not found."},
        {"velmarr_set_session_archived", R"({"sessionId":"ses-unknown","archived":true})",
         "Velmarr session was not found."},
        {"velmarr_delete_session", R"({"sessionId":"ses-unknown"})", "Velmarr session was not found."},
        {"velmarr_rename_session", R"({"sessionId":"ses-theirs","title":"x"})", "Velmarr session was not found."},
        {"velmarr_delete_session", R"({"sessionId":"ses-theirs"})", "Velmarr session was not found."},
        {"velmarr_set_session_archived", R"({"sessionId":")" + queued + R"(","archived":true})",
         "Remove queued instructions before archiving this thread."},
        {"velmarr_set_session_archived", R"({"sessionId":")" + queued + R"(","archived":false})",
         "Remove queued instructions before archiving this thread."},
        {"velmarr_delete_session", R"({"sessionId":")" + queued + R"("})",
         "Remove queued instructions before deleting this thread."},
        {"velmarr_set_session_archived", R"({"sessionId":")" + m_running + R"(","archived":false})",
         "Interrupt the active run before archiving this thread."},
        {"velmarr_delete_session", R"({"sessionId":")" + m_running + R"("})",
         "Interrupt the active run before deleting this thread."},
        {"velmarr_create_session", R"({"projectPath":")" + (m_dir->path() / "missing").string() + R"("})",
         "Velmarr project path does not exist: " + (m_dir->path() / "missing").string()},
        {"velmarr_create_session", R"({"projectPath":")" + file.string() + R"("})",
         "Velmarr project path is not a directory: " + fs::canonical(file).string()},
        {"velmarr_create_session", R"({"projectPath":"/srv","sourceHost":"-oProxyCommand=x"})",
         "The computer address cannot begin with an SSH option."},
        {"velmarr_create_session", R"({"projectPath":"/srv","sourceHost":"ssh ssh box one"})",
         "Use one SSH host or user@host value. Keep ports and options in your SSH configuration."},
        {"velmarr_create_session", R"({"projectPath":"/srv","sourceHost":"box\u0007"})",
         "Use one SSH host or user@host value. Keep ports and options in your SSH configuration."},
        {"velmarr_create_session", R"({"projectPath":"/srv/\u0001","sourceHost":"box"})",
         "The source folder contains an invalid control character."},
        {"velmarr_create_session", R"({"projectPath":"/)" + std::string(4096, 'a') + R"(","sourceHost":"box"})",
         "The source folder is too long."},
        {"velmarr_create_session", R"({"projectPath":"  ","sourceHost":"box"})",
         "Choose a source folder on the selected computer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + std::string(" ") + c.arguments.substr(0, 80));
        const Answer answer = call(c.command, c.arguments);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.error);
        EXPECT_EQ(state_file_text(), before);
    }
}

}  // namespace session_commands_test
}  // namespace talix::velmarr::test

namespace talix::velmarr::test {
namespace session_commands_test {

TEST_F(VelmarrCommands, AModelWithoutARuntimeCreatesNothing) {
    activate(7);
    seed([](VelmarrStore& store) { account_model_mut(store, "account.7").active_model_id = "no-such-model"; });
    const auto before = state_file_text();
    const Answer answer = call("velmarr_create_session",
                               R"({"projectPath":)" + json::Value(project("p").string()).dump() + "}");
    EXPECT_EQ(answer.text,
              "The selected Velmarr model is not available in its runtime catalog. Refresh models and select an "
              "available route.");
    EXPECT_EQ(state_file_text(), before);
}

TEST_F(VelmarrCommands, AFailedWriteRollsBackARename) {
    activate(7);
    const std::string id = create_local("p", R"("Before")");
    // A folder where the staged copy goes makes every write fail, even as root.
    fs::create_directories(staged_path_for(m_paths.state_file));
    const Answer renamed = call("velmarr_rename_session", R"({"sessionId":")" + id + R"(","title":"After"})");
    EXPECT_FALSE(renamed.ok);
    EXPECT_TRUE(renamed.text.starts_with("Velmarr could not")) << renamed.text;
    fs::remove(staged_path_for(m_paths.state_file));
    const auto listed = ok_json("velmarr_list_sessions", "{}");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["title"], "Before");
}

// Regression: a creation whose write failed stayed in memory, listed at once
// and written by the next write (and, with only the flush failing, promoted
// from the staged file at the next start), so a thread the window was told
// had not been created came back.
TEST_F(VelmarrCommands, ACreationTheDiskDidNotTakeLeavesNoThread) {
    auto [disk, why] = SmallDisk::mount(m_paths.state_dir, 1 << 20);
    if (!disk) GTEST_SKIP() << why;
    activate(7);
    const std::string id = create_local("p", R"("Kept")");
    struct Case {
        std::string_view name;
        std::function<void()> break_disk;
        std::function<void()> mend_disk;
        std::string_view error_start;
    };
    const Case cases[] = {
        {"a full disk", [&] { disk->fill(); }, [&] { disk->free(); },
         "Velmarr could not sync its staged state: No space left on device"},
        {"a folder at the staged path", [&] { fs::create_directories(staged_path_for(m_paths.state_file)); },
         [&] { fs::remove(staged_path_for(m_paths.state_file)); }, "Velmarr could not stage its state: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.break_disk();
        const Answer created = call("velmarr_create_session",
                                    R"({"projectPath":)" + json::Value(project("q").string()).dump() + "}");
        EXPECT_FALSE(created.ok);
        // A full disk is answered in the dispatcher's plain words, with the
        // store's own sentence kept in brackets.
        EXPECT_NE(created.text.find(c.error_start), std::string::npos) << created.text;
        const auto listed = ok_json("velmarr_list_sessions", "{}");
        ASSERT_EQ(listed.size(), 1u) << listed.dump();
        EXPECT_EQ(listed[0]["id"], id);
        c.mend_disk();
        // Neither the next write nor the next start brings it back.
        ok_json("velmarr_set_session_archived", R"({"sessionId":")" + id + R"(","archived":false})");
        EXPECT_EQ(on_disk().sessions.size(), 1u);
        auto restarted = start_state_store(m_paths, StartupRepair{});
        ASSERT_TRUE(restarted) << restarted.error();
        (void)(*restarted)->with_locked([](VelmarrStore& store) { EXPECT_EQ(store.sessions.size(), 1u); });
    }
}

TEST_F(VelmarrCommands, TitlesOfNewThreads) {
    const struct {
        std::optional<std::string> title;
        std::string path;
        std::string expected;
    } cases[] = {
        {std::nullopt, "/home/me/app", "app"},
        {std::nullopt, "/home/me/app/", "app"},
        {"   ", "/srv/site", "site"},
        {" Mine ", "/srv/site", " Mine "},
        {std::nullopt, "/", "New session"},
        {std::nullopt, std::string("/srv/") + char(0xff), "New session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(commands::new_session_title(c.title, c.path), c.expected);
    }
}

}  // namespace session_commands_test
}  // namespace talix::velmarr::test

namespace talix::velmarr::test {
namespace session_commands_test {

TEST(SessionWindow, LabelsAreStableAndTitlesAreCut) {
    const std::string label = commands::velmarr_session_window_label("ses-0b7c1b9e-2f4e-4c6a-9d3e-5a1f2b3c4d5e");
    EXPECT_EQ(label.size(), 28u);
    EXPECT_TRUE(label.starts_with("velmarr-session-"));
    EXPECT_EQ(label.find_first_not_of("0123456789abcdef", 16), std::string::npos);
    EXPECT_EQ(label, commands::velmarr_session_window_label("ses-0b7c1b9e-2f4e-4c6a-9d3e-5a1f2b3c4d5e"));
    EXPECT_NE(label, commands::velmarr_session_window_label(" ses-0b7c1b9e-2f4e-4c6a-9d3e-5a1f2b3c4d5e"));
    // SHA-256("velmarr-session:") starts with these digits.
    EXPECT_EQ(commands::velmarr_session_window_label(""), "velmarr-session-187823563bb2");

    const struct {
        std::string title;
        std::string expected;
    } cases[] = {
        {"  Parser  ", "Parser \u2014 V.E.L.M.A.R.R."},
        {" \t ", "V.E.L.M.A.R.R. Thread"},
        {std::string(95, 'a') + "éé", std::string(95, 'a') + "é \u2014 V.E.L.M.A.R.R."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(commands::velmarr_session_window_title(c.title), c.expected);
    }
}

}  // namespace session_commands_test
}  // namespace talix::velmarr::test

namespace talix::velmarr::test {
namespace session_commands_test {

TEST_F(VelmarrCommands, ListingIsNewestFirstWithEqualTimesInIdOrderAndNeedsAnAccount) {
    EXPECT_EQ(call("velmarr_list_sessions", "{}").text,
              "memory authorization denied: no active authenticated Corvantis account");
    activate(7);
    const std::string a = create_local("a");
    const std::string b = create_local("b");
    const std::string c = create_local("c");
    seed([&](VelmarrStore& store) {
        store.sessions.at(a).session.updated_at = 50;
        store.sessions.at(b).session.updated_at = 50;
        store.sessions.at(c).session.updated_at = 90;
    });
    const auto listed = ok_json("velmarr_list_sessions", "{}");
    ASSERT_EQ(listed.size(), 3u);
    const std::string first_equal = std::min(a, b);
    const std::string second_equal = std::max(a, b);
    EXPECT_EQ(listed[0]["id"], c);
    EXPECT_EQ(listed[1]["id"], first_equal);
    EXPECT_EQ(listed[2]["id"], second_equal);
}

}  // namespace session_commands_test
}  // namespace talix::velmarr::test
