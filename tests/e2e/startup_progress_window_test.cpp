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
    // One read of the page per look, so the words, heading and bar all come
    // from the same moment of the check (it may end between two reads).
    json shown;
    auto checking = wait_until("the start-up screen to show the check", [&]() -> Result<bool> {
        shown = TRY(driver().execute(
            "const text = (css) => { const e = document.querySelector(css); return e ? e.textContent : null; };"
            "const bar = document.querySelector('#startup-progress-bar');"
            "return {progress: text('#startup-progress'), heading: text('main.startup h1'),"
            " max: bar ? bar.getAttribute('max') : null};",
            json::array()));
        return shown.is_object() && shown["progress"].is_string() &&
               shown["progress"].get<std::string>().starts_with(CHECKING);
    });
    ASSERT_TRUE(checking) << failure(checking.error());
    EXPECT_TRUE(shown["progress"].get<std::string>().ends_with(" stored values checked.")) << shown.dump();
    EXPECT_EQ(shown["heading"], "Starting TALIX OS") << shown.dump();
    ASSERT_TRUE(shown["max"].is_string()) << shown.dump();
    EXPECT_GE(std::stoll(shown["max"].get<std::string>()), DELIVERED)
        << "every delivered event is among the values to check";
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
