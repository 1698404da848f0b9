// SystemProbe: host name and OS label from files and environment of the
// test's own making.
#include "machines/local_machine.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace talix::machines::local_machine {
namespace local_machine_test {

SystemProbe probe_with(const test::TempDir& dir, std::optional<std::string> hostname_file,
                       std::optional<std::string> os_release, std::map<std::string, std::string> env) {
    SystemProbe::Sources sources;
    sources.hostname_file = dir.file("hostname");
    sources.os_release_file = dir.file("os-release");
    std::filesystem::remove(sources.hostname_file);
    std::filesystem::remove(sources.os_release_file);
    if (hostname_file) {
        EXPECT_TRUE(dir.write_file("hostname", *hostname_file).has_value());
    }
    if (os_release) {
        EXPECT_TRUE(dir.write_file("os-release", *os_release).has_value());
    }
    sources.environment = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    return SystemProbe(std::move(sources));
}

TEST(SystemProbe, HostnameFromFileThenEnvironment) {
    auto dir = test::TempDir::create("talix-probe");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::map<std::string, std::string> env;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"file, trimmed", "  box-1\n", {{"HOSTNAME", "env"}}, "box-1"},
        {"blank file falls to HOSTNAME", " \n\t\u00A0\n", {{"HOSTNAME", "  envhost \n"}}, "envhost"},
        {"missing file, empty HOSTNAME", std::nullopt, {{"HOSTNAME", " "}, {"COMPUTERNAME", "win"}}, "win"},
        {"HOSTNAME before COMPUTERNAME", std::nullopt, {{"HOSTNAME", "h"}, {"COMPUTERNAME", "c"}}, "h"},
        {"nothing anywhere", std::nullopt, {}, std::nullopt},
        {"only blanks", "\n", {{"HOSTNAME", ""}, {"COMPUTERNAME", "\u3000"}}, std::nullopt},
        {"invalid bytes repaired", "bo\xffx\n", {}, "bo\uFFFDx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe_with(*dir, c.file, std::nullopt, c.env).hostname(), c.expected);
    }
}

TEST(SystemProbe, OsLabelFromPrettyName) {
    auto dir = test::TempDir::create("talix-probe");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::string expected;
    };
    const Case cases[] = {
        {"debian",
         "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"unquoted", "PRETTY_NAME=Alpine Linux v3.19", "Alpine Linux v3.19"},
        {"empty first value is skipped", "PRETTY_NAME=\"\"\nPRETTY_NAME=  \"Second\"  \n", "Second"},
        {"crlf line ends", "PRETTY_NAME=\"Arch Linux\"\r\n", "Arch Linux"},
        {"first usable one wins", "PRETTY_NAME=One\nPRETTY_NAME=Two\n", "One"},
        {"indented key does not count", " PRETTY_NAME=Hidden\n", "Linux"},
        {"other keys only", "NAME=Debian\nVERSION=12\n", "Linux"},
        {"empty file", "", "Linux"},
        {"missing file", std::nullopt, "Linux"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe_with(*dir, std::nullopt, c.file, {}).os_label(), c.expected);
    }
}

}  // namespace local_machine_test
}  // namespace talix::machines::local_machine
