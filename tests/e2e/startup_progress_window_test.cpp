// The start after a phone delivered a large history checks every stored value
// the delivery brought, which takes seconds: the window shows at once, says
// that start-up is checking the data synced with the phone and how far it has
// got, and opens the workspace once the check is done. Commands the page
// calls meanwhile wait for the start to end rather than failing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/phone_history.h"
#include "e2e/signed_in_account.h"
#include "support/build_tree.h"

namespace talix::e2e {
namespace startup_progress_window_test {

// Enough events that the check outlasts the page's loading many times over.
constexpr int DELIVERED = 30'000;
constexpr const char* CHECKING = "Checking the data synced with your phone: ";

class StartupProgressWindowTest : public SignedInWindowTest {};

TEST_F(StartupProgressWindowTest, AStartAfterALargeDeliveryShowsItsCheckInTheWindowAtOnce) {
    auto closed = m_harness->close_session(talix::test::in_build_tree(TALIX_OS_BINARY), WAIT);
    ASSERT_TRUE(closed) << closed.error();
    int next_stream = 0;
    auto planted = plant_phone_history(*m_harness->workspace_root(), next_stream, DELIVERED);
    ASSERT_TRUE(planted) << planted.error();

    auto started = open_window_while_starting();
    ASSERT_TRUE(started) << failure(started.error());
    std::string shown;
    auto checking = wait_until("the start-up screen to show the check", [&]() -> Result<bool> {
        const auto progress = TRY(texts("#startup-progress"));
        if (progress.size() != 1) return false;
        shown = progress.front();
        return shown.starts_with(CHECKING);
    });
    ASSERT_TRUE(checking) << failure(checking.error());
    EXPECT_TRUE(shown.ends_with(" stored values checked.")) << shown;
    auto heading = texts("main.startup h1");
    ASSERT_TRUE(heading) << failure(heading.error());
    EXPECT_EQ(*heading, std::vector<std::string>{"Starting TALIX OS"});
    auto bar = attributes("#startup-progress-bar", "max");
    ASSERT_TRUE(bar) << failure(bar.error());
    ASSERT_EQ(bar->size(), 1u);
    EXPECT_GE(std::stoll(bar->front()), DELIVERED) << "every delivered event is among the values to check";
    screenshot("startup-checking-phone-data");

    // A command called now waits for the start to end, then answers.
    auto status = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(status) << failure(status.error());
    const json value = status->is_string() ? json::parse(status->get<std::string>()) : *status;
    EXPECT_EQ(value.value("message", ""), "TALIX OS workspace is ready.") << value.dump();
    auto opened = element("nav[aria-label='Areas']");
    ASSERT_TRUE(opened) << failure(opened.error());
    auto gone = texts("#startup-progress");
    ASSERT_TRUE(gone) << failure(gone.error());
    EXPECT_TRUE(gone->empty());
}

}  // namespace startup_progress_window_test
}  // namespace talix::e2e
