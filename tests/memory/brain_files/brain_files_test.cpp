// Writing brain files into a real workspace folder: placement, content,
// permissions, containment against swapped-in links, staging failures on a
// read-only file system, imported originals and file status.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "../ledger/fixture.h"
#include "../wiki/wiki_fixture.h"
#include "crypto/sha256.h"
#include "memory/brain_files/brain_files.h"
#include "memory/brain_files/editor.h"
#include "support/scoped_env.h"
#include "memory/ledger/reads.h"
#include "memory/obsidian/render.h"

namespace talix::memory::brain_files {
namespace brain_files_test {

namespace fs = std::filesystem;
using wiki::testing_support::ACCOUNT;
using wiki::testing_support::NOW;
using wiki::testing_support::save;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::size_t files_under(const fs::path& root) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) ++n;
    }
    return n;
}

class BrainFilesTest : public wiki::testing_support::WikiFileTest {
protected:
    fs::path m_workspace;
    fs::path m_outside;

    void SetUp() override {
        WikiFileTest::SetUp();
        m_workspace = m_dir->path() / "workspace";
        m_outside = m_dir->path() / "outside";
        fs::create_directories(m_workspace);
        fs::create_directories(m_outside);
    }

    types::MemoryRecord stored(const std::string& id, const std::function<void(types::MemoryRecord&)>& shape = {},
                               bool sealed = false) {
        auto record = ledger::testing_support::valid_record(id, "event." + id);
        if (shape) shape(record);
        auto written = sealed ? store().write_sensitive(record, 0, *m_projection.field_cipher) : store().write(record, 0);
        EXPECT_TRUE(written) << written.error();
        auto raw = ledger::read_raw(db(), id);
        EXPECT_TRUE(raw && *raw);
        return raw && *raw ? **raw : types::MemoryRecord{};
    }

    Result<BrainFileMaterialization> materialize(const types::MemoryRecord& record) {
        return materialize_brain_file(store(), m_workspace, ACCOUNT, record);
    }

    fs::path account_root() const { return m_workspace / "system" / "brain-files" / "account-42"; }
};

TEST_F(BrainFilesTest, AStandardRecordIsRenderedPrivatelyUnderItsSectionAndCluster) {
    const auto record = stored("memory.order", [](types::MemoryRecord& r) {
        r.data = {{"type", "Work Order"}};
        r.project_id = "alpha";
    });
    auto written = materialize(record);
    ASSERT_TRUE(written) << written.error();
    const fs::path expected = fs::canonical(account_root()) / "projects" / "project-alpha" / "memory-order.md";
    EXPECT_EQ(written->path, expected.string());
    EXPECT_EQ(written->section, "projects");
    EXPECT_EQ(written->cluster_key, "project:alpha");
    EXPECT_FALSE(written->withheld);
    EXPECT_FALSE(written->original_verified);
    auto content = talix::test::read_text_file(expected);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, *obsidian::render_obsidian_markdown(record));
    EXPECT_EQ(written->bytes, content->size());
    EXPECT_EQ(mode_of(expected), 0600u);
    for (const fs::path folder : {account_root(), account_root() / "projects", account_root() / "projects" / "project-alpha"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(mode_of(folder), 0700u);
    }
    // No staging file is left beside it.
    EXPECT_EQ(files_under(account_root()), 1u);
}

TEST_F(BrainFilesTest, ASealedRecordBecomesTheWithheldStub) {
    const auto record = stored("memory.pin", [](types::MemoryRecord& r) {
        r.title = "Bank PIN";
        r.markdown = "4821";
        r.field_classification = types::MemoryFieldClassification::sensitive;
    }, true);
    auto written = materialize(record);
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(written->withheld);
    EXPECT_EQ(written->cluster_key, "source:memory_protected");
    auto content = talix::test::read_text_file(written->path);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content,
              "---\ntalix_memory_id: \"memory.pin\"\nkind: \"fact\"\nfield_classification: \"sensitive\"\n"
              "title: \"Protected memory\"\nrevision: 1\n---\n\n_Body withheld_\n");
    EXPECT_EQ(written->bytes, content->size());
    EXPECT_EQ(content->find("4821"), std::string::npos);
}

