// The brain file commands: a record's file written for the bound account
// (a sealed record as a withheld stub), the status of a path with its hash,
// and the record an editor opens, as stored.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "memory/commands/brain_file_commands.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "views_fixture.h"

namespace talix::memory::commands::test {
namespace brain_file_test {

namespace fs = std::filesystem;

using BrainFileCommands = MemoryViewsFixture;

TEST_F(BrainFileCommands, WritesTheRecordsFileAndReportsItsStatus) {
    write_fact("home_city", "Lisbon");
    write_record("memory.fact.secret", "fact", "Bank PIN", "4921", json::Value::object(), 0, "sensitive");

    struct Case {
        std::string memory_id;
        bool withheld;
        std::string present;  // text the file holds
        std::string absent;   // text it must not hold
        std::int64_t revision;
    };
    const std::vector<Case> cases = {
        {"profile_fact:home_city", false, "Lisbon", "4921", 1},
        {"memory.fact.secret", true, "", "4921", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memory_id);
        auto written = call("materialize_brain_file", json::Value{{"accountRef", "account.7"}, {"memoryId", c.memory_id}});
        ASSERT_TRUE(written.ok) << written.error();
        EXPECT_EQ(written.value["withheld"], c.withheld);
        EXPECT_EQ(written.value["revision"], c.revision);
        const fs::path path = written.value["path"].get<std::string>();
        EXPECT_TRUE(path.string().starts_with((m_root / "system" / "brain-files").string())) << path;
        auto text = talix::test::read_text_file(path);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(written.value["bytes"], text->size());
        if (!c.present.empty()) {
            EXPECT_NE(text->find(c.present), std::string::npos);
        }
        EXPECT_EQ(text->find(c.absent), std::string::npos);

        auto status = call("read_brain_file_status", json::Value{{"path", "\t" + path.string() + "  "}});
        ASSERT_TRUE(status.ok) << status.error();
        EXPECT_EQ(status.value["exists"], true);
        EXPECT_EQ(status.value["bytes"], text->size());
        EXPECT_EQ(status.value["sha256"], crypto::sha256_hex(*text));
    }

    // The editor gets the record as stored: a sealed one stays sealed.
    auto opened = record_for_editor_open(*m_state, "memory.fact.secret");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->field_classification, types::MemoryFieldClassification::sensitive);
    EXPECT_EQ(opened->markdown.find("4921"), std::string::npos);
    auto missing_open = record_for_editor_open(*m_state, "memory.fact.none");
    ASSERT_FALSE(missing_open);
    EXPECT_EQ(missing_open.error(), "memory memory.fact.none was not found");
}

TEST_F(BrainFileCommands, RefusesUnknownRecordsAndPathsOutsideTheWorkspace) {
    struct Case {
        std::string command;
        json::Value arguments;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"materialize_brain_file", json::Value{{"accountRef", "account.7"}, {"memoryId", " memory.fact.none"}},
         "memory  memory.fact.none was not found"},
        {"read_brain_file_status", json::Value{{"path", "relative/file.md"}},
         "Brain file status requires an absolute TALIX OS path."},
        {"read_brain_file_status", json::Value{{"path", "/etc/passwd"}},
         "Brain files are limited to the TALIX OS workspace."},
        {"read_brain_file_status", json::Value{{"path", (m_root / "system" / ".." / ".." / "outside.md").string()}},
         "Brain files are limited to the TALIX OS workspace."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.arguments.dump());
        const std::string before = footprint(7);
        auto answer = call(c.command, c.arguments);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_EQ(footprint(7), before);
    }
    EXPECT_FALSE(fs::exists(m_root / "system" / "brain-files"));
}

// The editor command is registered and runs the editor's command-line
// tool found on PATH: here a script standing in for it that writes the
// arguments it was started with.
TEST_F(BrainFileCommands, OpenInEditorStartsTheEditorOnWorkspaceFilesOnly) {
    const fs::path tools = m_dir->path() / "tools";
    fs::create_directories(tools);
    const fs::path args_file = tools / "code.args";
    {
        std::ofstream script(tools / "code");
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << args_file.string() << ".tmp\" && mv \""
               << args_file.string() << ".tmp\" \"" << args_file.string() << "\"\n";
    }
    ASSERT_EQ(::chmod((tools / "code").c_str(), 0700), 0);
    const char* inherited = std::getenv("PATH");
    talix::test::ScopedEnv env;
    env.set("PATH", tools.string() + ":" + (inherited != nullptr ? inherited : "/usr/bin:/bin"));

    const fs::path note = m_root / "notes" / "plan.md";
    fs::create_directories(note.parent_path());
    std::ofstream(note) << "# Plan\n";
    auto opened = call("open_in_editor", json::Value{{"path", note.string()}, {"line", 12}});
    ASSERT_TRUE(opened.ok) << opened.error();
    EXPECT_EQ(opened.value["route"], "code-cli");
    EXPECT_EQ(opened.value["source"], "workspace");
    const std::string canonical = fs::canonical(note).string();
    EXPECT_EQ(opened.value["path"], canonical);
    // The editor is not waited for: its arguments appear when it has run.
    for (int i = 0; i < 2000 && !fs::exists(args_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto args = talix::test::read_text_file(args_file);
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(*args, "--goto\n" + canonical + ":12:1\n");
    fs::remove(args_file);

    struct Case {
        std::string name;
        json::Value arguments;
        std::string sentence;
    };
    const fs::path outside = m_dir->path() / "outside.md";
    std::ofstream(outside) << "# Outside\n";
    const std::string workspace_refusal = "Folder shell actions are limited to the TALIX OS workspace.";
    const std::vector<Case> cases = {
        {"outside, no record", json::Value{{"path", outside.string()}}, workspace_refusal},
        {"outside, blank record id", json::Value{{"path", outside.string()}, {"memoryId", "  "}}, workspace_refusal},
        {"outside, unknown record", json::Value{{"path", outside.string()}, {"memoryId", "memory.fact.none"}},
         "memory memory.fact.none was not found"},
        {"relative path", json::Value{{"path", "notes/plan.md"}},
         "Folder shell actions require an absolute TALIX OS path."},
    };
    write_fact("home_city", "Lisbon");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call("open_in_editor", c.arguments);
        ASSERT_FALSE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.error(), c.sentence);
    }
    // A record that was not imported from a file has no original to open.
    auto not_imported = call("open_in_editor", json::Value{{"path", outside.string()}, {"memoryId", "profile_fact:home_city"}});
    ASSERT_FALSE(not_imported.ok);
    EXPECT_EQ(not_imported.error(), workspace_refusal);
    EXPECT_FALSE(fs::exists(args_file));
}

}  // namespace brain_file_test
}  // namespace talix::memory::commands::test
