// The workspace tool environment on real folders: confinement tables for
// existing paths and write targets (parent components, relative paths,
// links out and in, dangling links, siblings sharing the root's prefix),
// the file tools' bounds and refusals, writes that keep a private file
// private and never leave a staged file, and the approval cards.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "ruvek/tool_runtime/arguments.h"
#include "ruvek/tool_runtime/environment.h"
#include "ruvek/tools/builtin_tools.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace talix::ruvek::tool_runtime {
namespace environment_test {

template <class T>
std::string error_of(const Result<T>& result) {
    return result.has_value() ? std::string("<accepted>") : result.error();
}

namespace fs = std::filesystem;

class RuvekToolEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_temp.emplace(test::TempDir::create("ruvek-tools").value());
        base = fs::canonical(m_temp->path());
        ws = base / "ws";
        outside = base / "outside";
        fs::create_directories(ws / "sub");
        fs::create_directories(base / "ws-other");
        fs::create_directories(outside);
        write(outside / "secret.txt", "secret");
        write(base / "ws-other" / "note.txt", "other");
        write(ws / "sub" / "inside.txt", "inside");
        env.emplace(RuvekToolEnvironment::open(ws).value());
    }

    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return ::talix::test::stream_text(in);
    }
    Result<RuvekToolExecution> run(const std::string& tool, const json::Value& arguments) {
        return env->execute(tool, arguments);
    }
    static types::RuvekToolSpec spec(const std::string& id) {
        for (auto& entry : tools::builtin_tool_specs())
            if (entry.tool_id == id) return entry;
        return {};
    }

    std::optional<test::TempDir> m_temp;
    fs::path base, ws, outside;
    std::optional<RuvekToolEnvironment> env;
};

TEST_F(RuvekToolEnvironmentTest, OpenResolvesTheWorkspaceAndRefusesOthers) {
    EXPECT_EQ(env->root(), ws);
    EXPECT_EQ(env->max_timeout(), std::chrono::seconds(120));
    fs::create_directory_symlink(ws, base / "ws-link");
    EXPECT_EQ(RuvekToolEnvironment::open(base / "ws-link").value().root(), ws);
    EXPECT_EQ(error_of(RuvekToolEnvironment::open(ws / "sub" / "inside.txt")),
              "The permitted Ruvek workspace is not a directory");
    EXPECT_EQ(error_of(RuvekToolEnvironment::open(base / "missing")).rfind("Unable to resolve the permitted workspace: ", 0),
              0u);
}

