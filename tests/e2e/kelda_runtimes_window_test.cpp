// The key vault's agent runtimes end to end in the real window, for account 7
// signed in: with the pinned Codex command-line tool on PATH (found, never
// run), Connect Codex mints its key, has the packaged setup tool write its
// grant and verifies it through the program's own listener; Refresh status
// then reads it as verified.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#ifndef TALIX_CODEX_CLI
#define TALIX_CODEX_CLI ""
#endif

namespace talix::e2e {
namespace kelda_runtimes_window_test {

class KeldaRuntimesWindowTest : public SignedInWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            const std::filesystem::path codex = std::filesystem::path(TALIX_CODEX_CLI) / ".bin" / "codex";
            if (!std::filesystem::exists(codex)) return fail("the pinned Codex tool is not installed (make setup)");
            m_bin.emplace(TRY(test::TempDir::create("kelda-window-bin")));
            std::filesystem::create_symlink(codex, m_bin->path() / "codex");
            return std::vector<std::pair<std::string, std::string>>{
                {"PATH", m_bin->path().string() + ":" + test::env_value("PATH").value_or("/usr/bin:/bin")}};
        };
    }
    Result<void> shows(std::string_view css, std::string_view expected, std::chrono::seconds wait) {
        return wait_until(
            std::string(css) + " shows " + std::string(expected),
            [&]() -> Result<bool> {
                auto found = TRY(texts(css));
                return found.size() == 1 && found[0] == expected;
            },
            wait);
    }

    std::optional<test::TempDir> m_bin;
};

TEST_F(KeldaRuntimesWindowTest, ConnectCodexThenRefreshShowsItVerified) {
    ASSERT_TRUE(click("#nav-vault"));
    auto listed = settle({"[data-runtime=\"codex\"] .kelda-state", "#kelda-refresh:not([disabled])"});
    ASSERT_TRUE(listed) << failure(listed.error());
    ASSERT_TRUE(click("input[aria-label=\"Connect Codex\"]"));
    ASSERT_TRUE(click("#kelda-connect:not([disabled])"));
    const auto connect_limit = std::chrono::seconds(90);
    auto connected = shows("[data-runtime=\"codex\"] .kelda-state[data-state=\"connected\"]", "Connected", connect_limit);
    ASSERT_TRUE(connected) << failure(connected.error());
    auto detail = one_text("[data-runtime=\"codex\"] .kelda-detail");
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(*detail, "KELDA memory verified through the local listener");
    screenshot("kelda-codex-connected");

    ASSERT_TRUE(click("#kelda-refresh:not([disabled])"));
    auto refreshed = shows("[data-runtime=\"codex\"] .kelda-detail", "KELDA verified", std::chrono::seconds(100));
    ASSERT_TRUE(refreshed) << failure(refreshed.error());
    auto state = attributes("[data-runtime=\"codex\"] .kelda-state", "data-state");
    ASSERT_TRUE(state) << failure(state.error());
    EXPECT_EQ(*state, std::vector<std::string>{"already_connected"});
}

}  // namespace kelda_runtimes_window_test
}  // namespace talix::e2e
