// A Velmarr thread moved to another model end to end in the real window, for
// an account signed in the way sign-in leaves it, with the stand-in coding
// agent as both tools: an idle thread switched to a Codex model shows
// "Switching models", then the stand-in's reply and the new model; with the
// stand-in failing, a switch back shows the rollback line and the thread
// keeps the model it had.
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

namespace talix::e2e {
namespace velmarr_model_switch_test {

namespace fs = std::filesystem;

class VelmarrModelSwitchWindowTest : public SignedInWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            m_tree.emplace(TRY(test::TempDir::create("talix-velmarr-switch-e2e")));
            fs::create_directories(standin());
            fs::create_directories(project());
            const std::string agent = talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT);
            return std::vector<std::pair<std::string, std::string>>{
                {"TALIX_VELMARR_CLAUDE_BIN", agent},
                {"TALIX_VELMARR_CODEX_BIN", agent},
                {"STANDIN_DIR", standin().string()},
            };
        };
    }
    fs::path standin() const { return m_tree->path() / "standin"; }
    fs::path project() const { return m_tree->path() / "projects" / "switch-lab"; }

    ::testing::AssertionResult done(const Result<void>& step) {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error());
    }
    // Waits until the conversation shows a text that `match` accepts.
    template <class Match>
    Result<void> conversation_shows(std::string_view what, Match match) {
        return wait_until(what, [&]() -> Result<bool> {
            const auto shown = TRY(texts(".velmarr-event-text"));
            return std::any_of(shown.begin(), shown.end(), match);
        });
    }
    Result<void> thread_on(std::string_view model_id) {
        return wait_until(model_id, [&, model_id = std::string(model_id)]() -> Result<bool> {
            const std::string line = TRY(one_text("#velmarr-thread .velmarr-project"));
            return line.ends_with(" · " + model_id);
        });
    }
    Result<void> thread_idle() {
        return wait_until("the thread idle", [&]() -> Result<bool> {
            return TRY(attributes("#velmarr-thread-status", "data-status")) == std::vector<std::string>{"idle"};
        });
    }

    std::optional<test::TempDir> m_tree;
};

TEST_F(VelmarrModelSwitchWindowTest, ASwitchSeatsTheModelAndAFailedOneRollsBack) {
    // This computer acknowledged once, as the first turn asks.
    ASSERT_TRUE(done(click("#nav-teams")));
    ASSERT_TRUE(done(click("#teams-acknowledge:not([disabled])")));
    ASSERT_TRUE(done(wait_until("this computer acknowledged", [&]() -> Result<bool> {
        return TRY(one_text("#teams-local-status")).starts_with("Acknowledged ");
    })));

    ASSERT_TRUE(done(click("#nav-velmarr")));
    ASSERT_TRUE(done(settle({"#velmarr-new-thread"})));
    ASSERT_TRUE(done(type("#velmarr-folder", project().string())));
    ASSERT_TRUE(done(click("#velmarr-create:not([disabled])")));
    ASSERT_TRUE(done(settle({"#velmarr-thread", "#velmarr-transcript-empty"})));
    ASSERT_TRUE(done(thread_on("claude-fable-5")));

    std::ofstream(standin() / "mode") << "codex-reply";
    // The thread's model is chosen in its folded "Model for this thread".
    ASSERT_TRUE(done(open_fold("velmarr-thread-model-fold")));
    ASSERT_TRUE(done(click("#velmarr-thread li[data-model=\"gpt-5.6-ziz\"] button:not([disabled])")));
    ASSERT_TRUE(done(wait_until("Switching models", [&]() -> Result<bool> {
        return TRY(texts("#velmarr-thread .velmarr-model-chosen")) == std::vector<std::string>{"Switching models"};
    })));
    ASSERT_TRUE(done(conversation_shows("the new model's reply",
                                        [](const std::string& t) { return t == "Ziz has the seat now."; })));
    ASSERT_TRUE(done(thread_on("gpt-5.6-ziz")));
    ASSERT_TRUE(done(thread_idle()));
    screenshot("velmarr-model-switched");

    // The stand-in now fails: the switch back rolls back.
    std::ofstream(standin() / "mode", std::ios::trunc) << "exit2";
    ASSERT_TRUE(done(open_fold("velmarr-thread-model-fold")));
    ASSERT_TRUE(done(click("#velmarr-thread li[data-model=\"claude-fable-5\"] button:not([disabled])")));
    ASSERT_TRUE(done(conversation_shows("the rollback line", [](const std::string& t) {
        return t.starts_with("The switch did not take. I remain on ") &&
               t.ends_with(". Claude Code activation exited with 2: quota");
    })));
    ASSERT_TRUE(done(thread_idle()));
    ASSERT_TRUE(done(thread_on("gpt-5.6-ziz")));
    screenshot("velmarr-model-switch-rolled-back");
}

}  // namespace velmarr_model_switch_test
}  // namespace talix::e2e