TEST_F(BrainFilesTest, AWikiSourceKeepsItsImportedFolders) {
    ASSERT_TRUE(mutate(save("r1", "src", 0, "Notes/Client A/Meeting 2024-01-05.md", "text", wiki::WikiKind::source)));
    auto record = ledger::read_raw(db(), projection::wiki_memory_id(ACCOUNT, "src"));
    ASSERT_TRUE(record && *record);
    auto written = materialize(**record);
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(written->path.ends_with("/sources/tag-talix-node/notes/client-a/meeting-2024-01-05.md")) << written->path;

    auto escaping = **record;
    escaping.title = "../x.md";
    auto refused = materialize(escaping);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "wiki source path escapes the brain files root");
}

TEST_F(BrainFilesTest, ALinkOutOfTheRootIsRefusedBeforeAndAfterTheCheck) {
    const auto record = stored("memory.fact");
    // A section folder that is a link to a folder outside.
    fs::create_directories(account_root());
    fs::create_directory_symlink(m_outside, account_root() / "context");
    auto refused = materialize(record);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "brain file path escapes the brain files root");
    EXPECT_EQ(files_under(m_outside), 0u);

    // The write itself walks the checked folders by descriptor: a link
    // swapped in after the check is not followed.
    fs::remove(account_root() / "context");
    fs::create_directories(account_root() / "context");
    fs::create_directory_symlink(m_outside, account_root() / "context" / "tag-drinks");
    auto swapped = write_atomic_in(fs::canonical(account_root()), {"context", "tag-drinks"}, "x.md", "content");
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error().starts_with("Unable to resolve the brain file directory: ")) << swapped.error();
    EXPECT_EQ(files_under(m_outside), 0u);
}

// Modes do not stop root, so the staging failure comes from a read-only
// tmpfs mounted in a private mount namespace of a child process.
TEST_F(BrainFilesTest, AFolderThatCannotStageLeavesNoFile) {
    const fs::path folder = m_dir->path() / "readonly";
    fs::create_directories(folder);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "mode=0700") != 0) ::_exit(77);
        auto result = write_atomic_in(folder, {}, "x.md", "content");
        const bool staged_error = !result && result.error().starts_with("Unable to stage the brain file: ");
        ::_exit(staged_error && !fs::exists(folder / "x.md") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(BrainFilesTest, AnOriginalOpensOnlyWhenTheImportHashVouchesForIt) {
    const std::string content = "original text\n";
    const std::string hash = crypto::sha256_hex(content);
    const fs::path root = m_outside / "import";
    fs::create_directories(root / "notes");
    {
        std::ofstream(root / "notes" / "a.md") << content;
    }
    const std::string body = "Source file: notes/a.md\nContent SHA-256: " + hash + "\n\n" + content;
    ASSERT_TRUE(mutate(save("r1", "src", 0, "notes/a.md", body, wiki::WikiKind::source)));
    ASSERT_TRUE(wiki::with_immediate(db(), [&] {
        return projection::project_current_wiki_item(store(), m_projection, ACCOUNT, "src", root.string(), NOW);
    }));
    const std::string memory_id = projection::wiki_memory_id(ACCOUNT, "src");
    const auto record = **ledger::read_raw(db(), memory_id);
    const auto original = [&](const types::MemoryRecord& r) { return resolve_original_source(store(), ACCOUNT, r); };

    EXPECT_FALSE(original(record)) << "no import row yet";
    ASSERT_TRUE(db().execute("INSERT INTO wiki_folder_import_versions VALUES (?1, 'src', 'v', ?2)", ACCOUNT, hash));
    ASSERT_TRUE(original(record));
    EXPECT_EQ(*original(record), fs::canonical(root / "notes" / "a.md"));
    auto written = materialize(record);
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->original_verified);

    struct Case {
        std::string name;
        std::function<void(types::MemoryRecord&)> forge;
    };
    const Case forged[] = {
        {"another root", [&](types::MemoryRecord& r) { r.data["projection"]["sourceRoot"] = "/etc"; }},
        {"another id", [](types::MemoryRecord& r) { r.memory_id = "memory.forged"; }},
        {"escaping path", [](types::MemoryRecord& r) { r.data["projection"]["relativePath"] = "../import/notes/a.md"; }},
        {"other hash", [](types::MemoryRecord& r) { r.data["projection"]["contentSha256"] = std::string(64, 'a'); }},
    };
    for (const auto& c : forged) {
        SCOPED_TRACE(c.name);
        auto copy = record;
        c.forge(copy);
        EXPECT_FALSE(original(copy));
    }
    {
        std::ofstream(root / "notes" / "a.md") << "changed";
    }
    EXPECT_FALSE(original(record)) << "the file changed since the import";
}

