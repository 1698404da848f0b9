// Local project paths: tilde expansion, canonical folders and their refusal
// sentences, and project-file reads that never leave the project.
#include "velmarr/state/project_paths.h"

#include <gtest/gtest.h>

#include "state_files.h"
#include "support/scoped_env.h"

namespace talix::velmarr::test {
namespace project_paths_test {

namespace fs = std::filesystem;

class ProjectPaths : public StateFolder {
protected:
    void SetUp() override {
        StateFolder::SetUp();
        m_home = fs::canonical(m_dir->path()) / "home";
        m_project = m_home / "proj";
        fs::create_directories(m_project / "src");
        fs::create_directories(m_home / "outside");
        m_env.set("HOME", m_home.string());
    }
    fs::path m_home;
    fs::path m_project;
    talix::test::ScopedEnv m_env;
};

TEST_F(ProjectPaths, ValidationGivesTheCanonicalFolder) {
    write(m_project / "README.md", "x");
    fs::create_directory_symlink(m_project, m_home / "link");
    struct Case {
        std::string_view name;
        std::string path;
        std::string result;  // a path, or the error sentence
        bool ok;
    };
    const Case cases[] = {
        {"a lone tilde", "~", m_home.string(), true},
        {"tilde slash", "~/proj", m_project.string(), true},
        {"tilde backslash", "~\\proj", m_project.string(), true},
        {"a link to a folder", (m_home / "link").string(), m_project.string(), true},
        {"dots resolved", (m_project / "src" / ".." / ".").string(), m_project.string(), true},
        {"another user's tilde is literal", "~other/proj", "Velmarr project path does not exist: ~other/proj", false},
        {"missing", (m_home / "nope").string(), "Velmarr project path does not exist: " + (m_home / "nope").string(),
         false},
        {"empty", "", "Velmarr project path does not exist: ", false},
        {"untrimmed", " " + m_project.string(), "Velmarr project path does not exist:  " + m_project.string(), false},
        {"a file", (m_home / "link" / "README.md").string(),
         "Velmarr project path is not a directory: " + (m_project / "README.md").string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto validated = validate_project_path(c.path);
        if (c.ok) {
            ASSERT_TRUE(validated) << validated.error();
            EXPECT_EQ(validated->string(), c.result);
        } else {
            ASSERT_FALSE(validated);
            EXPECT_EQ(validated.error(), c.result);
        }
    }
}

TEST_F(ProjectPaths, FileReadsStayInsideTheProject) {
    write(m_project / "main.rs", "fn main() {}\n");
    write(m_project / "src" / "lib.rs", "pub fn a() {}\n");
    write(m_home / "outside" / "secret.txt", "secret");
    write(m_project / "latin1.txt", "caf\xe9");
    write(m_project / "exact.txt", std::string(PROJECT_FILE_LIMIT, 'a'));
    write(m_project / "over.txt", std::string(PROJECT_FILE_LIMIT + 1, 'a'));
    fs::create_symlink(m_home / "outside" / "secret.txt", m_project / "escape.txt");
    fs::create_symlink(m_project / "src" / "lib.rs", m_project / "inner.rs");
    fs::create_directory_symlink(m_home / "outside", m_project / "outdir");
    struct Case {
        std::string_view name;
        std::string requested;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"a relative file", "main.rs", "fn main() {}\n"},
        {"an absolute file inside", (m_project / "src" / "lib.rs").string(), "pub fn a() {}\n"},
        {"down and back up", "src/../main.rs", "fn main() {}\n"},
        {"climbing out", "../outside/secret.txt", std::nullopt},
        {"an absolute file outside", (m_home / "outside" / "secret.txt").string(), std::nullopt},
        {"a link to a file outside", "escape.txt", std::nullopt},
        {"through a folder link outside", "outdir/secret.txt", std::nullopt},
        {"a link to a file inside", "inner.rs", "pub fn a() {}\n"},
        {"ending in two dots", "src/..", std::nullopt},
        {"a folder", "src", std::nullopt},
        {"missing", "nope.rs", std::nullopt},
        {"not UTF-8", "latin1.txt", std::nullopt},
        {"exactly the limit", "exact.txt", std::string(PROJECT_FILE_LIMIT, 'a')},
        {"one byte over", "over.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_project_file(m_project, c.requested), c.text);
    }
}

}  // namespace project_paths_test
}  // namespace talix::velmarr::test
