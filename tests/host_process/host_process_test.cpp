// The clean launcher's rules: the "inside" test, cleaning of the package's
// variables, the host lookup and the commands it builds. These tests change
// the process environment (restored after each test) and run serially.
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "host_process/host_process.h"
#include "process/capture.h"
#include "process/test_support.h"

namespace talix::host_process {
namespace host_process_test {

using namespace std::chrono_literals;
using process::Command;
using process::testing::read_file;
using process::testing::ScopedEnvironment;
using process::testing::set_or_unset;
using process::testing::TempDir;
using process::testing::write_file;

using Edits = Command::EnvEdits;
using Opt = std::optional<std::string>;

std::vector<std::string> launcher_variables() {
    std::vector<std::string> names{"APPDIR", "APPIMAGE"};
    for (const auto& variable : PACKAGE_SENSITIVE_VARIABLES) names.emplace_back(variable.name);
    return names;
}

class HostProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& name : launcher_variables()) ::unsetenv(name.c_str());
    }

    // A package folder with a decoy python3 and sh, and folders outside it.
    void make_package() {
        write_file(pkg() + "/usr/bin/python3", "#!/bin/sh\necho decoy > '" + marker() + "'\necho ok\n", 0755);
        write_file(pkg() + "/usr/bin/sh", "#!/bin/sh\necho decoy > '" + marker() + "'\n", 0755);
    }
    std::string pkg() const { return m_root / "pkg"; }
    std::string marker() const { return m_root / "decoy-ran"; }
    std::string at(std::string_view tail) const { return m_root / tail; }

    ScopedEnvironment m_restore{launcher_variables()};
    TempDir m_root;
};

TEST_F(HostProcessTest, LiesInsideComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool inside;
    };
    const Case cases[] = {
        {"/opt/pkg/usr/bin", "/opt/pkg", true},
        {"/opt/pkg", "/opt/pkg", true},
        {"/opt/pkgs/bin", "/opt/pkg", false},
        {"/opt/pk", "/opt/pkg", false},
        {"/opt", "/opt/pkg", false},
        {"//opt///pkg//usr/", "/opt/pkg/", true},
        {"/opt/pkg/usr", "/opt//pkg//", true},
        {"/opt/./pkg/usr", "/opt/pkg", true},
        {"opt/pkg/usr", "/opt/pkg", false},
        {"./opt/pkg", "/opt/pkg", false},
        {"", "/opt/pkg", false},
        {"/usr/bin", "/", true},
        {"/opt/pkg/\xff/lib", "/opt/pkg", true},
        {"/opt/pkg\xff/lib", "/opt/pkg", false},
        {"rel/pkg/bin", "rel/pkg", true},
        {"/rel/pkg/bin", "rel/pkg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
        EXPECT_EQ(lies_inside(c.path, c.folder), c.inside);
    }
}

