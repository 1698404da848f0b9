// Velmarr's remote command runner against a real loopback sshd, reached
// through the fixture's `ssh` wrapper put first on PATH.
#include "velmarr/backends/remote.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"

namespace talix::velmarr {
namespace remote_test {

const std::string TARGET(test::SshServer::HOST_ALIAS);

class VelmarrRemote : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto server = test::SshServer::start();
        ASSERT_TRUE(server.has_value()) << server.error();
        s_server = std::move(*server).release();
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(s_server, nullptr);
        m_env.set("PATH", s_server->path_with_wrapper());
    }

    static test::SshServer* s_server;
    test::ScopedEnv m_env;
};

test::SshServer* VelmarrRemote::s_server = nullptr;

TEST_F(VelmarrRemote, RunsOneCommandAndReportsItsExit) {
    auto ok = remote_command_output("  ssh " + TARGET + " ", "printf '  out\\n'; printf 'err  ' >&2");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_TRUE(ok->success);
    EXPECT_EQ(ok->stdout_text, "out");
    EXPECT_EQ(ok->stderr_text, "err");

    auto failed = remote_command_output(TARGET, "echo partial; echo 'no such folder' >&2; exit 3");
    ASSERT_TRUE(failed.has_value()) << "a failing remote command is not an error";
    EXPECT_FALSE(failed->success);
    EXPECT_EQ(failed->stdout_text, "partial");
    EXPECT_EQ(failed->stderr_text, "no such folder");
}

TEST_F(VelmarrRemote, CommandTextIsOneRemoteShellLine) {
    // The whole text reaches the remote shell as one line, quoting intact.
    const std::string folder = "/tmp/it's here";
    const std::string quoted = "'/tmp/it'\\''s here'";
    auto out = remote_command_output(TARGET, "printf '%s' " + quoted);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->stdout_text, folder);
}

TEST_F(VelmarrRemote, RefusedAddressNeverStartsSsh) {
    // An address that would be an ssh option is refused before ssh runs: the
    // marker file must not appear.
    auto dir = test::TempDir::create("velmarr-remote");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    const auto marker = dir->path() / "ran";
    auto out = remote_command_output("-oProxyCommand=touch " + marker.string(), "true");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "The computer address cannot begin with an SSH option.");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(VelmarrRemote, SshThatCannotStartOrFinishIsTheReachSentence) {
    {
        auto empty = test::TempDir::create("velmarr-no-ssh");
        ASSERT_TRUE(empty.has_value()) << empty.error();
        test::ScopedEnv env;
        env.set("PATH", empty->path().string());
        auto out = remote_command_output(TARGET, "true");
        ASSERT_FALSE(out.has_value());
        EXPECT_TRUE(out.error().starts_with("TALIX OS could not reach " + TARGET + " over SSH: ")) << out.error();
        EXPECT_EQ(out.error().find("Unable to run ssh"), std::string::npos) << out.error();
    }
    {
        machines::ScopedSshDeadlines short_run({std::chrono::milliseconds(500), std::chrono::milliseconds(200)});
        auto out = remote_command_output(TARGET, "sleep 30");
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), "TALIX OS could not reach " + TARGET +
                                   " over SSH: ssh did not finish within 500 milliseconds and was stopped.");
    }
}

}  // namespace remote_test
}  // namespace talix::velmarr
