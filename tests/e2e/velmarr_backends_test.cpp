// Velmarr's back-ends panel end to end in the real window, for an account
// signed in the way sign-in leaves it: the pinned Codex tool, signed in with
// a dummy key in a folder of the test's own, is ready; a Claude Code that
// reports no sign-in asks for one and shows its commands. The user saves the
// permissions for native turns and the core reads them back; a doctrine
// edit made on a doctrine that changed on disk after the editor loaded it is
// refused with the core's sentence. Each of these panels is folded below the
// threads until its heading is clicked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#ifndef TALIX_CODEX_CLI
#define TALIX_CODEX_CLI ""
#endif

namespace talix::e2e {
namespace velmarr_backends_test {

namespace fs = std::filesystem;

class VelmarrBackendsWindowTest : public SignedInWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            m_tree.emplace(TRY(test::TempDir::create("talix-velmarr-backends-e2e")));
            const fs::path codex = fs::path(TALIX_CODEX_CLI) / "@openai" / "codex" / "bin" / "codex.js";
            if (std::string_view(TALIX_CODEX_CLI).empty() || !fs::exists(codex))
                return fail("the pinned Codex tool is not installed under '" + std::string(TALIX_CODEX_CLI) +
                            "'; run scripts/setup");
            const fs::path home = m_tree->path() / "codex-home";
            fs::create_directories(home);
            // A dummy key: the tool stores it and calls itself signed in
            // without asking anyone.
            TRY(test::run_checked({"/bin/sh", "-c", "printf sk-test-dummy | node '" + codex.string() +
                                                        "' login --with-api-key"},
                                  std::chrono::seconds(60),
                                  std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin",
                                                           "HOME=" + m_tree->path().string(),
                                                           "CODEX_HOME=" + home.string()}));
            // A Claude Code that reports no sign-in.
            const fs::path claude = m_tree->path() / "claude";
            std::ofstream(claude) << "#!/bin/sh\necho 'Not logged in' >&2\nexit 1\n";
            ::chmod(claude.c_str(), 0755);
            return std::vector<std::pair<std::string, std::string>>{
                {"CODEX_HOME", home.string()},
                {"TALIX_VELMARR_CODEX_BIN", codex.string()},
                {"TALIX_VELMARR_CLAUDE_BIN", claude.string()}};
        };
    }
    ::testing::AssertionResult done(const Result<void>& step) {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error());
    }
    Result<void> state_is(std::string_view runtime, std::string_view state) {
        return settle({".velmarr-host[data-host=\"local\"] .velmarr-runtime[data-runtime=\"" + std::string(runtime) +
                       "\"][data-state=\"" + std::string(state) + "\"]"});
    }

    std::optional<test::TempDir> m_tree;
};

TEST_F(VelmarrBackendsWindowTest, RuntimesPermissionsAndAStaleDoctrineEdit) {
    ASSERT_TRUE(done(click("#nav-velmarr")));
    ASSERT_TRUE(done(open_fold("velmarr-runtimes-fold")));
    ASSERT_TRUE(done(state_is("codex", "ready")));
    ASSERT_TRUE(done(state_is("claude-code", "sign-in-required")));
    const std::string claude = ".velmarr-host[data-host=\"local\"] .velmarr-runtime[data-runtime=\"claude-code\"]";
    auto sign_in = one_text(claude + " .velmarr-terminal-command");
    ASSERT_TRUE(sign_in) << failure(sign_in.error());
    EXPECT_EQ(*sign_in, "claude auth login");
    auto check = one_text(claude + " .velmarr-verify-command");
    ASSERT_TRUE(check) << failure(check.error());
    EXPECT_EQ(*check, "claude auth status");
    auto offered = texts(claude + " button");
    ASSERT_TRUE(offered) << failure(offered.error());
    EXPECT_EQ(offered->size(), 1u) << "a sign-in is offered";
    // The folded heading sums the runtimes up.
    auto line = one_text("#velmarr-runtimes-fold .fold-summary");
    ASSERT_TRUE(line) << failure(line.error());
    EXPECT_NE(line->find("This computer: Codex ready"), std::string::npos) << *line;

    // The permissions for native turns, saved and read back by the core.
    const fs::path hidden = m_tree->path() / "private-notes";
    fs::create_directories(hidden);
    ASSERT_TRUE(done(open_fold("velmarr-permissions-fold")));
    ASSERT_TRUE(done(click(".velmarr-permissions input[name=\"memoryTest\"]")));
    ASSERT_TRUE(done(type(".velmarr-permissions textarea[name=\"excludedSources\"]", hidden.string())));
    ASSERT_TRUE(done(click(".velmarr-permissions button[type=\"submit\"]")));
    auto saved = one_text(".velmarr-policy-saved");
    ASSERT_TRUE(saved) << failure(saved.error());
    EXPECT_EQ(*saved, "Saved.");
    screenshot("velmarr-permissions-saved");
    auto policy = invoke("read_velmarr_execution_policy", json::object());
    ASSERT_TRUE(policy) << failure(policy.error());
    EXPECT_EQ(policy->at("memoryTest"), true);
    EXPECT_EQ(policy->at("excludedSources"), json::array({hidden.string()}));

    // A doctrine that changed on disk after the editor loaded it.
    const std::string audit = ".velmarr-skill[data-skill=\"audit\"]";
    ASSERT_TRUE(done(open_fold("velmarr-skills-fold")));
    ASSERT_TRUE(done(settle({audit + " button"})));
    ASSERT_TRUE(done(click(audit + " button")));
    ASSERT_TRUE(done(settle({audit + " textarea[name=\"doctrine\"]"})));
    const fs::path doctrine = *m_harness->workspace_root() / "skills" / "audit" / "SKILL.md";
    ASSERT_TRUE(fs::is_regular_file(doctrine)) << doctrine;
    std::ofstream(doctrine, std::ios::app) << "\nEdited elsewhere.\n";
    ASSERT_TRUE(done(type(audit + " textarea[name=\"doctrine\"]", "\nMine.")));
    ASSERT_TRUE(done(click(audit + " button[type=\"submit\"]")));
    auto refused = one_text(audit + " .velmarr-skill-error");
    ASSERT_TRUE(refused) << failure(refused.error());
    EXPECT_NE(refused->find("This doctrine changed after the editor loaded it."), std::string::npos) << *refused;

    // The native chat offers the chosen route's models, its own default chosen.
    ASSERT_TRUE(done(open_fold("velmarr-native-chat-fold")));
    ASSERT_TRUE(done(settle({"#velmarr-native-chat-title", "#velmarr-native-route option[value=\"claude-code\"]"})));
    auto chose = driver().execute(
        "const route = document.querySelector('#velmarr-native-route');"
        "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(route, 'claude-code');"
        "route.dispatchEvent(new Event('change', {bubbles: true}));"
        "document.querySelector('#velmarr-native-chat-title').scrollIntoView();"
        "return true;",
        json::array());
    ASSERT_TRUE(chose) << failure(chose.error());
    ASSERT_TRUE(done(wait_until("the route's models", [&]() -> Result<bool> {
        const auto chosen = TRY(driver().execute("return document.querySelector('#velmarr-native-model').value;",
                                                 json::array()));
        return chosen == "claude-fable-5";
    })));
    screenshot("velmarr-native-chat");
}

}  // namespace velmarr_backends_test
}  // namespace talix::e2e