TEST_F(HostProcessTest, CleanedValueDropsPackageEntries) {
    struct Case {
        const char* name;
        std::string value;
        Opt expected;
    };
    const Case cases[] = {
        {"PATH", "/opt/pkg/usr/bin:/usr/local/bin:/usr/bin", "/usr/local/bin:/usr/bin"},
        {"PATH", "/usr/bin:/bin", "/usr/bin:/bin"},
        {"PATH", "/opt/pkg/usr/bin", std::nullopt},
        {"PATH", "/opt/pkg/usr/bin:/opt/pkg/bin", std::nullopt},
        {"PATH", "/opt/pkg/usr/bin:", std::nullopt},  // only an empty entry is left
        {"PATH", "", std::nullopt},
        {"PATH", ":/usr/bin", ":/usr/bin"},
        {"PATH", "/opt//pkg/lib::/usr/lib", ":/usr/lib"},
        {"PATH", "/opt/pkgs/bin:/opt/pkg", "/opt/pkgs/bin"},
        {"LD_LIBRARY_PATH", "/opt/pkg/usr/lib:rel/lib", "rel/lib"},
        {"XDG_DATA_DIRS", "/opt/pkg/\xff:/usr/\xfe/share", "/usr/\xfe/share"},
        {"SOME_OTHER_LIST", "/opt/pkg/a:/b", "/b"},
        {"PYTHONHOME", "/opt/pkg/usr", std::nullopt},
        {"PYTHONHOME", "/opt/pkg", std::nullopt},
        {"PYTHONHOME", "/usr", "/usr"},
        {"PYTHONHOME", "", ""},
        {"GDK_PIXBUF_MODULE_FILE", "/opt/pkg/usr/lib/loaders.cache", std::nullopt},
        // A single path is never split: "pkg:" is not the component "pkg".
        {"GDK_PIXBUF_MODULE_FILE", "/opt/pkg:/usr", "/opt/pkg:/usr"},
        {"GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas", "/usr/share/glib-2.0/schemas"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        EXPECT_EQ(cleaned_value(c.name, c.value, "/opt/pkg"), c.expected);
    }
}

TEST_F(HostProcessTest, EnvironmentValueAndBundledProgramFollowThePackageState) {
    struct Case {
        const char* state;
        Opt appdir;
        Opt appimage;
        const char* name;
        const char* value;
        Opt expected;
    };
    const Opt none;
    const Opt dir = "/opt/pkg";
    const Opt image = "/home/u/TALIX.AppImage";
    const Case cases[] = {
        {"not packaged", none, none, "PATH", "/opt/pkg/usr/bin:/usr/bin", "/opt/pkg/usr/bin:/usr/bin"},
        {"not packaged", none, none, "PYTHONHOME", "/opt/pkg/usr", "/opt/pkg/usr"},
        {"APPIMAGE only", none, image, "PYTHONHOME", "/usr", std::nullopt},
        {"APPIMAGE only", none, image, "GSETTINGS_SCHEMA_DIR", "/usr/share", std::nullopt},
        {"APPIMAGE only", none, image, "GDK_PIXBUF_MODULE_FILE", "/x", std::nullopt},
        {"APPIMAGE only", none, image, "PATH", "/opt/pkg/usr/bin:/usr/bin", "/opt/pkg/usr/bin:/usr/bin"},
        {"APPIMAGE only", none, image, "PYTHONPATH", "/opt/pkg/py", "/opt/pkg/py"},
        {"APPDIR", dir, none, "PATH", "/opt/pkg/usr/bin:/usr/bin", "/usr/bin"},
        {"APPDIR", dir, none, "LD_LIBRARY_PATH", "/opt/pkg/usr/lib", std::nullopt},
        {"APPDIR", dir, none, "PYTHONHOME", "/opt/pkg/usr", std::nullopt},
        {"APPDIR", dir, none, "PYTHONHOME", "/usr", "/usr"},
        {"APPDIR", dir, none, "HOME", "/opt/pkg/home", "/opt/pkg/home"},
        {"APPDIR and APPIMAGE", dir, image, "QT_PLUGIN_PATH", "/opt/pkg/qt:/usr/lib/qt", "/usr/lib/qt"},
        {"APPDIR and APPIMAGE", dir, image, "GIO_EXTRA_MODULES", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + ": " + c.name + "=" + c.value);
        set_or_unset("APPDIR", c.appdir);
        set_or_unset("APPIMAGE", c.appimage);
        EXPECT_EQ(host_environment_value(c.name, c.value), c.expected);
    }

    struct BundledCase {
        Opt appdir;
        Opt appimage;
        const char* program;
        bool bundled;
    };
    const BundledCase bundled[] = {
        {none, none, "/opt/pkg/usr/bin/tool", false},
        {none, image, "/opt/pkg/usr/bin/tool", false},
        {dir, none, "/opt/pkg/usr/bin/tool", true},
        {dir, image, "/opt/pkg//usr/bin/tool", true},
        {dir, none, "/opt/pkgs/bin/tool", false},
        {dir, none, "opt/pkg/usr/bin/tool", false},
        {dir, none, "tool", false},
    };
    for (const auto& c : bundled) {
        SCOPED_TRACE(c.program);
        set_or_unset("APPDIR", c.appdir);
        set_or_unset("APPIMAGE", c.appimage);
        EXPECT_EQ(is_bundled_program(c.program), c.bundled);
    }
}

TEST_F(HostProcessTest, ResolveFindsTheFirstHostProgramOutsideThePackage) {
    make_package();
    namespace fs = std::filesystem;
    auto exec = [](const std::string& path, mode_t mode = 0755) { write_file(path, "#!/bin/sh\nexit 0\n", mode); };
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string program;
        Opt search;
        Opt expected;
    };
    const std::string pkg_bin = pkg() + "/usr/bin";
    const Case cases[] = {
        {"first executable after the package entry",
         [&] { exec(at("a/python3")); exec(at("b/python3")); },
         "python3", pkg_bin + ":" + at("a") + ":" + at("b"), at("a/python3")},
        {"a file without execute bits is skipped",
         [&] { exec(at("a/python3"), 0644); exec(at("b/python3")); },
         "python3", at("a") + ":" + at("b"), at("b/python3")},
        {"the other-execute bit alone is enough",
         [&] { exec(at("a/python3"), 0601); },
         "python3", at("a"), at("a/python3")},
        {"a folder named like the program is skipped",
         [&] { fs::create_directories(at("a/python3")); exec(at("b/python3")); },
         "python3", at("a") + ":" + at("b"), at("b/python3")},
        {"a link whose target is in the package is skipped",
         [&] { fs::create_directories(at("a")); fs::create_symlink(pkg_bin + "/python3", at("a/python3"));
               exec(at("b/python3")); },
         "python3", at("a") + ":" + at("b"), at("b/python3")},
        {"a search entry that links into the package is skipped",
         [&] { fs::create_directory_symlink(pkg_bin, at("link")); exec(at("b/python3")); },
         "python3", at("link") + ":" + at("b"), at("b/python3")},
        {"a dangling link is skipped",
         [&] { fs::create_directories(at("a")); fs::create_symlink(at("nowhere"), at("a/python3"));
               exec(at("b/python3")); },
         "python3", at("a") + ":" + at("b"), at("b/python3")},
        {"the candidate is returned as formed, not resolved",
         [&] { exec(at("c/real-python")); fs::create_directories(at("a"));
               fs::create_symlink(at("c/real-python"), at("a/python3")); },
         "python3", at("a"), at("a/python3")},
        {"nothing outside the package gives the not-found path",
         [&] { fs::create_directories(at("a")); },
         "talix-missing-tool", pkg_bin + ":" + at("a"),
         pkg() + "/__talix_host_command_not_found__/talix-missing-tool"},
        {"every entry inside the package falls back to /usr/bin:/bin",
         [] {}, "sh", pkg_bin + ":" + pkg() + "/bin", "/usr/bin/sh"},
        {"no search path falls back to /usr/bin:/bin", [] {}, "sh", std::nullopt, "/usr/bin/sh"},
        {"an empty search path falls back to /usr/bin:/bin", [] {}, "sh", "", "/usr/bin/sh"},
        {"an absolute program is never searched", [] {}, "/usr/bin/python3", at("a"), std::nullopt},
        {"a relative program with a slash is never searched", [] {}, "bin/python3", at("a"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* folder : {"a", "b", "c", "link", "nowhere"}) fs::remove_all(at(folder));
        c.setup();
        auto search = c.search ? std::optional<std::string_view>(*c.search) : std::nullopt;
        EXPECT_EQ(resolve_host_program(c.program, pkg(), search), c.expected);
    }
}

TEST_F(HostProcessTest, RelativeSearchEntriesResolveAgainstTheCurrentFolder) {
    make_package();
    write_file(at("python3"), "#!/bin/sh\n", 0755);
    write_file(at("rel/python3"), "#!/bin/sh\n", 0755);
    const std::string before = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(m_root.path().c_str()), 0);
    struct Case {
        const char* name;
        std::string search;
        std::string expected;
    };
    const Case cases[] = {
        {"an empty entry is the current folder", pkg() + "/usr/bin::/usr/bin", at("python3")},
        {"a relative entry", "rel:/usr/bin", at("rel/python3")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_host_program("python3", pkg(), c.search), c.expected);
    }
    ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST_F(HostProcessTest, HostCommandResolvesAndCleansPerPackageState) {
    make_package();
    write_file(at("a/python3"), "#!/bin/sh\n", 0755);
    write_file(at("b/python3"), "#!/bin/sh\n", 0755);
    const std::string pkg_bin = pkg() + "/usr/bin";
    const std::string process_path = pkg_bin + ":" + at("a") + ":/usr/bin";
    ::setenv("PATH", process_path.c_str(), 1);
    ::setenv("PYTHONHOME", (pkg() + "/usr").c_str(), 1);
    ::setenv("PYTHONPATH", (pkg() + "/usr/lib/py:" + at("py")).c_str(), 1);
    ::setenv("LD_LIBRARY_PATH", (pkg() + "/usr/lib").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", "/usr/share", 1);
    ::setenv("GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas", 1);

    const Edits cleaned{{"PATH", at("a") + ":/usr/bin"},
                        {"PYTHONHOME", std::nullopt},
                        {"PYTHONPATH", at("py")},
                        {"LD_LIBRARY_PATH", std::nullopt}};
    const Edits appimage_only{
        {"PYTHONHOME", std::nullopt}, {"GDK_PIXBUF_MODULE_FILE", std::nullopt}, {"GSETTINGS_SCHEMA_DIR", std::nullopt}};
    const Opt none;
    struct Case {
        const char* name;
        Opt appdir;
        Opt appimage;
        std::function<Command()> build;
        std::string program;
        Edits edits;
    };
    const Case cases[] = {
        {"not packaged: as named, environment untouched", none, none, [] { return host_command("python3"); },
         "python3", {}},
        {"APPIMAGE only: not searched, three single paths removed", none, at("TALIX.AppImage"),
         [] { return host_command("python3"); }, "python3", appimage_only},
        {"APPDIR: found outside the package, environment cleaned", pkg(), none,
         [] { return host_command("python3"); }, at("a/python3"), cleaned},
        {"APPDIR: the search path steers only the lookup", pkg(), at("TALIX.AppImage"),
         [&] { return host_command_with_path("python3", at("b")); }, at("b/python3"), cleaned},
        {"APPDIR: no search path uses /usr/bin:/bin", pkg(), none,
         [] { return host_command_with_path("sh", std::nullopt); }, "/usr/bin/sh", cleaned},
        {"APPDIR: a program inside the package keeps everything", pkg(), none,
         [&] { return host_command(pkg_bin + "/python3"); }, pkg_bin + "/python3", {}},
        {"APPDIR: an absolute host path is used as given, cleaned", pkg(), none,
         [] { return host_command("/usr/bin/env"); }, "/usr/bin/env", cleaned},
        {"APPDIR: a relative path is never searched, cleaned", pkg(), none,
         [] { return host_command("bin/tool"); }, "bin/tool", cleaned},
        {"APPDIR: an unresolvable program names the not-found path", pkg(), none,
         [] { return host_command("talix-missing-tool"); },
         pkg() + "/__talix_host_command_not_found__/talix-missing-tool", cleaned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_or_unset("APPDIR", c.appdir);
        set_or_unset("APPIMAGE", c.appimage);
        Command command = c.build();
        EXPECT_EQ(command.program(), c.program);
        EXPECT_EQ(command.env_edits(), c.edits);
        EXPECT_FALSE(command.env_cleared());
    }

    // The not-found path really fails to start, with the system's words.
    ::setenv("APPDIR", pkg().c_str(), 1);
    auto started = host_command("talix-missing-tool").spawn();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "No such file or directory");
}

TEST_F(HostProcessTest, AHostChildSeesTheCleanedBytesAndNeverThePackageCopy) {
    make_package();
    const std::string odd_entry = "/usr/\xff\xfe/bin";
    ::setenv("APPDIR", pkg().c_str(), 1);
    ::setenv("PATH", (pkg() + "/usr/bin:" + odd_entry + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("PYTHONHOME", (pkg() + "/usr").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (pkg() + "/usr/share:/usr/share").c_str(), 1);

    Command command = host_command("sh");
    EXPECT_EQ(command.program(), "/usr/bin/sh");
    command.args({"-c", "printf '%s|%s|%s' \"$PATH\" \"${PYTHONHOME-unset}\" \"$XDG_DATA_DIRS\""});
    process::CaptureLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + 120s;
    auto run = process::run_captured(command, limits);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->stdout_bytes, odd_entry + ":/usr/bin:/bin|unset|/usr/share");
    EXPECT_FALSE(std::filesystem::exists(marker()));

    // The environment is read at each call: a later change shows at once.
    ::setenv("PATH", "/bin", 1);
    EXPECT_FALSE(host_command("sh").env_edits().contains("PATH"));
    ::unsetenv("APPDIR");
    EXPECT_EQ(host_command("sh").program(), "sh");
}

}  // namespace host_process_test
}  // namespace talix::host_process
