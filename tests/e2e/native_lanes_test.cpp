// The model lanes in the real window, with no connection at all: both lane
// cards say they are not connected in the core's sentences and offer seven
// unconnected routes; Zurirorer pinned to OpenAI's provider sign-in without
// a model is refused with the choose-a-model sentence, and with a model it
// is saved and reads back as that route, not connected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"

namespace talix::e2e {
namespace native_lanes_test {

class NativeLanesWindowTest : public SignedInWindowTest {};

TEST_F(NativeLanesWindowTest, UnconnectedLanesAreShownAndZurirorerIsPinnedToProviderSignIn) {
    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(click("#ruvek-section-settings"));
    for (const auto& [lane, name] : {std::pair{"node", "TALIX Node"}, std::pair{"zurirorer", "Zurirorer"}}) {
        SCOPED_TRACE(lane);
        const std::string card = std::string(".lane-card[data-lane=\"") + lane + "\"]";
        auto readiness = one_text(card + " .lane-readiness");
        ASSERT_TRUE(readiness) << failure(readiness.error());
        EXPECT_EQ(*readiness, "Not connected");
        auto message = one_text(card + " .lane-readiness-message");
        ASSERT_TRUE(message) << failure(message.error());
        EXPECT_EQ(*message, std::string(name) +
                                " has no connected execution provider. Sign in to one under Providers, add its key in Key vault, or "
                  "set up TALIX Core on a coding-agent tool above.");
        auto states = attributes(card + " .lane-route[data-state]", "data-state");
        ASSERT_TRUE(states) << failure(states.error());
        EXPECT_EQ(*states, std::vector<std::string>(7, "not_connected"));
    }

    // Regression: a coding-agent tool that is not set up said "Set it up
    // under TALIX Core" with no way there. The route names the panel of
    // this page and its button brings the panel into view.
    auto size = driver().set_window_size(1280, 800);
    ASSERT_TRUE(size) << size.error();
    const std::string node_claude = ".lane-card[data-lane=\"node\"] .lane-route[data-route=\"runtime:claude-code-runtime\"]";
    auto route_state = one_text(node_claude + " .lane-route-state");
    ASSERT_TRUE(route_state) << failure(route_state.error());
    EXPECT_EQ(*route_state, "Not set up");
    ASSERT_TRUE(driver().execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});",
                                 json::array({node_claude})));
    screenshot("ruvek-settings-lanes-1280");
    ASSERT_TRUE(click(node_claude + " + .lane-route-message .lane-route-open-core"));
    auto focused = wait_until("the TALIX Core panel has the focus", [&]() -> Result<bool> {
        auto id = TRY(driver().execute("return document.activeElement ? document.activeElement.id : '';", json::array()));
        return id == "core-runtime-title";
    });
    ASSERT_TRUE(focused) << failure(focused.error());

    const std::string zurirorer = ".lane-card[data-lane=\"zurirorer\"]";
    ASSERT_TRUE(settle({zurirorer + " .lane-route[data-route=\"oauth:openai\"] input"}));
    ASSERT_TRUE(click(zurirorer + " .lane-route[data-route=\"oauth:openai\"] input"));
    ASSERT_TRUE(settle({zurirorer + " .lane-save"}));
    ASSERT_TRUE(click(zurirorer + " .lane-save"));
    auto refused = one_text(zurirorer + " .lane-error");
    ASSERT_TRUE(refused) << failure(refused.error());
    EXPECT_EQ(*refused, "Choose a OpenAI model before pinning Zurirorer.");

    ASSERT_TRUE(click(zurirorer + " .lane-allow-custom"));
    ASSERT_TRUE(type(zurirorer + " .lane-model-custom", "gpt-5.1"));
    ASSERT_TRUE(click(zurirorer + " .lane-save"));
    auto route = wait_until("the saved route is shown", [&]() -> Result<bool> {
        auto shown = texts(zurirorer + " .lane-resolved-route");
        if (!shown) return fail(shown.error());
        return shown->size() == 1 && (*shown)[0] == "Provider sign-in · OpenAI · not connected";
    });
    EXPECT_TRUE(route) << failure(route.error());
}

}  // namespace native_lanes_test
}  // namespace talix::e2e
