#include "ruvek/runtime_provider/private_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "process/command.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::ruvek::runtime_provider {
namespace private_dirs_test {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class PrivateDirsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = TempDir::create("rp-dirs");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        // Private folders of the code under test land in this test's folder.
        m_env.set("TMPDIR", m_dir->path().string());
    }
    const fs::path& root() const { return m_dir->path(); }

    std::optional<TempDir> m_dir;
    ScopedEnv m_env;
};

TEST_F(PrivateDirsTest, PrivateDirectoriesArePrivateDistinctAndRemovedWithoutFollowingLinks) {
    auto outside = m_dir->write_file("outside/auth.json", "{\"token\":\"keep\"}");
    ASSERT_TRUE(outside);
    fs::path first_path, second_path;
    {
        auto first = PrivateDirectory::create();
        auto second = PrivateDirectory::create();
        ASSERT_TRUE(first && second);
        first_path = first->path();
        second_path = second->path();
        EXPECT_NE(first_path, second_path);
        EXPECT_EQ(first_path.parent_path(), root());
        EXPECT_TRUE(first_path.filename().string().starts_with("talix-inference-"));
        EXPECT_EQ(first_path.filename().string().size(), std::string("talix-inference-").size() + 36);
        EXPECT_EQ(mode_of(first_path), 0700u);
        EXPECT_EQ(mode_of(second_path), 0700u);
        // A link to the user's sign-in and to a folder outside, and a folder
        // the tool locked.
        ASSERT_EQ(::symlink(outside->c_str(), (first_path / "auth.json").c_str()), 0);
        ASSERT_EQ(::symlink(outside->parent_path().c_str(), (first_path / "linked-dir").c_str()), 0);
        fs::create_directories(first_path / "locked" / "inner");
        ASSERT_EQ(::chmod((first_path / "locked").c_str(), 0), 0);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(first_path)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(second_path)));
    auto kept = test::read_text_file(*outside);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "{\"token\":\"keep\"}");
}

TEST_F(PrivateDirsTest, PrivateDirectoryFailsWithItsSentenceWhenTheTemporaryFolderIsMissing) {
    m_env.set("TMPDIR", (root() / "missing").string());
    auto made = PrivateDirectory::create();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "Unable to create private inference directory");
}

TEST_F(PrivateDirsTest, CodexSourceHomeFollowsCodexHomeThenHome) {
    struct Case {
        const char* name;
        std::optional<std::string> codex_home;
        std::optional<std::string> home;
        std::string expected;
    };
    const Case cases[] = {
        {"set", "/srv/codex", "/home/u", "/srv/codex"},
        {"relative kept", "rel/codex", "/home/u", "rel/codex"},
        {"empty kept", "", "/home/u", ""},
        {"home fallback", std::nullopt, "/home/u", "/home/u/.codex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        if (c.codex_home) env.set("CODEX_HOME", *c.codex_home); else env.unset("CODEX_HOME");
        if (c.home) env.set("HOME", *c.home); else env.unset("HOME");
        auto home = codex_source_home();
        ASSERT_TRUE(home) << home.error();
        EXPECT_EQ(home->string(), c.expected);
    }
}

TEST_F(PrivateDirsTest, IsolatedHomeLinksOnlyTheCanonicalSignInFile) {
    ASSERT_TRUE(m_dir->write_file("real-codex/auth.json", "{}"));
    ASSERT_TRUE(m_dir->write_file("real-codex/config.toml", "model = \"x\"\n"));
    // The user's Codex home is itself a link: the isolated link must point
    // into the resolved folder.
    ASSERT_EQ(::symlink((root() / "real-codex").c_str(), (root() / "codex-link").c_str()), 0);
    fs::create_directory(root() / "parent");
    auto home = isolated_codex_home(root() / "parent", root() / "codex-link");
    ASSERT_TRUE(home) << home.error();
    EXPECT_TRUE(home->filename().string().starts_with("isolated-codex-home-"));
    EXPECT_EQ(mode_of(*home), 0700u);
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(*home)) entries.insert(entry.path().filename().string());
    EXPECT_EQ(entries, (std::set<std::string>{"auth.json", "runtime"}));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(*home / "auth.json")));
    EXPECT_EQ(fs::read_symlink(*home / "auth.json"), fs::canonical(root() / "real-codex") / "auth.json");
    EXPECT_TRUE(fs::is_directory(*home / "runtime"));
    EXPECT_TRUE(fs::is_empty(*home / "runtime"));
}

TEST_F(PrivateDirsTest, IsolatedHomeRefusalsPrintTheirStep) {
    ASSERT_TRUE(m_dir->write_file("good/auth.json", "{}"));
    fs::create_directories(root() / "dir-auth" / "auth.json");
    fs::create_directories(root() / "no-auth");
    fs::create_directory(root() / "parent");
    const std::string keyring = "Velmarr can't use Codex with keyring sign-in yet. Use Claude Code or Provider sign-in.";
    const std::string home_line = "TALIX isolation probe refused codex: auth-home preparation: process or setup failure\n";
    struct Case {
        const char* name;
        fs::path parent;
        fs::path source;
        std::string sentence;
    };
    const Case cases[] = {
        {"parent missing", root() / "missing-parent", root() / "good", "Unable to prepare isolated Codex home"},
        {"source missing", root() / "parent", root() / "nowhere", keyring},
        {"no sign-in file (keyring sign-in)", root() / "parent", root() / "no-auth", keyring},
        {"sign-in file is a folder", root() / "parent", root() / "dir-auth", keyring},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        auto home = isolated_codex_home(c.parent, c.source);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(home);
        EXPECT_EQ(home.error(), c.sentence);
        EXPECT_EQ(err, home_line);
    }
}

TEST_F(PrivateDirsTest, RuntimeEnvironmentPassesOnlyTheListedVariables) {
    m_env.set("OPENAI_API_KEY", "sk-should-not-pass");
    m_env.set("ANTHROPIC_API_KEY", "should-not-pass");
    m_env.set("LANG", "C.UTF-8");
    m_env.unset("LC_ALL");
    m_env.set("NODE_EXTRA_CA_CERTS", "/etc/ca.pem");
    m_env.set("no_proxy", "example.test");
    process::Command command("/bin/true");
    command.env("STALE", "1");
    runtime_environment(command);
    std::set<std::string> names;
    for (const std::string& entry : command.child_environment()) names.insert(entry.substr(0, entry.find('=')));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_NE(std::find(RUNTIME_ENVIRONMENT_VARIABLES.begin(), RUNTIME_ENVIRONMENT_VARIABLES.end(), name),
                  RUNTIME_ENVIRONMENT_VARIABLES.end());
    }
    EXPECT_FALSE(names.contains("OPENAI_API_KEY"));
    EXPECT_FALSE(names.contains("STALE"));
    EXPECT_FALSE(names.contains("LC_ALL"));
    EXPECT_EQ(command.child_env_value("LANG"), "C.UTF-8");
    EXPECT_EQ(command.child_env_value("NODE_EXTRA_CA_CERTS"), "/etc/ca.pem");
    EXPECT_EQ(command.child_env_value("no_proxy"), "example.test");
    EXPECT_EQ(command.child_env_value("PATH"), std::getenv("PATH"));
}

}  // namespace private_dirs_test
}  // namespace talix::ruvek::runtime_provider
