// TALIX Core on a coding-agent tool in the real window: with Codex and
// Claude Code installed but signed out, both cards say so in the core's
// sentences; once the tools are signed in, choosing Codex and a model proves
// it with one live answer and the binding shows verified. The tools are the
// scripted stand-ins speaking the real tools' formats, on loopback only.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"

#ifndef TALIX_RUNTIME_STANDINS
#define TALIX_RUNTIME_STANDINS ""
#endif

namespace talix::e2e {
namespace core_runtime_test {

namespace fs = std::filesystem;

class CoreRuntimeWindowTest : public SignedInWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            m_tree.emplace(TRY(test::TempDir::create("talix-core-runtime-e2e")));
            for (const char* tool : {"codex", "claude"}) {
                const std::string script = TRY(test::read_text_file(fs::path(test::in_source_tree(TALIX_RUNTIME_STANDINS)) / tool));
                TRY(m_tree->write_file(std::string("bin/") + tool, script, 0755));
                TRY(m_tree->write_file(std::string("bin/") + tool + ".mode", "signed-out"));
            }
            TRY(m_tree->write_file("codex-home/auth.json", "{\"tokens\":\"user\"}"));
            TRY(m_tree->write_file("codex-home/models_cache.json",
                                   R"({"models":[{"slug":"gpt-5.1-codex"},{"slug":"gpt-5.1-codex-mini"}]})"));
            fs::create_directories(m_tree->path() / "tmp");
            return std::vector<std::pair<std::string, std::string>>{
                {"PATH", (m_tree->path() / "bin").string() + ":/usr/bin:/bin"},
                {"CODEX_HOME", (m_tree->path() / "codex-home").string()},
                {"TMPDIR", (m_tree->path() / "tmp").string()}};
        };
    }
    Result<void> sign_in_tools() {
        for (const char* tool : {"codex", "claude"}) TRY(m_tree->write_file(std::string("bin/") + tool + ".mode", ""));
        return {};
    }
    std::optional<test::TempDir> m_tree;
};

TEST_F(CoreRuntimeWindowTest, SignedOutToolsAreShownAndCodexIsChosenAndVerified) {
    if (std::string_view(TALIX_RUNTIME_STANDINS).empty()) GTEST_SKIP() << "stand-ins not configured";
    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(click("#ruvek-section-settings"));
    auto codex = one_text(".core-runtime-card[data-runtime=\"codex\"] .core-runtime-message");
    ASSERT_TRUE(codex) << failure(codex.error());
    EXPECT_EQ(*codex,
              "Codex is not signed in. TALIX Core on Codex needs a ChatGPT sign-in: run codex login, sign in with your "
              "ChatGPT account, then try again.");
    auto claude = one_text(".core-runtime-card[data-runtime=\"claude-code\"] .core-runtime-message");
    ASSERT_TRUE(claude) << failure(claude.error());
    EXPECT_EQ(*claude,
              "Claude Code is not signed in. TALIX Core on Claude Code needs a Claude subscription sign-in: run claude "
              "auth login, sign in with your Claude account, then try again.");
    auto installed = texts(".core-runtime-installed");
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, (std::vector<std::string>{"Yes", "Yes"}));
    auto statuses = texts(".core-runtime-status");
    ASSERT_TRUE(statuses);
    EXPECT_EQ(*statuses, (std::vector<std::string>{"Not ready", "Not ready"}));

    // The tools are signed in; a cleared choice announces a change and the
    // panel reads the catalog again.
    ASSERT_TRUE(sign_in_tools());
    auto cleared = invoke("set_core_runtime_provider", {{"input", json::object()}});
    ASSERT_TRUE(cleared) << failure(cleared.error());
    auto use = element(".core-runtime-card[data-runtime=\"codex\"] .core-runtime-use");
    ASSERT_TRUE(use) << failure(use.error());
    ASSERT_TRUE(click(".core-runtime-card[data-runtime=\"codex\"] .core-runtime-use"));
    auto status = one_text(".core-runtime-bound-status");
    ASSERT_TRUE(status) << failure(status.error());
    EXPECT_EQ(*status, "verified");
    auto model = one_text(".core-runtime-bound-model");
    ASSERT_TRUE(model);
    EXPECT_EQ(*model, "GPT-5.1 Codex");
    // Regression: the active tool's card still asked for the live answer
    // that had just activated it.
    auto proved = wait_until("the Codex card says it is TALIX Core", [&]() -> Result<bool> {
        auto line = texts(".core-runtime-card[data-runtime=\"codex\"] .core-runtime-message");
        if (!line) return fail(line.error());
        return *line == std::vector<std::string>{"TALIX Core runs on Codex; a live answer proved it."};
    });
    EXPECT_TRUE(proved) << proved.error();
    // No private folder is left behind once the panel's own reread (after
    // the change was announced) has finished.
    auto clean = wait_until("the private folders are removed", [&]() -> Result<bool> {
        for (const auto& entry : fs::directory_iterator(m_tree->path() / "tmp"))
            if (entry.path().filename().string().starts_with("talix-inference-")) return false;
        return true;
    });
    EXPECT_TRUE(clean) << clean.error();
}

}  // namespace core_runtime_test
}  // namespace talix::e2e
