// Where the workspace root resolves from the environment.
#include "workspace/workspace_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace talix {
namespace {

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

TEST_F(EnvironmentTest, WorkspaceRootFromVariableOrDataFolder) {
    const std::string install = "/data/share/com.corvantis.zirivuv/TALIX_OS";
    struct Case {
        const char* name;
        std::optional<std::string> workspace;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;  // "" for the data-directory error
    };
    const std::vector<Case> cases = {
        {"variable trimmed", "  /srv/talix ws \t\n", "/data/share", "/home/u", "/srv/talix ws"},
        {"relative variable unchanged", "relative/ws", "/data/share", "/home/u", "relative/ws"},
        {"Unicode white space trimmed", "\u00a0/srv/ws\u2003", "/data/share", "/home/u", "/srv/ws"},
        {"blank variable ignored", " \t ", "/data/share", "/home/u", install},
        {"empty variable ignored", "", "/data/share", "/home/u", install},
        {"variable not UTF-8 ignored", "/srv/\xff", "/data/share", "/home/u", install},
        {"unset variable", std::nullopt, "/data/share", "/home/u", install},
        {"relative XDG_DATA_HOME ignored", std::nullopt, "share", "/home/u",
         "/home/u/.local/share/com.corvantis.zirivuv/TALIX_OS"},
        {"no XDG_DATA_HOME", std::nullopt, std::nullopt, "/home/u",
         "/home/u/.local/share/com.corvantis.zirivuv/TALIX_OS"},
        {"no data directory", std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("TALIX_OS_WORKSPACE_ROOT", c.workspace);
        set("XDG_DATA_HOME", c.xdg);
        set("HOME", c.home);
        const auto root = workspace::workspace_root();
        if (c.expected.empty()) {
            ASSERT_FALSE(root);
            EXPECT_EQ(root.error(), "Unable to resolve application data directory");
        } else {
            ASSERT_TRUE(root) << root.error();
            EXPECT_EQ(root->string(), c.expected);
        }
    }
}

}  // namespace
}  // namespace talix
