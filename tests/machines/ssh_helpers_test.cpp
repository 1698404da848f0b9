// Target checking, shell quoting, failure labels and remote parent paths.
#include "machines/ssh.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/capture.h"
#include "process/command.h"
#include "support/temp_dir.h"

namespace talix::machines {
namespace ssh_helpers_test {

constexpr const char* BLANK = "SSH target is blank.";
constexpr const char* OPTION = "SSH target cannot start with an option. Use a host alias from your SSH config.";
constexpr const char* SINGLE =
    "SSH target must be a single host or user@host value. Put ports and options in your SSH config.";
constexpr const char* CONTROL = "SSH target contains an invalid control character.";

TEST(ValidateSshTarget, CleansOrRefuses) {
    struct Case {
        std::string raw;
        std::string target;  // empty: refused
        std::string error;
    };
    const Case cases[] = {
        {"box", "box", ""},
        {"user@host.example", "user@host.example", ""},
        {"  ssh user@host  ", "user@host", ""},
        {"ssh ssh box", "box", ""},
        {"ssh", "ssh", ""},
        {"\u3000ssh box\u00A0", "box", ""},
        {"sshbox", "sshbox", ""},
        {"ssh://user@host:2222", "ssh://user@host:2222", ""},
        // Only the exact back-to-back prefix goes; the rest is one host or nothing.
        {"ssh  ssh box", "", SINGLE},
        {"SSH host", "", SINGLE},
        {"", "", BLANK},
        {"   ", "", BLANK},
        {"\t\n", "", BLANK},
        {"-oProxyCommand=x", "", OPTION},
        {"  -p2222", "", OPTION},
        {"ssh -oProxyCommand=touch_x host", "", OPTION},
        {"host -p 2222", "", SINGLE},
        {"host\tname", "", SINGLE},
        {"host\nProxyCommand=x", "", SINGLE},
        {"host\u0085name", "", SINGLE},
        {"host\u2028name", "", SINGLE},
        {"ho\u0007st", "", CONTROL},
        {"host\x7f", "", CONTROL},
        {"host\u009b", "", CONTROL},
        {std::string("ho\0st", 5), "", CONTROL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("raw: " + c.raw);
        auto result = validate_ssh_target(c.raw);
        if (c.target.empty()) {
            ASSERT_FALSE(result.has_value()) << *result;
            EXPECT_EQ(result.error(), c.error);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, c.target);
        }
    }
}

TEST(ShQuote, KnownForms) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"it's", "'it'\"'\"'s'"},
        {"a b", "'a b'"},
        {"", "''"},
        {"''", "''\"'\"''\"'\"''"},
        {"$HOME", "'$HOME'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sh_quote(c.text), c.quoted);
    }
}

// The quoted text must reach a real shell as exactly one word, unchanged,
// and nothing in it may run.
TEST(ShQuote, RoundTripsHostileTextThroughSh) {
    auto dir = test::TempDir::create("talix-quote");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    const std::string marker = dir->file("ran");
    const std::vector<std::string> texts = {
        "",
        "plain",
        "a b  c",
        "it's",
        "'",
        "''''",
        "'; touch " + marker + "; '",
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "\"$HOME\" ${PATH} $1 $#",
        "back\\slash\\",
        "line one\nline two\n",
        "tab\there",
        "*?[a-z] ~ ! & | < > ( ) { } ;",
        "-n",
        "%s%d%%",
        "caf\u00e9 \u65e5\u672c \U0001F600",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        process::Command sh("/bin/sh");
        sh.args({"-c"}).arg("set -- " + sh_quote(text) + "; printf '%s|' \"$#\"; printf %s \"$1\"");
        sh.current_dir(dir->path().string());
        auto run = process::run_captured(sh, {});
        ASSERT_TRUE(run.has_value()) << run.error();
        EXPECT_TRUE(run->status.success()) << run->stderr_bytes;
        EXPECT_EQ(run->stdout_bytes, "1|" + text);
        EXPECT_EQ(run->stderr_bytes, "");
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ClassifySshFailure, FirstMatchingRowWins) {
    struct Case {
        std::string text;
        std::string label;
    };
    const Case cases[] = {
        {"user@box: Permission denied (publickey,password).", "auth failed"},
        {"Received disconnect: Too many AUTHENTICATION failures", "auth failed"},
        {"no matching PublicKey", "auth failed"},
        {"ssh: Could not resolve hostname nowhere: Name or service not known", "host unresolved"},
        {"ssh: Name or service not known", "host unresolved"},
        {"No such host is known.", "host unresolved"},
        {"ssh: connect to host 10.0.0.1 port 22: Connection timed out", "host unreachable"},
        {"ssh: connect to host box port 22: Operation timed out", "host unreachable"},
        {"ssh: connect to host 127.0.0.1 port 1: Connection refused", "host unreachable"},
        {"connect to host box port 22: No route to host", "host unreachable"},
        {"Host key verification failed.", "host key rejected"},
        {"Permission denied\nConnection refused", "auth failed"},
        {"", "ssh failed"},
        {"bash: line 1: nope: command not found", "ssh failed"},
        // Full Unicode lower-casing: the Kelvin sign lowers to a plain "k".
        {"HOST \u212AEY VERIFICATION FAILED", "host key rejected"},
        {"HOST KEY VERIFICATION FAILED", "host key rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(classify_ssh_failure(c.text), c.label);
    }
}

TEST(RemoteParentPath, TextBeforeLastSlash) {
    struct Case {
        std::string path;
        std::string parent;
    };
    const Case cases[] = {
        {"notes/a.md", "notes"},
        {"a.md", "."},
        {"/a.md", "."},
        {"dir/sub/", "dir/sub"},
        {"/home/me/vault/x.md", "/home/me/vault"},
        {"", "."},
        {"/", "."},
        {"a//b", "a/"},
        {"dir with space/it's.md", "dir with space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(remote_parent_path(c.path), c.parent);
    }
}

TEST(DescribeExit, CodeOrSignal) {
    EXPECT_EQ(describe_exit(0, std::nullopt), "exit status: 0");
    EXPECT_EQ(describe_exit(255, std::nullopt), "exit status: 255");
    EXPECT_EQ(describe_exit(std::nullopt, 9), "signal: 9 (SIGKILL)");
    EXPECT_EQ(describe_exit(std::nullopt, 15), "signal: 15 (SIGTERM)");
}

}  // namespace ssh_helpers_test
}  // namespace talix::machines
