// The Teams area end to end in the real window, for account 7 signed in the
// way sign-in leaves it: the page shows what a run on this computer may do
// for each of the eight local runtimes and that this computer is not
// acknowledged, which the consent check of this test process (on the same
// workspace and keyring) confirms; Acknowledge saves it, the check then
// answers true, and a restarted window still shows it acknowledged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/build_tree.h"
#include "teams/dispatch_consent.h"

namespace talix::e2e {
namespace teams_area_test {

using TeamsAreaWindowTest = SignedInWindowTest;

TEST_F(TeamsAreaWindowTest, ThisComputerIsAcknowledgedOnceAndStaysAcknowledged) {
    ASSERT_TRUE(click("#nav-teams"));
    auto settled = settle({"#teams-local-status", ".teams-authorities tbody tr", "#teams-models-detail"});
    ASSERT_TRUE(settled) << failure(settled.error());
    auto status = one_text("#teams-local-status");
    ASSERT_TRUE(status) << failure(status.error());
    EXPECT_EQ(*status, "Not acknowledged");
    auto runtimes = attributes(".teams-authorities tbody tr", "data-runtime-kind");
    ASSERT_TRUE(runtimes) << failure(runtimes.error());
    EXPECT_EQ(*runtimes, (std::vector<std::string>{"claude-code", "codex", "grok-cli", "dizido", "velmarr:claude-code",
                                                   "velmarr:codex", "velmarr:grok-cli", "velmarr:dizido"}));
    auto codex = one_text(".teams-authorities tr[data-runtime-kind=\"codex\"] .authority-off");
    ASSERT_TRUE(codex) << failure(codex.error());
    EXPECT_EQ(*codex, "approval prompts, sandbox, review of untrusted hooks");

    auto before = teams::local_dispatch_acknowledged();
    ASSERT_TRUE(before) << before.error();
    EXPECT_FALSE(*before);

    ASSERT_TRUE(click("#teams-acknowledge:not([disabled])"));
    auto acknowledged = wait_until("this computer shows acknowledged", [&]() -> Result<bool> {
        auto shown = TRY(one_text("#teams-local-status"));
        return shown.starts_with("Acknowledged ");
    });
    ASSERT_TRUE(acknowledged) << failure(acknowledged.error());
    auto after = teams::local_dispatch_acknowledged();
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(*after);
    auto shown = one_text("#teams-local-status");
    ASSERT_TRUE(shown);

    auto closed = m_harness->close_session(talix::test::in_build_tree(TALIX_OS_BINARY), WAIT);
    ASSERT_TRUE(closed) << closed.error();
    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(click("#nav-teams"));
    auto again = settle({"#teams-local-status.teams-acknowledged"});
    ASSERT_TRUE(again) << failure(again.error());
    auto still = one_text("#teams-local-status");
    ASSERT_TRUE(still) << failure(still.error());
    EXPECT_EQ(*still, *shown);
    auto buttons = texts("#teams-acknowledge");
    ASSERT_TRUE(buttons) << failure(buttons.error());
    EXPECT_TRUE(buttons->empty());
}

}  // namespace teams_area_test
}  // namespace talix::e2e
