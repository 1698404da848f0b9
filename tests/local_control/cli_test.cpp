// The talix program against a running control socket: one request from its
// words and options, the reply line printed, the exit status telling results
// from errors, and secrets taken only from standard input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "socket_fixture.h"

#ifndef TALIX_CLI_PROGRAM
#define TALIX_CLI_PROGRAM ""
#endif

namespace talix::local_control::test {
namespace cli_test {

class TalixProgram : public ControlSocketFixture {
protected:
    void SetUp() override {
        ControlSocketFixture::SetUp();
        if (HasFatalFailure()) return;
        auto started = start(m_app);
        ASSERT_TRUE(started) << started.error();
    }

    talix::test::CommandOutput talix(const std::vector<std::string>& args, const std::string& input = {}) {
        std::vector<std::string> argv = {TALIX_CLI_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        auto ran = talix::test::run_command(argv, std::chrono::seconds(60), std::nullopt, input);
        EXPECT_TRUE(ran) << ran.error();
        return ran ? *ran : talix::test::CommandOutput{};
    }
};

TEST_F(TalixProgram, PrintsTheReplyLineAndExitsByItsOutcome) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exit_code;
        std::string output_start;
    };
    const Case cases[] = {
        {{"reflex", "status"}, "", 0, "{\"results\":{\"callsToday\":"},
        {{"reflex", "enable"}, "", 1, "{\"error\":\"Add a Pel API key first.\"}\n"},
        {{"memory", "sensitive", "unseal", "--item-id", "a/b"}, "", 1,
         "{\"error\":\"Unsupported local control action or runtimes\"}\n"},
        {{"accounts", "transfer", "preview"}, "", 1, "{\"error\":\"Missing source account\"}\n"},
        // The password comes from standard input; an empty line is no password.
        {{"accounts", "transfer", "execute", "--transfer", "aat_1", "--destination-email", "bo@example.com"}, "\n", 1,
         "{\"error\":\"A password is required for this step\"}\n"},
        {{"accounts", "transfer", "rollback", "--transfer", "bad", "--destination-email", "bo@example.com"}, "pw\n", 1,
         "{\"error\":\"A valid transfer id is required\"}\n"},
        {{"sessions", "nope"}, "", 2, "talix: unknown command \"sessions nope\"; run talix --help for the commands.\n"},
        {{"reflex", "status", "--api-key", "k"}, "", 2, "talix: unknown option --api-key; run talix --help"},
        {{"accounts", "transfer", "complete", "--transfer", "aat_1", "--destination-email", "bo@example.com"}, "", 2,
         "talix: no password was given; run talix --help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const auto ran = talix(c.args, c.input);
        EXPECT_EQ(ran.exit_code, c.exit_code) << ran.output;
        EXPECT_TRUE(ran.output.starts_with(c.output_start)) << ran.output;
    }
}

// Regression: a terminal got the compact JSON line; it gets one field a line,
// and --json keeps the line for scripts.
TEST_F(TalixProgram, OnATerminalTheReplyIsOneFieldALineAndJsonKeepsTheLine) {
    struct Case {
        const char* extra;
        const char* starts;
        const char* contains;
    };
    const Case cases[] = {
        {"", "results:\r\n  callsToday: ", "\r\n  "},
        {" --json", "{\"results\":{\"callsToday\":", "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        // util-linux script gives the program a pseudo-terminal for its output.
        const std::string line = std::string("'") + TALIX_CLI_PROGRAM + "' reflex status" + c.extra;
        auto ran = talix::test::run_command({"script", "-qec", line, "/dev/null"}, std::chrono::seconds(60),
                                            std::nullopt, std::string());
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->exit_code, 0) << ran->output;
        EXPECT_TRUE(ran->output.starts_with(c.starts)) << ran->output;
        EXPECT_NE(ran->output.find(c.contains), std::string::npos) << ran->output;
    }
}

TEST_F(TalixProgram, WithoutARunningApplicationItSaysWhatToDo) {
    stop();
    fs::remove(socket_file());
    const auto ran = talix({"reflex", "status"});
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_EQ(ran.output, "talix: could not reach TALIX OS at " + socket_file().string() +
                              ": No such file or directory. Start TALIX OS and try again.\n");
}

}  // namespace cli_test
}  // namespace talix::local_control::test
