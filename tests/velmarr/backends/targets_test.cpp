// The checks of an SSH computer address and of a remote source folder.
#include "velmarr/backends/remote.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talix::velmarr {
namespace targets_test {

using namespace std::string_literals;

constexpr const char* CHOOSE = "Choose a computer before opening the project.";
constexpr const char* OPTION = "The computer address cannot begin with an SSH option.";
constexpr const char* ONE_HOST = "Use one SSH host or user@host value. Keep ports and options in your SSH configuration.";

TEST(VelmarrSshTarget, CleansOrRefusesWithVelmarrSentences) {
    struct Case {
        std::string input;
        std::string expected;  // the cleaned address or the sentence
        bool ok;
    };
    const std::vector<Case> cases = {
        {"  ada@box  ", "ada@box", true},
        {"ssh ssh  box", "box", true},
        {"build-host.local", "build-host.local", true},
        {"", CHOOSE, false},
        {" \t\n ", CHOOSE, false},
        {"  ssh  ", "ssh", true},
        {"ssh -p 22 box", OPTION, false},
        {"-oProxyCommand=touch /tmp/x", OPTION, false},
        {"box -p 2222", ONE_HOST, false},
        {"box\tother", ONE_HOST, false},
        {"box\u00a0x", ONE_HOST, false},
        {"box\x7f", ONE_HOST, false},
        {"box\u0085x", ONE_HOST, false},
        {"SSH box", ONE_HOST, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto result = validate_velmarr_ssh_target(c.input);
        ASSERT_EQ(result.has_value(), c.ok) << (result ? *result : result.error());
        EXPECT_EQ(c.ok ? *result : result.error(), c.expected);
    }
}

TEST(VelmarrRemotePath, TrimsOrRefuses) {
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
        bool ok;
    };
    std::string control_after_length(5000, 'a');
    control_after_length.append("\x01b");
    const std::vector<Case> cases = {
        {"trimmed", "  /srv/app  ", "/srv/app", true},
        {"relative allowed", "src/app", "src/app", true},
        {"empty", " \t ", "Choose a source folder on the selected computer.", false},
        {"line feed inside", "/srv/\napp", "The source folder contains an invalid control character.", false},
        {"c1 control", "/srv/\u0090", "The source folder contains an invalid control character.", false},
        {"4096 bytes", "/" + std::string(4095, 'a'), "/" + std::string(4095, 'a'), true},
        {"4097 bytes", "/" + std::string(4096, 'a'), "The source folder is too long.", false},
        {"control wins over length", control_after_length,
         "The source folder contains an invalid control character.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = validate_remote_path(c.input);
        ASSERT_EQ(result.has_value(), c.ok) << (result ? *result : result.error());
        EXPECT_EQ(c.ok ? *result : result.error(), c.expected);
    }
}

}  // namespace targets_test
}  // namespace talix::velmarr