TEST_F(BrainFilesTest, StatusIsLimitedToTheWorkspace) {
    const auto record = stored("memory.fact");
    auto written = materialize(record);
    ASSERT_TRUE(written);
    auto present = read_brain_file_status(m_workspace, written->path);
    ASSERT_TRUE(present) << present.error();
    EXPECT_TRUE(present->exists);
    EXPECT_EQ(present->bytes, written->bytes);
    EXPECT_EQ(present->sha256, crypto::sha256_hex(*talix::test::read_text_file(written->path)));
    ASSERT_TRUE(present->modified_at);
    EXPECT_EQ(present->modified_at->size(), 20u);
    EXPECT_TRUE(present->modified_at->ends_with("Z"));

    struct Case {
        fs::path path;
        std::string error;  // empty: a missing file's status
    };
    const Case cases[] = {
        {m_workspace / "system" / "missing" / "x.md", ""},
        {"relative/x.md", "Brain file status requires an absolute TALIX OS path."},
        {m_outside / "x.md", "Brain files are limited to the TALIX OS workspace."},
        {account_root(), "Brain file path is not a file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto status = read_brain_file_status(m_workspace, c.path);
        if (c.error.empty()) {
            ASSERT_TRUE(status) << status.error();
            EXPECT_FALSE(status->exists);
            EXPECT_EQ(status->bytes, 0u);
            EXPECT_FALSE(status->sha256);
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error(), c.error);
        }
    }
}


// Records every call and fails the routes it is told to fail.
class RecordingLauncher final : public EditorLauncher {
public:
    std::optional<fs::path> tool;
    bool url_fails = false;
    bool reveal_fails = false;
    bool code_fails = false;
    mutable std::vector<std::string> calls;

    std::optional<fs::path> code_cli() const override { return tool; }
    Result<void> spawn_code(const fs::path& program, const std::vector<std::string>& args) const override {
        calls.push_back("code " + program.string() + " " + args.at(0) + " " + args.at(1));
        if (code_fails) return fail("Unable to launch the editor CLI: refused");
        return {};
    }
    Result<void> open_url(std::string_view url) const override {
        calls.push_back("url " + std::string(url));
        if (url_fails) return fail("Unable to open the editor URL: refused");
        return {};
    }
    Result<void> reveal(const fs::path& path) const override {
        calls.push_back("reveal " + path.string());
        if (reveal_fails) return fail("no file manager");
        return {};
    }
};

TEST(EditorRoutes, FallFromTheToolToTheUrlToTheFolder) {
    EXPECT_EQ(vscode_file_url("/home/ana/notes/x y.md", 1), "vscode://file/home/ana/notes/x%20y.md:1:1");
    EXPECT_EQ(vscode_file_url("C:\\a\\\xC3\xA9.md", 7), "vscode://file/C%3A/a/%C3%A9.md:7:1");
    struct Case {
        std::string name;
        bool tool;
        bool code_fails;
        bool url_fails;
        bool reveal_fails;
        std::string route;  // empty: fails
    };
    const Case cases[] = {
        {"tool", true, false, false, false, "code-cli"},
        {"no tool", false, false, false, false, "vscode-url"},
        {"tool fails", true, true, false, false, "vscode-url"},
        {"url fails", false, false, true, false, "reveal"},
        {"all fail", true, true, true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLauncher launcher;
        if (c.tool) launcher.tool = "/opt/bin/code";
        launcher.code_fails = c.code_fails;
        launcher.url_fails = c.url_fails;
        launcher.reveal_fails = c.reveal_fails;
        auto opened = open_in_editor_with(launcher, "/w/a.md", 12, EditorSource::workspace);
        if (c.route.empty()) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), "no file manager");
            continue;
        }
        ASSERT_TRUE(opened) << opened.error();
        auto text = dispatcher::write_text(*opened);
        EXPECT_EQ(*text, R"({"route":")" + c.route + R"(","path":"/w/a.md","source":"workspace"})");
        if (c.tool) EXPECT_EQ(launcher.calls.front(), "code /opt/bin/code --goto /w/a.md:12:1");
    }
}

