// Launch-at-login entries in a private XDG_CONFIG_HOME: the exact entry text,
// Exec quoting that the desktop's own parser reads back as the same
// arguments, enable/disable round trips and the errors on the way.
#include "shell/plugins/launch_at_login.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/c_handle.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::shell::plugins {
namespace launch_at_login_test {

// The arguments the desktop gets back from an Exec= value written in a key
// file: GLib's key-file unescaping, then its shell-style argument parsing.
std::vector<std::string> desktop_read_back(const std::string& exec_value) {
    CHandle<GKeyFile, g_key_file_free> keys(g_key_file_new());
    const std::string text = "[Desktop Entry]\nExec=" + exec_value + "\n";
    EXPECT_TRUE(g_key_file_load_from_data(keys.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
    CHandle<char, g_free> exec(g_key_file_get_string(keys.get(), "Desktop Entry", "Exec", nullptr));
    if (!exec) return {};
    int argc = 0;
    char** argv = nullptr;
    if (!g_shell_parse_argv(exec.get(), &argc, &argv, nullptr)) return {"<unparsable>"};
    std::vector<std::string> out(argv, argv + argc);
    g_strfreev(argv);
    return out;
}

TEST(ExecQuoting, QuotesAndEscapesAsDesktopEntriesRequire) {
    struct Case {
        std::string argument;
        std::string expected;  // as it appears in the file
    };
    const std::vector<Case> cases = {
        {"/usr/bin/talix-os", "/usr/bin/talix-os"},
        {"--background", "--background"},
        {"/opt/Talix Apps/talix-os", "\"/opt/Talix Apps/talix-os\""},
        {"", "\"\""},
        {"/opt/it's/talix-os", "\"/opt/it's/talix-os\""},
        {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
        {"/opt/$HOME/x", "\"/opt/\\\\$HOME/x\""},
        {"/opt/a`id`", "\"/opt/a\\\\`id\\\\`\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/semi;colon&(x)|y", "\"/opt/semi;colon&(x)|y\""},
        {"/opt/tab\there", "\"/opt/tab\\there\""},
        {"/opt/line\nbreak", "\"/opt/line\\nbreak\""},
        {"/opt/naïve/talix-os", "/opt/naïve/talix-os"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        auto quoted = quote_exec_argument(c.argument);
        ASSERT_TRUE(quoted.has_value()) << quoted.error();
        EXPECT_EQ(*quoted, c.expected);
        EXPECT_EQ(desktop_read_back(*quoted), std::vector<std::string>{c.argument});
    }
}

TEST(ExecQuoting, DoublesPercentSignsSoTheyAreNotFieldCodes) {
    auto plain = quote_exec_argument("/opt/100%/talix-os");
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(*plain, "/opt/100%%/talix-os");
    auto quoted = quote_exec_argument("/opt/100% sure/%f");
    ASSERT_TRUE(quoted.has_value()) << quoted.error();
    EXPECT_EQ(*quoted, "\"/opt/100%% sure/%%f\"");
}

TEST(ExecQuoting, RefusesTextADesktopFileCannotHold) {
    for (const std::string& argument : {std::string("/opt/\x01/x"), std::string("/opt/\x7f"),
                                        std::string("/opt/\xff\xfe"), std::string("/opt/a\0b", 8)}) {
        SCOPED_TRACE(::testing::PrintToString(argument));
        EXPECT_FALSE(quote_exec_argument(argument).has_value());
    }
}

class LaunchAtLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("talix-autostart");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_env.set("XDG_CONFIG_HOME", m_dir->file("config"));
        m_env.unset("APPIMAGE");
    }

    std::filesystem::path entry() const { return m_dir->path() / "config" / "autostart" / "talix-os.desktop"; }

    std::optional<test::TempDir> m_dir;
    test::ScopedEnv m_env;
};

TEST_F(LaunchAtLoginTest, EnableWritesTheEntryThenDisableRemovesIt) {
    LaunchAtLoginSettings settings;
    settings.program = "/opt/Talix Apps/talix-os";
    const LaunchAtLogin launcher(settings);
    const std::string expected =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name=TALIX OS\n"
        "Exec=\"/opt/Talix Apps/talix-os\" --background\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";

    ASSERT_EQ(launcher.is_enabled(), Result<bool>(false));
    for (int round = 0; round < 2; ++round) {  // enabling again changes nothing
        SCOPED_TRACE(round);
        auto enabled = launcher.enable();
        ASSERT_TRUE(enabled.has_value()) << enabled.error();
        auto text = test::read_text_file(entry());
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, expected);
        struct stat info {};
        ASSERT_EQ(::stat(entry().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u);
        EXPECT_EQ(launcher.is_enabled(), Result<bool>(true));
    }
    // Only the entry is in the folder: no temporary file left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry().parent_path()),
                            std::filesystem::directory_iterator()),
              1);

    for (int round = 0; round < 2; ++round) {  // disabling a missing entry succeeds
        SCOPED_TRACE(round);
        auto disabled = launcher.disable();
        ASSERT_TRUE(disabled.has_value()) << disabled.error();
        EXPECT_FALSE(std::filesystem::exists(entry()));
        EXPECT_EQ(launcher.is_enabled(), Result<bool>(false));
    }
}

TEST_F(LaunchAtLoginTest, EntryStartsThisProgramOrItsPackage) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    auto own = own_program_path();
    ASSERT_TRUE(own.has_value()) << own.error();
    EXPECT_EQ(*own, self);
    auto text = LaunchAtLogin().entry_text();
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_NE(text->find("\nExec=" + *quote_exec_argument(self.native()) + " --background\n"), std::string::npos)
        << *text;

