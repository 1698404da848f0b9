// An account transfer driven end to end by the talix program through the
// control socket, against the account-service stand-in: preview, prepare with
// the source's password, execute, the remote status and the rollback with
// the destination's, each password given on standard input. No file keeps a
// password or a token the service issued.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "account_transfer/flow/flow_fixture.h"
#include "local_control/local_control.h"
#include "support/build_tree.h"
#include "support/child_process.h"

#ifndef TALIX_CLI_PROGRAM
#define TALIX_CLI_PROGRAM ""
#endif

namespace talix::local_control::test {
namespace transfer_test {

using namespace account_transfer::flow_fixture;

class TransferThroughTalix : public TransferFlowSuite {
protected:
    void SetUp() override {
        TransferFlowSuite::SetUp();
        if (HasFatalFailure()) return;
        m_runtime = m_dir->path() / "run";
        std::filesystem::create_directory(m_runtime);
        m_env.set("XDG_RUNTIME_DIR", m_runtime.string());
        auto started = start(*m_app);
        ASSERT_TRUE(started) << started.error();
    }
    void TearDown() override {
        stop();
        TransferFlowSuite::TearDown();
    }

    // The results of one talix run; a failed run fails the test.
    json::Value talix(std::vector<std::string> args, std::string_view password = {}) {
        args.insert(args.begin(), TALIX_CLI_PROGRAM);
        auto ran = talix::test::run_command(args, std::chrono::seconds(120),
                                            std::vector<std::string>{"XDG_RUNTIME_DIR=" + m_runtime.string()},
                                            password.empty() ? std::string() : std::string(password) + "\n");
        EXPECT_TRUE(ran) << ran.error();
        if (!ran) return {};
        EXPECT_EQ(ran->exit_code, 0) << ran->output;
        auto reply = json::parse_strict(ran->output);
        EXPECT_TRUE(reply) << ran->output;
        return reply && reply->contains("results") ? (*reply)["results"] : json::Value();
    }