TEST_F(RuvekToolEnvironmentTest, ExistingPathsStayInsideTheWorkspace) {
    fs::create_symlink(outside / "secret.txt", ws / "out-link");
    fs::create_symlink(ws / "sub" / "inside.txt", ws / "in-link");
    fs::create_directory_symlink(outside, ws / "out-dir");
    fs::create_symlink(ws / "nowhere", ws / "dangling");
    fs::create_directory(ws / "a..b");
    const std::string scope = "Ruvek workspace scope refused the path: ";
    struct Case {
        std::string path;
        std::string expected;  // canonical path, or "!" + error (prefix match)
    };
    const Case cases[] = {
        {"  " + (ws / "sub" / "inside.txt").string() + " \n", (ws / "sub" / "inside.txt").string()},
        {ws.string(), ws.string()},
        {(ws / "." / "sub").string(), (ws / "sub").string()},
        {(ws / "a..b").string(), (ws / "a..b").string()},
        {(ws / "in-link").string(), (ws / "sub" / "inside.txt").string()},
        {(ws / "sub" / ".." / "sub").string(), "!Ruvek workspace paths refuse parent traversal components"},
        {(ws / "..").string(), "!Ruvek workspace paths refuse parent traversal components"},
        {"sub/inside.txt", "!" + scope + "Folder shell actions require an absolute TALIX OS path."},
        {"   ", "!" + scope + "Folder path is blank."},
        {(ws / "out-link").string(), "!" + scope + "Folder shell actions are limited to the TALIX OS workspace."},
        {(ws / "out-dir" / "secret.txt").string(),
         "!" + scope + "Folder shell actions are limited to the TALIX OS workspace."},
        {(base / "ws-other" / "note.txt").string(),
         "!" + scope + "Folder shell actions are limited to the TALIX OS workspace."},
        {"/etc/passwd", "!" + scope + "Folder shell actions are limited to the TALIX OS workspace."},
        {(ws / "missing.txt").string(), "!" + scope + "Unable to resolve folder path: "},
        {(ws / "dangling").string(), "!" + scope + "Unable to resolve folder path: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = env->validate_existing_path(c.path);
        if (c.expected.front() == '!') {
            ASSERT_FALSE(result.has_value()) << result->string();
            EXPECT_EQ(result.error().rfind(c.expected.substr(1), 0), 0u) << result.error();
        } else {
            EXPECT_EQ(result.value_or("<refused>"), c.expected);
        }
    }
}

TEST_F(RuvekToolEnvironmentTest, WriteTargetsResolveToAFileInsideTheWorkspace) {
    fs::create_symlink(ws / "sub" / "inside.txt", ws / "in-link");
    fs::create_symlink(outside / "secret.txt", ws / "out-link");
    fs::create_symlink(ws / "nowhere.txt", ws / "dangling");
    fs::create_directory_symlink(outside, ws / "out-dir");
    const std::string scope = "Ruvek workspace scope refused the path: ";
    const std::string outside_scope = scope + "Folder shell actions are limited to the TALIX OS workspace.";
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {(ws / "sub" / "new.txt").string(), (ws / "sub" / "new.txt").string()},
        {" " + (ws / "sub" / "inside.txt").string(), (ws / "sub" / "inside.txt").string()},
        {(ws / "in-link").string(), (ws / "sub" / "inside.txt").string()},
        {(ws / "dangling").string(), (ws / "dangling").string()},
        {"notes.txt", "!Ruvek file tools require an absolute workspace path"},
        {(ws / "sub" / ".." / "x.txt").string(), "!Ruvek workspace paths refuse parent traversal components"},
        {(ws / "sub").string(), "!fs.write requires a file path, not a directory"},
        {(ws / "out-link").string(), "!" + outside_scope},
        {(ws / "out-dir" / "new.txt").string(), "!" + outside_scope},
        {(base / "ws-other" / "new.txt").string(), "!" + outside_scope},
        {(ws / "nope" / "new.txt").string(), "!" + scope + "Unable to resolve folder path: "},
        {(ws / "sub" / "inside.txt" / "x").string(), "!fs.write parent is not a directory"},
        {"/", "!" + outside_scope},
        {(ws / "sub").string() + "/", "!fs.write requires a file path, not a directory"},
        {(base / "ws\xff" / "new.txt").string(), "!fs.write path is not valid Unicode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = env->validate_write_target(c.path);
        if (c.expected.front() == '!') {
            ASSERT_FALSE(result.has_value()) << result->string();
            EXPECT_EQ(result.error().rfind(c.expected.substr(1), 0), 0u) << result.error();
        } else {
            EXPECT_EQ(result.value_or("<refused>"), c.expected);
        }
    }
}

// Regression: fs.read and fs.list reached the program's own state in the
// workspace (a model read system/account.json and sent it to its provider).
// system/, the artifact blobs and database files answer as paths outside the
// workspace do. Regression too: every hidden folder was refused, so a
// project's .github/ and .vscode/ could not be read; they can now, and only
// writes into .git/ stay refused among the user's hidden folders.
TEST_F(RuvekToolEnvironmentTest, ProgramStateInTheWorkspaceIsOutsideTheFileTools) {
    const fs::path p = ws / "projects" / "p";
    fs::create_directories(ws / "system");
    fs::create_directories(ws / "files" / ".artifact-blobs" / "account.7");
    fs::create_directories(ws / ".cache");
    fs::create_directories(p / ".git" / "hooks");
    fs::create_directories(p / ".github" / "workflows");
    fs::create_directories(p / ".vscode");
    write(ws / "system" / "account.json", "{}");
    write(ws / "files" / ".artifact-blobs" / "account.7" / "blob", "bytes");
    write(ws / "memory.db", "db");
    write(p / "notes.sqlite-wal", "wal");
    write(ws / ".cache" / "entry", "cached");
    write(p / ".git" / "config", "[core]");
    write(p / ".github" / "workflows" / "ci.yml", "on: push");
    write(p / ".vscode" / "settings.json", "{}");
    write(p / ".gitignore", "build/");
    write(p / "notes.txt", "notes");
    write(p / "system", "a file called system");
    fs::create_symlink(ws / "system" / "account.json", p / "account-link");
    const std::string refused = "Ruvek workspace scope refused the path: Folder shell actions are limited to the "
                                "TALIX OS workspace.";
    struct Case {
        const char* tool;
        fs::path path;
        bool reachable;
    };
    const Case cases[] = {
        {"fs.read", ws / "system" / "account.json", false},
        {"fs.list", ws / "system", false},
        {"fs.list", ws / "files" / ".artifact-blobs", false},
        {"fs.read", ws / "files" / ".artifact-blobs" / "account.7" / "blob", false},
        {"fs.read", ws / "memory.db", false},
        {"fs.read", p / "notes.sqlite-wal", false},
        {"fs.read", p / "account-link", false},
        {"fs.list", ws / ".cache", true},
        {"fs.read", ws / ".cache" / "entry", true},
        {"fs.read", p / ".git" / "config", true},
        {"fs.list", p / ".github" / "workflows", true},
        {"fs.read", p / ".github" / "workflows" / "ci.yml", true},
        {"fs.read", p / ".vscode" / "settings.json", true},
        {"fs.read", p / ".gitignore", true},
        {"fs.read", p / "notes.txt", true},
        {"fs.read", p / "system", true},
        {"fs.list", p, true},
        {"fs.list", ws, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        json::Value arguments = json::Value::object();
        arguments["path"] = c.path.string();
        const auto result = run(c.tool, arguments);
        EXPECT_EQ(result.has_value(), c.reachable) << error_of(result);
        if (!c.reachable) {
            EXPECT_EQ(error_of(result), refused);
        }
    }
    for (const fs::path& target :
         {ws / "system" / "new.json", p / "new.db", ws / "files" / ".artifact-blobs" / "new", p / ".git" / "hooks-new",
          p / ".git" / "config", p / ".git" / "hooks" / "pre-commit", p / ".git"}) {
        SCOPED_TRACE(target.string());
        EXPECT_EQ(error_of(env->validate_write_target(target.string())), refused);
    }
    for (const fs::path& target : {p / ".env", p / ".github" / "workflows" / "ci.yml", p / ".vscode" / "new.json",
                                   ws / ".cache" / "new"}) {
        SCOPED_TRACE(target.string());
        EXPECT_TRUE(env->validate_write_target(target.string()).has_value());
    }
}

TEST_F(RuvekToolEnvironmentTest, ReadReturnsBoundedTextAndRefusesTheRest) {
    write(ws / "empty.txt", "");
    write(ws / "exact.txt", std::string(max_tool_read_bytes, 'a'));
    write(ws / "long.txt", std::string(max_tool_read_bytes + 1, 'b'));
    // The euro sign straddles the bound.
    write(ws / "cut.txt", std::string(max_tool_read_bytes - 1, 'c') + "\xe2\x82\xac" + "tail");
    write(ws / "late-binary.txt", std::string(max_tool_read_bytes, 'd') + "\xff");
    write(ws / "binary.bin", "\x89PNG\r\n\x1a\n\xff\xfe");
    ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
    fs::create_symlink(outside / "secret.txt", ws / "out-link");
    fs::create_symlink(ws / "sub" / "inside.txt", ws / "in-link");
    const std::string marker(truncation_marker);
    struct Case {
        std::string name;
        std::string content;  // "!" + error for a refusal
        bool truncated;
    };
    const Case cases[] = {
        {"empty.txt", "", false},
        {"exact.txt", std::string(max_tool_read_bytes, 'a'), false},
        {"long.txt", std::string(max_tool_read_bytes, 'b') + marker, true},
        {"cut.txt", std::string(max_tool_read_bytes - 1, 'c') + marker, true},
        {"late-binary.txt", std::string(max_tool_read_bytes, 'd') + marker, true},
        {"in-link", "inside", false},
        {"binary.bin", "!fs.read refused a non-UTF-8 or binary file", false},
        {"pipe", "!fs.read requires a regular file", false},
        {"sub", "!fs.read requires a regular file", false},
        {"out-link", "!Ruvek workspace scope refused the path: Folder shell actions are limited to the TALIX OS workspace.",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json::Value arguments = {{"path", (ws / c.name).string()}};
        const auto result = run("fs.read", arguments);
        if (!c.content.empty() && c.content.front() == '!') {
            EXPECT_EQ(error_of(result), c.content.substr(1));
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->summary, "Ruvek read a workspace file");
        EXPECT_EQ(result->output.at("ok"), true);
        EXPECT_EQ(result->output.at("content").get<std::string>(), c.content);
        EXPECT_EQ(result->output.at("truncated"), c.truncated);
        EXPECT_EQ(result->provider_result, result->output);
        EXPECT_EQ(result->proof.at("toolId"), "fs.read");
        EXPECT_EQ(result->proof.at("outcome"), "completed");
        EXPECT_EQ(result->proof.at("argumentHash"), argument_hash(arguments));
        EXPECT_EQ(result->proof.at("bytesReturned"), c.content.size());
        EXPECT_EQ(result->proof.at("truncated"), c.truncated);
        EXPECT_FALSE(result->proof.contains("content"));
    }
    // The reported path of a link inside the workspace is its target.
    EXPECT_EQ(run("fs.read", {{"path", (ws / "in-link").string()}})->output.at("path"),
              (ws / "sub" / "inside.txt").string());
    EXPECT_EQ(error_of(run("fs.read", {{"path", std::string(4097, 'x')}})), "Tool argument path exceeds 4096 bytes");
    EXPECT_EQ(error_of(run("fs.read", json::Value::array())), "Tool arguments require a non-empty path");
}

TEST_F(RuvekToolEnvironmentTest, ListSortsByBytesBoundsAndNamesKinds) {
    const fs::path many = ws / "many";
    fs::create_directory(many);
    for (int i = 0; i < 600; ++i) write(many / ("f" + std::to_string(1000 + i)), "");
    fs::create_directory(ws / "mixed");
    write(ws / "mixed" / "b.txt", "");
    write(ws / "mixed" / "B.txt", "");
    write(ws / "mixed" / "ab", "");
    write(ws / "mixed" / "a", "");
    fs::create_directory(ws / "mixed" / "dir");
    fs::create_symlink(outside / "secret.txt", ws / "mixed" / "escape");
    ASSERT_EQ(::mkfifo((ws / "mixed" / "pipe").c_str(), 0600), 0);
    write(ws / "mixed" / "bad\xff", "");
    fs::create_directory(ws / "empty");

    struct Case {
        std::string folder;
        json::Value max_entries;  // null: absent
        std::size_t count;
        bool truncated;
        std::string first;
    };
    const Case cases[] = {
        {"many", nullptr, 200, true, "f1000"},
        {"many", 0, 1, true, "f1000"},
        {"many", "5", 200, true, "f1000"},
        {"many", 5000, 500, true, "f1000"},
        {"many", 600, 500, true, "f1000"},
        {"empty", nullptr, 0, false, ""},
        {"mixed", nullptr, 8, false, "B.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.max_entries.dump());
        json::Value arguments = {{"path", (ws / c.folder).string()}};
        if (!c.max_entries.is_null()) arguments["maxEntries"] = c.max_entries;
        const auto result = run("fs.list", arguments);
        ASSERT_TRUE(result.has_value()) << result.error();
        const json::Value& entries = result->output.at("entries");
        EXPECT_EQ(entries.size(), c.count);
        EXPECT_EQ(result->output.at("truncated"), c.truncated);
        EXPECT_EQ(result->proof.at("entryCount"), c.count);
        EXPECT_EQ(result->proof.at("truncated"), c.truncated);
        EXPECT_EQ(result->summary, "Ruvek listed a workspace directory");
        if (c.count > 0) EXPECT_EQ(entries.at(0).at("name"), c.first);
        for (std::size_t i = 1; i < entries.size(); ++i)
            EXPECT_LT(entries[i - 1].at("name").get<std::string>(), entries[i].at("name").get<std::string>());
    }
    const auto mixed = run("fs.list", {{"path", (ws / "mixed").string()}}).value().output.at("entries");
    EXPECT_EQ(json::write_compact(mixed).value(),
              R"([{"kind":"file","name":"B.txt"},{"kind":"file","name":"a"},{"kind":"file","name":"ab"},)"
              R"({"kind":"file","name":"b.txt"},{"kind":"file","name":"bad)" "\xef\xbf\xbd" R"("},)"
              R"({"kind":"directory","name":"dir"},{"kind":"symlink","name":"escape"},)"
              R"({"kind":"other","name":"pipe"}])");
    EXPECT_EQ(error_of(run("fs.list", {{"path", (ws / "sub" / "inside.txt").string()}})),
              "fs.list requires a directory");
}

TEST_F(RuvekToolEnvironmentTest, WriteReplacesWholeKeepsModeAndLeavesNoStagedFile) {
    const fs::path secret = ws / "sub" / "private.txt";
    write(secret, "old");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    fs::create_symlink(ws / "sub" / "inside.txt", ws / "in-link");

    const json::Value replace = {{"path", secret.string()}, {"content", "new\n"}};
    const auto replaced = run("fs.write", replace);
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    EXPECT_EQ(read(secret), "new\n");
    struct stat info {};
    ASSERT_EQ(::stat(secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(replaced->summary, "Ruvek applied an approved workspace file change");
    EXPECT_EQ(replaced->output.at("bytesWritten"), 4);
    EXPECT_EQ(replaced->proof.at("path"), secret.string());
    EXPECT_EQ(replaced->proof.at("argumentHash"), argument_hash(replace));

    // Through a link inside the workspace: the file it points to changes, the link stays.
    ASSERT_TRUE(run("fs.write", {{"path", (ws / "in-link").string()}, {"content", ""}}).has_value());
    EXPECT_TRUE(fs::is_symlink(ws / "in-link"));
    EXPECT_EQ(read(ws / "sub" / "inside.txt"), "");

    const auto created = run("fs.write", {{"path", (ws / "sub" / "fresh.txt").string()}, {"content", "x"}});
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(read(ws / "sub" / "fresh.txt"), "x");

    // Refusals touch nothing.
    EXPECT_EQ(error_of(run("fs.write",
                           {{"path", (ws / "sub" / "big.txt").string()}, {"content", std::string(524289, 'z')}})),
              "Tool argument content exceeds 524288 bytes");
    EXPECT_EQ(error_of(run("fs.write", {{"path", (ws / "sub" / "x.txt").string()}})),
              "Tool arguments require string field content");
    fs::create_symlink(outside / "secret.txt", ws / "out-link");
    EXPECT_FALSE(run("fs.write", {{"path", (ws / "out-link").string()}, {"content", "pwned"}}).has_value());
    EXPECT_EQ(read(outside / "secret.txt"), "secret");

    for (const auto& entry : fs::directory_iterator(ws / "sub")) {
        SCOPED_TRACE(entry.path().string());
        EXPECT_NE(entry.path().filename().string().rfind(".talix-ruvek-write-", 0), 0u);
    }
    EXPECT_FALSE(fs::exists(ws / "sub" / "big.txt"));
    EXPECT_FALSE(fs::exists(ws / "sub" / "x.txt"));
}

TEST_F(RuvekToolEnvironmentTest, UnknownToolsHaveNoExecutor) {
    for (const char* id : {"codex.dispatch", "memory.read", "FS.READ", ""}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(error_of(run(id, json::Value::object())),
                  std::string("No receipt-producing built-in executor is registered for ") + id);
    }
}

TEST_F(RuvekToolEnvironmentTest, FileDiffPreviewListsEveryLineAndBoundsTheText) {
    write(ws / "crlf.txt", "one\r\ntwo\r\n");
    write(ws / "big.txt", std::string(300000, 'q'));
    write(ws / "image.png", "\x89PNG\r\n\x1a\n\xff");
    const auto card = [&](const std::string& name, const std::string& content) {
        return env->preview(spec("fs.write"), {{"path", (ws / name).string()}, {"content", content}});
    };

    const json::Value created = card("new.txt", "a\nb").value();
    EXPECT_EQ(created.at("kind"), "file_diff");
    EXPECT_EQ(created.at("tool"), "fs.write");
    EXPECT_EQ(created.at("risk"), "high");
    EXPECT_EQ(created.at("path"), (ws / "new.txt").string());
    EXPECT_EQ(created.at("operation"), "create");
    EXPECT_EQ(created.at("beforeBytes"), 0);
    EXPECT_EQ(created.at("beforeTruncated"), false);
    EXPECT_EQ(created.at("afterBytes"), 3);
    EXPECT_EQ(created.at("diff"), "--- current\n+++ proposed\n+a\n+b\n");
    EXPECT_FALSE(fs::exists(ws / "new.txt"));

    const json::Value emptied = card("crlf.txt", "").value();
    EXPECT_EQ(emptied.at("operation"), "replace");
    EXPECT_EQ(emptied.at("diff"), "--- current\n+++ proposed\n-one\n-two\n");
    EXPECT_EQ(emptied.at("beforeBytes"), 10);
    EXPECT_EQ(emptied.at("afterBytes"), 0);

    const json::Value large = card("big.txt", "after").value();
    EXPECT_EQ(large.at("beforeTruncated"), true);
    EXPECT_EQ(large.at("beforeBytes"), max_tool_read_bytes);
    const std::string diff = large.at("diff");
    EXPECT_EQ(diff.size(), 32768u + truncation_marker.size());
    EXPECT_TRUE(diff.ends_with(truncation_marker));
    EXPECT_EQ(diff.find("\n+after"), std::string::npos);

    EXPECT_EQ(error_of(card("image.png", "x")), "fs.write refused a non-UTF-8 or binary file");
    EXPECT_EQ(error_of(card("../x", "x")), "Ruvek workspace paths refuse parent traversal components");

    // A file edited after staging gives another card, so the approval is refused.
    const json::Value staged = card("crlf.txt", "three").value();
    write(ws / "crlf.txt", "changed\n");
    EXPECT_NE(card("crlf.txt", "three").value(), staged);
}

TEST_F(RuvekToolEnvironmentTest, ShellAndGenericCards) {
    struct Case {
        json::Value timeout;  // null: absent
        std::int64_t ceiling_ms;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {50, 120000, 100}, {45000, 120000, 30000}, {nullptr, 120000, 10000}, {"900", 120000, 10000},
        {20000, 5000, 5000}, {20000, 10, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout.dump() + " " + std::to_string(c.ceiling_ms));
        RuvekToolEnvironment bounded = *env;
        bounded.set_max_timeout(std::chrono::milliseconds(c.ceiling_ms));
        json::Value arguments = {{"command", "  ls -la \n"}, {"cwd", (ws / "sub").string()}};
        if (!c.timeout.is_null()) arguments["timeoutMs"] = c.timeout;
        const json::Value card = bounded.preview(spec("shell.exec"), arguments).value();
        EXPECT_EQ(card.at("timeoutMs"), c.expected);
        EXPECT_EQ(card.at("command"), "ls -la");
        EXPECT_EQ(card.at("cwd"), (ws / "sub").string());
        EXPECT_EQ(card.at("kind"), "shell_command");
        EXPECT_EQ(card.at("wildcardApproval"), false);
        EXPECT_EQ(card.at("argumentHash"), argument_hash(arguments));
    }
    struct Refusal {
        json::Value arguments;
        std::string error;
    };
    const Refusal refusals[] = {
        {{{"command", std::string("ls\0-la", 6)}, {"cwd", ws.string()}}, "shell.exec command contains a null byte"},
        {{{"command", "ls"}, {"cwd", (ws / "sub" / "inside.txt").string()}}, "shell.exec cwd must be a workspace directory"},
        {{{"command", "ls"}, {"cwd", outside.string()}},
         "Ruvek workspace scope refused the path: Folder shell actions are limited to the TALIX OS workspace."},
        {{{"command", " "}, {"cwd", ws.string()}}, "Tool arguments require a non-empty command"},
        {{{"command", std::string(4001, 'x')}, {"cwd", ws.string()}}, "Tool argument command exceeds 4000 bytes"},
        {{{"command", "ls"}}, "Tool arguments require a non-empty cwd"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.error);
        EXPECT_EQ(error_of(env->preview(spec("shell.exec"), r.arguments)), r.error);
    }

    const json::Value arguments = {{"query", "the secret plan"}};
    const json::Value generic = env->preview(spec("memory.read"), arguments).value();
    EXPECT_EQ(json::write_compact(generic).value(),
              R"({"argumentHash":")" + argument_hash(arguments) +
                  R"(","capability":"memory.read","displayName":"Read TALIX memory","kind":"tool_request",)"
                  R"("message":"This registered tool requires explicit approval before execution.","risk":"low",)"
                  R"("tool":"memory.read"})");
}

TEST_F(RuvekToolEnvironmentTest, ShellRunsTheApprovedCommandInAMinimalEnvironment) {
    struct Case {
        std::string command;
        std::string cwd;
        std::string stdout_text;
        json::Value exit_code;
        bool ok;
    };
    const Case cases[] = {
        {"pwd", "sub", (ws / "sub").string() + "\n", 0, true},
        {"echo out; echo err >&2; exit 3", ".", "out\n", 3, false},
        {"printf '%s|' \"$HOME\" \"$USER\" \"$TERM\" \"${PATH:+set}\"", ".", "|||set|", 0, true},
        {"cat; echo end", ".", "end\n", 0, true},
        {"kill -9 $$", ".", "", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const json::Value arguments = {{"command", c.command}, {"cwd", (ws / c.cwd).string()}};
        const auto result = run("shell.exec", arguments);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->output.at("stdout"), c.stdout_text);
        EXPECT_EQ(result->output.at("exitCode"), c.exit_code);
        EXPECT_EQ(result->output.at("ok"), c.ok);
        EXPECT_EQ(result->output.at("timedOut"), false);
        EXPECT_EQ(result->summary, "Ruvek completed an explicitly approved shell command");
        EXPECT_EQ(result->proof.at("outcome"), "completed");
        EXPECT_EQ(result->proof.at("exitCode"), c.exit_code);
        EXPECT_EQ(result->proof.at("wildcardApproval"), false);
        EXPECT_EQ(result->proof.at("stdoutBytes"), c.stdout_text.size());
        EXPECT_EQ(json::write_compact(result->proof).value().find(c.command), std::string::npos);
    }
    const auto errors = run("shell.exec", {{"command", "echo err >&2; exit 3"}, {"cwd", ws.string()}}).value();
    EXPECT_EQ(errors.output.at("stderr"), "err\n");
    EXPECT_EQ(errors.proof.at("stderrBytes"), 4);
}

TEST_F(RuvekToolEnvironmentTest, ShellBoundsOutputAndStopsTheWholeGroupAtTheTimeOut) {
    const auto large = run("shell.exec", {{"command", "head -c 100000 /dev/zero | tr '\\0' a"}, {"cwd", ws.string()}});
    ASSERT_TRUE(large.has_value()) << large.error();
    EXPECT_EQ(large->output.at("stdout"), std::string(65536, 'a') + std::string(truncation_marker));
    EXPECT_EQ(large->output.at("stdoutTruncated"), true);
    EXPECT_EQ(large->output.at("stderrTruncated"), false);
    EXPECT_EQ(large->proof.at("stdoutBytes"), 65536 + truncation_marker.size());

    const auto slow = run("shell.exec", {{"command", "sleep 30"}, {"cwd", ws.string()}, {"timeoutMs", 200}});
    ASSERT_TRUE(slow.has_value()) << slow.error();
    EXPECT_EQ(slow->output.at("timedOut"), true);
    EXPECT_EQ(slow->output.at("ok"), false);
    EXPECT_TRUE(slow->output.at("exitCode").is_null());
    EXPECT_EQ(slow->proof.at("outcome"), "timed_out");
    EXPECT_EQ(slow->summary, "Ruvek stopped an approved shell command at its hard timeout");

    // A grandchild that keeps the pipes open is taken down with the group.
    const auto held = run("shell.exec", {{"command", "sleep 30 & echo $! > grandchild.pid; echo started"},
                                         {"cwd", ws.string()},
                                         {"timeoutMs", 300}});
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_EQ(held->output.at("stdout"), "started\n");
    const std::string pid_text = read(ws / "grandchild.pid");
    ASSERT_FALSE(pid_text.empty());
    const pid_t grandchild = std::stoi(pid_text);
    // Reaped by init once killed; give it a moment to disappear.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(grandchild, 0) != 0;
        if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone) << "grandchild " << grandchild << " still running";

    EXPECT_EQ(error_of(run("shell.exec", {{"command", std::string("ls\0", 3)}, {"cwd", ws.string()}})),
              "shell.exec command contains a null byte");
    EXPECT_EQ(error_of(run("shell.exec", {{"command", "ls"}, {"cwd", "sub"}})),
              "Ruvek workspace scope refused the path: Folder shell actions require an absolute TALIX OS path.");
}

}  // namespace environment_test
}  // namespace talix::ruvek::tool_runtime
