// A Velmarr thread in a window of its own, end to end in the real program,
// for an account signed in the way sign-in leaves it: a thread titled with
// 120 characters opens in a second window whose title is cut to 96
// characters and whose page is that thread's coding view; asked again, the
// open window takes the focus and no third one appears.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "e2e/x11_focus.h"

namespace talix::e2e {
namespace velmarr_session_window_test {

namespace fs = std::filesystem;

class VelmarrSessionWindowTest : public SignedInWindowTest {
protected:
    ::testing::AssertionResult done(const Result<void>& step) {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error());
    }
    Result<void> shows(std::string_view what, std::string_view css, std::vector<std::string> expected) {
        return wait_until(what, [&, css = std::string(css)]() -> Result<bool> { return TRY(texts(css)) == expected; });
    }
    Result<std::vector<std::string>> handles_once(std::size_t count) {
        std::vector<std::string> seen;
        TRY(wait_until("the windows", [&]() -> Result<bool> {
            seen = TRY(driver().window_handles());
            return seen.size() == count;
        }));
        return seen;
    }
};

TEST_F(VelmarrSessionWindowTest, AThreadOpensInOneWindowOfItsOwnAndIsFocusedWhenAskedAgain) {
    const fs::path project = m_harness->root() / "projects" / "window-lab";
    fs::create_directories(project);
    std::string title;
    for (int i = 0; i < 12; ++i) title += "Thread " + std::to_string(i % 10) + "ab";  // 10 characters each
    ASSERT_EQ(title.size(), 120u);

    ASSERT_TRUE(done(click("#nav-velmarr")));
    ASSERT_TRUE(done(settle({"#velmarr-new-thread"})));
    ASSERT_TRUE(done(type("#velmarr-folder", project.string())));
    ASSERT_TRUE(done(type("#velmarr-title", title)));
    ASSERT_TRUE(done(click("#velmarr-create:not([disabled])")));
    ASSERT_TRUE(done(shows("the new thread", "#velmarr-thread-title", {title})));
    auto ids = attributes("#velmarr-thread", "data-session");
    ASSERT_TRUE(ids && ids->size() == 1u) << (ids ? "not one thread shown" : ids.error());
    const std::string id = ids->front();
    auto main_handle = driver().window_handle();
    ASSERT_TRUE(main_handle) << main_handle.error();

    ASSERT_TRUE(done(click("#velmarr-open-window")));
    ASSERT_TRUE(done(shows("the window opened", "#velmarr-window-result", {"opened"})));
    auto handles = handles_once(2);
    ASSERT_TRUE(handles) << failure(handles.error());
    const auto other = std::ranges::find_if(*handles, [&](const std::string& h) { return h != *main_handle; });
    ASSERT_NE(other, handles->end());

    // The second window: the cut title, and that thread's coding view.
    auto switched = driver().switch_to_window(*other);
    ASSERT_TRUE(switched) << switched.error();
    ASSERT_TRUE(done(shows("the thread's own view", "#velmarr-thread-title", {title})));
    auto shown_id = texts(".session-id");
    ASSERT_TRUE(shown_id) << shown_id.error();
    EXPECT_EQ(*shown_id, std::vector<std::string>{id});
    const std::string window_title = title.substr(0, 96) + " \u2014 V.E.L.M.A.R.R.";
    auto focus = FocusProbe::open(m_harness->display_name());
    ASSERT_TRUE(focus) << focus.error();
    auto titled = (*focus)->has_top_level(window_title);
    ASSERT_TRUE(titled) << titled.error();
    EXPECT_TRUE(*titled) << "no window titled " << window_title;
    auto button = texts("#velmarr-open-window");
    ASSERT_TRUE(button) << button.error();
    EXPECT_TRUE(button->empty());

    // Asked again from the main window: the same window, brought forward.
    auto back = driver().switch_to_window(*main_handle);
    ASSERT_TRUE(back) << back.error();
    auto cleared = (*focus)->clear_focus();
    ASSERT_TRUE(cleared) << cleared.error();
    ASSERT_TRUE(done(click("#velmarr-open-window")));
    ASSERT_TRUE(done(shows("the window focused", "#velmarr-window-result", {"focused"})));
    ASSERT_TRUE(done(wait_until("the thread's window holding the focus", [&]() -> Result<bool> {
        return TRY((*focus)->focused_title()) == std::optional<std::string>(window_title);
    })));
    auto after = driver().window_handles();
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->size(), 2u);
}

}  // namespace velmarr_session_window_test
}  // namespace talix::e2e
