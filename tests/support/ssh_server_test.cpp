// SshServer: a real sshd on loopback reached through the generated wrapper.
#include "support/ssh_server.h"

#include "support/scoped_env.h"

#include <gtest/gtest.h>

namespace talix::test {
namespace ssh_server_test {

TEST(SshServer, WrapperRunsRemoteCommands) {
    auto server = SshServer::start();
    ASSERT_TRUE(server.has_value()) << server.error();
    const SshServer& ssh = **server;

    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::optional<std::vector<std::string>> env;
        int exit_code;
        std::string output;
    };
    const std::string wrapper = ssh.ssh_wrapper().string();
    const std::string alias(SshServer::HOST_ALIAS);
    const Case cases[] = {
        {"wrapper by path", {wrapper, alias, "echo", "hello"}, std::nullopt, 0, "hello\n"},
        // Code that runs plain `ssh` finds the wrapper first on PATH.
        {"plain ssh found on PATH",
         {"/bin/sh", "-c", "ssh " + alias + " echo hello"},
         environment_with({{"PATH", ssh.path_with_wrapper()}}),
         0,
         "hello\n"},
        {"remote exit code comes back", {wrapper, alias, "exit 3"}, std::nullopt, 3, ""},
        {"remote user is the current user", {wrapper, alias, "id -un"}, std::nullopt, 0, ssh.user() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_command(c.argv, std::chrono::seconds(60), c.env);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->exit_code, c.exit_code) << result->output;
        EXPECT_EQ(result->output, c.output);
    }
}

TEST(SshServer, UnknownHostKeyIsRefused) {
    auto server = SshServer::start();
    ASSERT_TRUE(server.has_value()) << server.error();
    // The same connection with nothing trusted must fail: host key checking
    // is strict and never falls back to asking or accepting.
    auto result = (*server)->run({"echo", "hello"}, {"-o", "UserKnownHostsFile=/dev/null"});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_NE(result->exit_code, 0);
    EXPECT_NE(result->output.find("Host key verification failed"), std::string::npos) << result->output;
    EXPECT_EQ(result->output.find("hello"), std::string::npos);
}

TEST(SshServer, ParallelServersAreIndependentAndStopCleanly) {
    std::filesystem::path first_dir;
    {
        auto first = SshServer::start();
        ASSERT_TRUE(first.has_value()) << first.error();
        auto second = SshServer::start();
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_NE((*first)->port(), (*second)->port());
        first_dir = (*first)->ssh_config().parent_path();
        for (const auto* server : {first->get(), second->get()}) {
            auto result = server->run({"echo", "port", std::to_string(server->port())});
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->output, "port " + std::to_string(server->port()) + "\n");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(first_dir));
}

}  // namespace ssh_server_test
}  // namespace talix::test
