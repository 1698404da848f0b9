// Slow work in one lane leaves every other area live, end to end in the real
// window: a remote vault sync over a real sshd on the harness's loopback is
// held inside ssh (a wrapper in front of the test server's `ssh` waits while
// a hold file exists), and meanwhile the Ruvek snapshot, a Ruvek cancel and
// the sign-out, called through the page's bridge, each answer while the sync
// still runs. The sync then finishes once released.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"

namespace talix::e2e {
namespace command_lanes_test {

namespace fs = std::filesystem;

Result<void> write_file(const fs::path& path, const std::string& bytes) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.good()) return fail("could not write " + path.string());
    return {};
}

class CommandLanesWindowTest : public SignedInWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            // sshd listens on the loopback of the harness's network, where the
            // program runs.
            m_server = TRY(test::SshServer::start());
            m_tree.emplace(TRY(test::TempDir::create("talix-lanes-e2e")));
            m_hold = m_tree->path() / "hold";
            m_reached = m_tree->path() / "reached";
            const fs::path wrapper = m_tree->path() / "bin" / "ssh";
            TRY(write_file(wrapper, fmt::format("#!/bin/sh\n"
                                                "if [ -e '{0}' ]; then\n"
                                                "  : > '{1}'\n"
                                                "  while [ -e '{0}' ]; do sleep 0.05; done\n"
                                                "fi\n"
                                                "exec '{2}' \"$@\"\n",
                                                m_hold.string(), m_reached.string(), m_server->ssh_wrapper().string())));
            if (::chmod(wrapper.c_str(), 0755) != 0) return fail("could not make the ssh wrapper executable");
            return std::vector<std::pair<std::string, std::string>>{
                {"PATH", wrapper.parent_path().string() + ":" + m_server->path_with_wrapper()}};
        };
    }

    // The sync's state as the page holds it: "running", "done" or "failed: …".
    Result<std::string> sync_state() {
        auto state = TRY(driver().execute("return String(window.__laneSync);", json::array()));
        return state.get<std::string>();
    }

    void TearDown() override {
        // A held sync must not outlive the test's window.
        std::error_code ignored;
        fs::remove(m_hold, ignored);
        SignedInWindowTest::TearDown();
        m_server.reset();
    }

    std::unique_ptr<test::SshServer> m_server;
    std::optional<test::TempDir> m_tree;
    fs::path m_hold;
    fs::path m_reached;
};

TEST_F(CommandLanesWindowTest, SnapshotCancelAndSignOutAnswerWhileARemoteSyncIsHeld) {
    const fs::path remote = m_tree->path() / "remote vault";
    for (const char* note : {"Index.md", "Plans/Alpha.md", "Plans/Beta.md"})
        ASSERT_TRUE(write_file(remote / note, fmt::format("# {}\n[[Index]]\n", note)));
    auto machine = invoke("save_machine", {{"input",
                                            {{"id", "m-lab"},
                                             {"name", "Lab"},
                                             {"role", "r"},
                                             {"os", "linux"},
                                             {"connectionMode", "ssh"},
                                             {"sshHost", std::string(test::SshServer::HOST_ALIAS)},
                                             {"tags", json::array()}}}});
    ASSERT_TRUE(machine) << failure(machine.error());
    auto configured =
        invoke("configure_memory_vault", {{"input", {{"rootPath", remote.string()}, {"machineId", "m-lab"}}}});
    ASSERT_TRUE(configured) << failure(configured.error());
    ASSERT_EQ((*configured)["memoryVault"]["noteCount"], 3) << configured->dump();

    // The sync starts from the page and is held in its first ssh run.
    ASSERT_TRUE(write_file(m_hold, ""));
    auto started = driver().execute(
        "window.__laneSync = 'running';"
        "window.talix.invoke('sync_memory_vault', {}).then(() => { window.__laneSync = 'done'; },"
        "  (e) => { window.__laneSync = 'failed: ' + String(e && e.message || e); });"
        "return true;",
        json::array());
    ASSERT_TRUE(started) << started.error();
    auto reached = wait_until("the sync's ssh run", [&]() -> Result<bool> { return fs::exists(m_reached); });
    ASSERT_TRUE(reached) << failure(reached.error());

    const struct {
        const char* command;
        json args;
    } calls[] = {
        {"read_ruvek_runtime_snapshot", json::object()},
        {"cancel_ruvek_run", {{"runId", "run.none"}}},
        {"sign_out_account", json::object()},
    };
    std::vector<Result<json>> answers;
    for (const auto& call : calls) {
        SCOPED_TRACE(call.command);
        answers.push_back(invoke(call.command, call.args));
        // A refusal from the command is an answer too; a call that never
        // answered ends in the driver's script time-out instead.
        if (!answers.back()) EXPECT_TRUE(answers.back().error().starts_with(call.command)) << answers.back().error();
        // Answered while the sync is still in its ssh run.
        auto state = sync_state();
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(*state, "running");
    }
    ASSERT_TRUE(answers[0]) << failure(answers[0].error());
    EXPECT_TRUE(answers[0]->contains("conversations")) << answers[0]->dump();
    ASSERT_TRUE(answers[2]) << failure(answers[2].error());
    EXPECT_EQ((*answers[2])["account"]["signedIn"], false) << answers[2]->dump();

    // Released, the sync runs to its end.
    fs::remove(m_hold);
    std::string ended;
    auto finished = wait_until("the sync's answer", [&]() -> Result<bool> {
        ended = TRY(sync_state());
        return ended != "running";
    });
    ASSERT_TRUE(finished) << failure(finished.error());
    EXPECT_EQ(ended, "done");
}

}  // namespace command_lanes_test
}  // namespace talix::e2e
