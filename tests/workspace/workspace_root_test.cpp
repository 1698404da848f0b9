// Where the install root and the workspace root resolve from the environment.
#include "workspace/workspace_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace talix {
namespace workspace_root_test {

// Sets the three variables the resolution reads and restores them afterwards.
class EnvironmentTest : public ::testing::Test {
protected:
    static constexpr const char* VARIABLES[] = {"TALIX_OS_WORKSPACE_ROOT", "XDG_DATA_HOME", "HOME"};

    void SetUp() override {
        for (const char* name : VARIABLES) {
            const char* value = std::getenv(name);
            m_saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < std::size(VARIABLES); ++i) set(VARIABLES[i], m_saved[i]);
    }
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }

    std::vector<std::optional<std::string>> m_saved;
};

// The install root depends only on the data folder and is never created.
TEST_F(EnvironmentTest, InstallRootFromTheDataFolder) {
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;  // "" for the data-directory error
    };
    const std::vector<Case> cases = {
        {"XDG_DATA_HOME", "/data/share", "/home/u", "/data/share/com.corvantis.zirivuv/TALIX_OS"},
        {"relative XDG_DATA_HOME ignored", "share", "/home/u", "/home/u/.local/share/com.corvantis.zirivuv/TALIX_OS"},
        {"no XDG_DATA_HOME", std::nullopt, "/home/u", "/home/u/.local/share/com.corvantis.zirivuv/TALIX_OS"},
        {"no data directory", std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("XDG_DATA_HOME", c.xdg);
        set("HOME", c.home);
        const auto root = workspace::install_root();
        if (c.expected.empty()) {
            ASSERT_FALSE(root);
            EXPECT_EQ(root.error(), "Unable to resolve application data directory");
        } else {
            ASSERT_TRUE(root) << root.error();
            EXPECT_EQ(root->string(), c.expected);
            EXPECT_FALSE(std::filesystem::exists(*root));
        }
    }
}

// The variable wins when it holds something; otherwise the workspace is the
// active profile's folder under the install root, created on first use with
// the profile registry, and chosen once for the process.
TEST_F(EnvironmentTest, WorkspaceRootFromVariableOrActiveProfile) {
    auto data = test::TempDir::create("talix-data");
    ASSERT_TRUE(data) << data.error();
    const std::filesystem::path install = data->path() / "com.corvantis.zirivuv" / "TALIX_OS";
    const std::string profile = (install / "users" / "default").string();
    set("HOME", "/home/u");
    struct Case {
        const char* name;
        std::optional<std::string> workspace;
        std::optional<std::string> xdg;
        std::string expected;  // "" for the data-directory error
    };
    const std::vector<Case> cases = {
        {"variable trimmed", "  /srv/talix ws \t\n", std::nullopt, "/srv/talix ws"},
        {"relative variable unchanged", "relative/ws", std::nullopt, "relative/ws"},
        {"Unicode white space trimmed", "\u00a0/srv/ws\u2003", std::nullopt, "/srv/ws"},
        {"blank variable ignored", " \t ", data->path().string(), profile},
        {"empty variable ignored", "", data->path().string(), profile},
        {"variable not UTF-8 ignored", "/srv/\xff", data->path().string(), profile},
        {"unset variable", std::nullopt, data->path().string(), profile},
        {"no data directory", std::nullopt, "relative", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("TALIX_OS_WORKSPACE_ROOT", c.workspace);
        set("XDG_DATA_HOME", c.xdg);
        if (c.expected.empty()) set("HOME", std::nullopt);
        const auto root = workspace::workspace_root();
        if (c.expected.empty()) {
            ASSERT_FALSE(root);
            EXPECT_EQ(root.error(), "Unable to resolve application data directory");
        } else {
            ASSERT_TRUE(root) << root.error();
            EXPECT_EQ(root->string(), c.expected);
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(profile));
    EXPECT_TRUE(std::filesystem::is_regular_file(install / "users" / "registry.json"));
    // Nothing but the users folder: the workspace is not the install root.
    std::vector<std::string> top;
    for (const auto& entry : std::filesystem::directory_iterator(install)) top.push_back(entry.path().filename());
    EXPECT_EQ(top, std::vector<std::string>{"users"});

    // Another data folder later in the process still gives the profile chosen first.
    auto other = test::TempDir::create("talix-data");
    ASSERT_TRUE(other) << other.error();
    set("TALIX_OS_WORKSPACE_ROOT", std::nullopt);
    set("XDG_DATA_HOME", other->path().string());
    set("HOME", "/home/u");
    const auto again = workspace::workspace_root();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->string(), profile);
    EXPECT_FALSE(std::filesystem::exists(other->path() / "com.corvantis.zirivuv"));
}

}  // namespace workspace_root_test
}  // namespace talix
