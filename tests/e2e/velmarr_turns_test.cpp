// Velmarr turns end to end in the real window, for an account signed in the
// way sign-in leaves it, with a stand-in Claude Code that replays its real
// output shapes: on a thread of a temporary folder the first send is refused
// until this computer is acknowledged, with the way to Teams; once
// acknowledged there a send streams the agent's reply into the conversation
// and ends "Turn complete"; Stop on a slow turn ends it "Stopped at your
// request" and leaves none of its processes behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"
#include "velmarr/runtime/process_probe.h"

namespace talix::e2e {
namespace velmarr_turns_test {

namespace fs = std::filesystem;

const std::string REFUSAL =
    "Velmarr would start a coding CLI on this computer for this turn, running with the reach of the account that "
    "started TALIX, and you have not acknowledged this machine yet. Open Teams, read what a run started here is "
    "allowed to do, and acknowledge this computer once. We ask once per machine and never ask again.";

class VelmarrTurnsWindowTest : public SignedInWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            m_tree.emplace(TRY(test::TempDir::create("talix-velmarr-turns-e2e")));
            fs::create_directories(standin());
            fs::create_directories(project());
            return std::vector<std::pair<std::string, std::string>>{
                {"TALIX_VELMARR_CLAUDE_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT)},
                {"STANDIN_DIR", standin().string()},
            };
        };
    }
    fs::path standin() const { return m_tree->path() / "standin"; }
    fs::path project() const { return m_tree->path() / "projects" / "lexer-lab"; }

    ::testing::AssertionResult done(const Result<void>& step) {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error());
    }
    // Waits until the conversation shows `line` among its texts.
    Result<void> conversation_shows(std::string_view line) {
        return wait_until(line, [&, line = std::string(line)]() -> Result<bool> {
            const auto shown = TRY(texts(".velmarr-event-text"));
            return std::find(shown.begin(), shown.end(), line) != shown.end();
        });
    }
    Result<void> send(std::string_view message) {
        TRY(type("#velmarr-message", message));
        return click("#velmarr-send:not([disabled])");
    }

    std::optional<test::TempDir> m_tree;
};

TEST_F(VelmarrTurnsWindowTest, ARefusedSendLeadsToTeamsThenTurnsStreamAndStop) {
    ASSERT_TRUE(done(click("#nav-velmarr")));
    ASSERT_TRUE(done(settle({"#velmarr-new-thread"})));
    ASSERT_TRUE(done(type("#velmarr-folder", project().string())));
    ASSERT_TRUE(done(click("#velmarr-create:not([disabled])")));
    ASSERT_TRUE(done(settle({"#velmarr-thread", "#velmarr-transcript-empty"})));

    // Not acknowledged yet: the refusal, and nothing ran.
    ASSERT_TRUE(done(send("say hello")));
    ASSERT_TRUE(done(wait_until("the refusal", [&]() -> Result<bool> {
        return TRY(texts("#velmarr-send-error")) == std::vector<std::string>{REFUSAL};
    })));
    EXPECT_EQ(REFUSAL.size(), 310u);
    ASSERT_TRUE(done(settle({"#velmarr-transcript-empty"})));
    screenshot("velmarr-turn-refused");

    // The way to Teams, where this computer is acknowledged once.
    ASSERT_TRUE(done(click("#velmarr-open-teams")));
    ASSERT_TRUE(done(click("#teams-acknowledge:not([disabled])")));
    ASSERT_TRUE(done(wait_until("this computer acknowledged", [&]() -> Result<bool> {
        return TRY(one_text("#teams-local-status")).starts_with("Acknowledged ");
    })));

    // Back in the thread, a send streams the reply and ends the turn.
    ASSERT_TRUE(done(click("#nav-velmarr")));
    ASSERT_TRUE(done(click(".velmarr-thread button")));
    ASSERT_TRUE(done(settle({"#velmarr-thread"})));
    ASSERT_TRUE(done(send("say hello")));
    // The send's line shows while its turn runs and goes once the turn has
    // ended, which the stand-in's quick turn may do before a look: either
    // the line, or the ended turn without it.
    ASSERT_TRUE(done(wait_until("the send started", [&]() -> Result<bool> {
        const auto result = TRY(texts("#velmarr-send-result"));
        if (result == std::vector<std::string>{"Sent: the turn started."}) return true;
        const auto shown = TRY(texts(".velmarr-event-text"));
        return result.empty() && std::find(shown.begin(), shown.end(), "Turn complete") != shown.end();
    })));
    ASSERT_TRUE(done(conversation_shows("Hello from the stand-in")));
    ASSERT_TRUE(done(conversation_shows("Turn complete")));
    ASSERT_TRUE(done(wait_until("the send's line gone with its turn", [&]() -> Result<bool> {
        return TRY(texts("#velmarr-send-result")).empty();
    })));
    screenshot("velmarr-turn-complete");

    // A slow turn that ignores SIGTERM and leaves a grandchild, stopped.
    std::ofstream(standin() / "mode") << "slow";
    ASSERT_TRUE(done(send("take your time")));
    ASSERT_TRUE(done(conversation_shows("working on it")));
    std::ifstream grandchild_file(standin() / "grandchild");
    pid_t grandchild = 0;
    ASSERT_TRUE(grandchild_file >> grandchild);
    ASSERT_TRUE(done(click("#velmarr-stop")));
    ASSERT_TRUE(done(conversation_shows("Stopped at your request")));
    ASSERT_TRUE(done(wait_until("the thread idle", [&]() -> Result<bool> {
        return TRY(attributes("#velmarr-thread-status", "data-status")) == std::vector<std::string>{"idle"};
    })));
    EXPECT_TRUE(velmarr::test::wait_until_gone(grandchild));
    screenshot("velmarr-turn-stopped");
}

}  // namespace velmarr_turns_test
}  // namespace talix::e2e