    // A packaged run names the package file, not its temporary mount.
    auto package = m_dir->write_file("My Apps/TALIX OS.AppImage", "", 0755);
    ASSERT_TRUE(package.has_value()) << package.error();
    m_env.set("APPIMAGE", package->native());
    text = LaunchAtLogin().entry_text();
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_NE(text->find("\nExec=\"" + package->native() + "\" --background\n"), std::string::npos) << *text;
}

TEST_F(LaunchAtLoginTest, AutostartFolderFollowsTheBaseDirectoryRules) {
    m_env.set("HOME", "/home/someone");
    struct Case {
        std::optional<std::string> xdg_config_home;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/srv/config", "/srv/config/autostart"},
        {std::nullopt, "/home/someone/.config/autostart"},
        {"", "/home/someone/.config/autostart"},
        {"relative/config", "/home/someone/.config/autostart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg_config_home.value_or("<unset>"));
        if (c.xdg_config_home)
            m_env.set("XDG_CONFIG_HOME", *c.xdg_config_home);
        else
            m_env.unset("XDG_CONFIG_HOME");
        EXPECT_EQ(autostart_folder(), Result<std::filesystem::path>(c.expected));
    }
}

TEST_F(LaunchAtLoginTest, FolderThatCannotBeCreatedIsAClearError) {
    // A file where the configuration folder should be: no permission trick
    // that root would pass through.
    auto blocker = m_dir->write_file("not-a-folder", "x");
    ASSERT_TRUE(blocker.has_value()) << blocker.error();
    m_env.set("XDG_CONFIG_HOME", blocker->native());
    LaunchAtLoginSettings settings;
    settings.program = "/usr/bin/talix-os";
    auto enabled = LaunchAtLogin(settings).enable();
    ASSERT_FALSE(enabled.has_value());
    EXPECT_EQ(enabled.error().rfind("Could not create the autostart folder " + blocker->native() + "/autostart: ", 0),
              0u)
        << enabled.error();
    EXPECT_EQ(LaunchAtLogin(settings).is_enabled(), Result<bool>(false));
}

TEST_F(LaunchAtLoginTest, EntriesSwitchedOffByTheDesktopAreNotEnabled) {
    struct Case {
        std::string name;
        std::string text;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"ours", "[Desktop Entry]\nType=Application\nExec=/x\nX-GNOME-Autostart-enabled=true\n", true},
        {"no GNOME key", "[Desktop Entry]\nType=Application\nExec=/x\n", true},
        {"switched off", "[Desktop Entry]\nType=Application\nExec=/x\nX-GNOME-Autostart-enabled=false\n", false},
        {"hidden", "[Desktop Entry]\nType=Application\nExec=/x\nHidden=true\n", false},
        {"not a desktop entry", "just some text\n", false},
        {"other group only", "[Something]\nExec=/x\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(entry().parent_path());
        auto written = m_dir->write_file("config/autostart/talix-os.desktop", c.text);
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(LaunchAtLogin().is_enabled(), Result<bool>(c.enabled));
    }
}

TEST_F(LaunchAtLoginTest, AFolderInPlaceOfTheEntryIsNeitherEnabledNorRemoved) {
    std::filesystem::create_directories(entry());
    EXPECT_EQ(LaunchAtLogin().is_enabled(), Result<bool>(false));
    auto disabled = LaunchAtLogin().disable();
    ASSERT_FALSE(disabled.has_value());
    EXPECT_EQ(disabled.error().rfind("Could not remove the launch-at-login entry " + entry().native() + ": ", 0), 0u)
        << disabled.error();
    EXPECT_TRUE(std::filesystem::is_directory(entry()));
}

TEST_F(LaunchAtLoginTest, RefusesFileNamesThatLeaveTheAutostartFolder) {
    for (const char* name : {"../evil.desktop", "sub/talix.desktop", "talix-os", "", ".desktop/.."}) {
        SCOPED_TRACE(name);
        LaunchAtLoginSettings settings;
        settings.file_name = name;
        settings.program = "/usr/bin/talix-os";
        EXPECT_FALSE(LaunchAtLogin(settings).enable().has_value());
        EXPECT_FALSE(LaunchAtLogin(settings).disable().has_value());
    }
    EXPECT_FALSE(std::filesystem::exists(m_dir->path() / "config" / "evil.desktop"));
}

TEST_F(LaunchAtLoginTest, RefusesARelativeProgram) {
    LaunchAtLoginSettings settings;
    settings.program = "talix-os";
    EXPECT_FALSE(LaunchAtLogin(settings).enable().has_value());
    EXPECT_FALSE(std::filesystem::exists(entry()));
}

}  // namespace launch_at_login_test
}  // namespace talix::shell::plugins