TEST(EditorRoutes, TheToolIsTheFirstRegularFileNamedCodeOnThePath) {
    auto dir = talix::test::TempDir::create("editor-path");
    ASSERT_TRUE(dir);
    fs::create_directories(dir->path() / "empty");
    fs::create_directories(dir->path() / "folder" / "code");
    ASSERT_TRUE(dir->write_file("tool/code", "#!/bin/sh\n", 0600));
    const std::string path = (dir->path() / "empty").string() + ":" + (dir->path() / "folder").string() + ":" +
                             (dir->path() / "tool").string();
    EXPECT_EQ(code_cli_in_path(path), dir->path() / "tool" / "code");
    EXPECT_FALSE(code_cli_in_path(std::nullopt));
    EXPECT_FALSE(code_cli_in_path((dir->path() / "empty").string()));
}

// The desktop launcher starts the real programs: a recording `code` and a
// recording `xdg-open` first on the search path.
TEST(EditorRoutes, TheDesktopLauncherStartsTheProgramsOnThePath) {
    auto dir = talix::test::TempDir::create("editor-desktop");
    ASSERT_TRUE(dir);
    const fs::path log = dir->path() / "calls.log";
    const std::string script = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + log.string() + "'\n";
    ASSERT_TRUE(dir->write_file("bin/code", script, 0700));
    ASSERT_TRUE(dir->write_file("bin/xdg-open", script, 0700));
    talix::test::ScopedEnv env;
    env.set("PATH", (dir->path() / "bin").string() + ":/usr/bin:/bin");

    const auto wait_for_lines = [&](std::size_t lines) {
        std::string text;
        for (int attempt = 0; attempt < 500; ++attempt) {
            text = talix::test::read_text_file(log).value_or("");
            if (static_cast<std::size_t>(std::ranges::count(text, '\n')) >= lines) break;
            ::usleep(10'000);
        }
        return text;
    };
    DesktopEditorLauncher launcher;
    auto opened = open_in_editor_with(launcher, "/w/notes/a b.md", std::nullopt, EditorSource::workspace);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->route, EditorRoute::code_cli);
    EXPECT_EQ(wait_for_lines(1), "code --goto /w/notes/a b.md:1:1\n");

    ASSERT_TRUE(launcher.open_url("vscode://file/w/a.md:1:1"));
    ASSERT_TRUE(launch_local_path("/w/notes/a.md", true));
    const std::string calls = wait_for_lines(3);
    EXPECT_NE(calls.find("xdg-open vscode://file/w/a.md:1:1\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("xdg-open /w/notes\n"), std::string::npos) << calls;
}

TEST_F(BrainFilesTest, OnlyTheVerifiedOriginalOpensFromOutsideTheWorkspace) {
    const std::string content = "original\n";
    const fs::path root = m_outside / "import";
    fs::create_directories(root);
    { std::ofstream(root / "a.md") << content; }
    { std::ofstream(m_outside / "copy.md") << content; }
    fs::create_symlink(root / "a.md", m_outside / "link.md");
    const std::string body = "Source file: a.md\nContent SHA-256: " + crypto::sha256_hex(content) + "\n";
    ASSERT_TRUE(mutate(save("r1", "src", 0, "a.md", body, wiki::WikiKind::source)));
    ASSERT_TRUE(wiki::with_immediate(db(), [&] {
        return projection::project_current_wiki_item(store(), m_projection, ACCOUNT, "src", root.string(), NOW);
    }));
    ASSERT_TRUE(db().execute("INSERT INTO wiki_folder_import_versions VALUES (?1, 'src', 'v', ?2)", ACCOUNT,
                             crypto::sha256_hex(content)));
    const auto record = *ledger::read_raw(db(), projection::wiki_memory_id(ACCOUNT, "src"));

    RecordingLauncher launcher;
    auto via_link = open_verified_original_with(launcher, store(), ACCOUNT, record, m_outside / "link.md", 3, "refused");
    ASSERT_TRUE(via_link) << via_link.error();
    EXPECT_EQ(via_link->source, EditorSource::original);
    EXPECT_EQ(via_link->path, fs::canonical(root / "a.md").string());
    auto copy = open_verified_original_with(launcher, store(), ACCOUNT, record, m_outside / "copy.md", 3, "refused");
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error(), "refused");
    auto none = open_verified_original_with(launcher, store(), ACCOUNT, std::nullopt, root / "a.md", 3, "refused");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "refused");
}

}  // namespace brain_files_test
}  // namespace talix::memory::brain_files