    std::filesystem::path m_runtime;
};

TEST_F(TransferThroughTalix, PreviewPrepareExecuteStatusAndRollback) {
    const auto preview = talix({"accounts", "transfer", "preview", "--from", std::string(SOURCE)});
    EXPECT_EQ(preview["blocked"], false) << preview.dump();
    ASSERT_TRUE(preview.contains("plan")) << preview.dump();
    // Both accounts attached the home's agent folders: the plan keeps the
    // destination's own sources and nothing stands in prepare's way.
    EXPECT_FALSE(preview.contains("planError")) << preview["planError"].dump();
    for (const auto& table : preview["plan"]["tables"])
        if (table["table"] == "session_sources") EXPECT_EQ(table["alreadyPresent"], 2) << table.dump();

    const auto prepared = talix({"accounts", "transfer", "prepare", "--from", std::string(SOURCE), "--source-login",
                                 std::string(SOURCE_LOGIN), "--destination-email", std::string(DESTINATION_LOGIN)},
                                SOURCE_PASSWORD);
    ASSERT_TRUE(prepared.contains("transferId")) << prepared.dump();
    const std::string id = prepared["transferId"];

    const auto executed = talix({"accounts", "transfer", "execute", "--transfer", id, "--destination-email",
                                 std::string(DESTINATION_LOGIN)},
                                DESTINATION_PASSWORD);
    EXPECT_EQ(executed["status"], "completed") << executed.dump();
    EXPECT_EQ(destination_plans(), PLAN_ROWS);
    EXPECT_EQ(destination_memories(), MEMORY_RECORDS);

    const auto status = talix({"accounts", "transfer", "status", "--transfer", id, "--remote", "--destination-email",
                               std::string(DESTINATION_LOGIN)},
                              DESTINATION_PASSWORD);
    EXPECT_EQ(status["status"], "completed") << status.dump();
    EXPECT_EQ(status["service"]["status"], "completed") << status.dump();

    const auto rolled = talix({"accounts", "transfer", "rollback", "--transfer", id, "--destination-email",
                               std::string(DESTINATION_LOGIN)},
                              DESTINATION_PASSWORD);
    EXPECT_EQ(rolled["removedRows"], PLAN_ROWS + MEMORY_RECORDS) << rolled.dump();
    EXPECT_EQ(destination_plans(), 0);

    std::vector<std::string> secrets{std::string(SOURCE_PASSWORD), std::string(DESTINATION_PASSWORD)};
    for (const auto& token : m_service->issued_tokens()) secrets.push_back(token);
    EXPECT_EQ(files_holding(secrets), std::vector<std::string>{});
}

// Regression: on a terminal a preview printed every counted table, one field
// a line (thousands of lines for an account with no data at all), where the
// window says it in a sentence. It prints what would come in and the next
// step; --rows gives every table, and a pipe keeps the reply line.
TEST_F(TransferThroughTalix, OnATerminalThePreviewIsItsSummaryAndTheNextStep) {
    const auto on_terminal = [&](const std::string& words) {
        // util-linux script gives the program a pseudo-terminal for its output.
        auto ran = talix::test::run_command({"script", "-qec", std::string("'") + TALIX_CLI_PROGRAM + "' " + words, "/dev/null"},
                                            std::chrono::seconds(120),
                                            std::vector<std::string>{"XDG_RUNTIME_DIR=" + m_runtime.string()}, std::string());
        EXPECT_TRUE(ran) << ran.error();
        if (!ran) return std::string();
        EXPECT_EQ(ran->exit_code, 0) << ran->output;
        std::string out = ran->output;
        for (std::size_t at; (at = out.find("\r\n")) != std::string::npos;) out.replace(at, 2, "\n");
        return out;
    };
    const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    const std::string source(SOURCE);

    const std::string summary = on_terminal("accounts transfer preview --from " + source);
    EXPECT_NE(summary.find(" records of " + source + " would come into " + std::string(DESTINATION) + ":\n"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("  Velmarr › authored task plans: " + std::to_string(PLAN_ROWS) + "\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("Next: talix accounts transfer prepare --from " + source +
                           " --source-login NAME --destination-email EMAIL\n"),
              std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("sourceCount"), std::string::npos) << summary;
    EXPECT_LT(lines(summary), 20) << summary;

    const std::string empty = on_terminal("accounts transfer preview --from account.123");
    EXPECT_EQ(empty, "account.123 has no data on this computer, so there is nothing to move into " +
                         std::string(DESTINATION) +
                         ".\nEvery counted table: talix accounts transfer preview --from account.123 --rows (or "
                         "--json).\n");

    const std::string every = on_terminal("accounts transfer preview --from account.123 --rows");
    EXPECT_TRUE(every.starts_with("results:\n  blocked: false\n  from: account.123\n")) << every.substr(0, 200);
    EXPECT_NE(every.find("sourceCount: 0"), std::string::npos);

    const auto piped = talix({"accounts", "transfer", "preview", "--from", "account.123"});
    EXPECT_EQ(piped["from"], "account.123");
    EXPECT_TRUE(piped.contains("rows"));
}

// Regression: with the key vault locked, connect answered the bare code
// vault_locked_unlock_to_manage; on a terminal and in the --json line the
// refusal is its sentence, the code kept beside it for scripts.
TEST_F(TransferThroughTalix, ConnectWithTheVaultLockedSaysHowToUnlockIt) {
    const std::string sentence = "The key vault is locked. Unlock it in TALIX OS (Key vault › Unlock) and try again.";
    auto json = talix::test::run_command({TALIX_CLI_PROGRAM, "connect", "claude", "--json"}, std::chrono::seconds(120),
                                         std::vector<std::string>{"XDG_RUNTIME_DIR=" + m_runtime.string()}, std::string());
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(json->exit_code, 1);
    EXPECT_EQ(json->output, "{\"error\":\"" + sentence + "\",\"code\":\"vault_locked_unlock_to_manage\"}\n");
    auto terminal = talix::test::run_command({"script", "-qec", std::string("'") + TALIX_CLI_PROGRAM + "' connect claude",
                                              "/dev/null"},
                                             std::chrono::seconds(120),
                                             std::vector<std::string>{"XDG_RUNTIME_DIR=" + m_runtime.string()}, std::string());
    ASSERT_TRUE(terminal) << terminal.error();
    EXPECT_EQ(terminal->output, "talix: " + sentence + "\r\n");
}

}  // namespace transfer_test
}  // namespace talix::local_control::test
