// A Velmarr thread in a window of its own, end to end in the real program,
// for an account signed in the way sign-in leaves it: a thread titled with
// 120 characters opens in a second window whose title is cut to 96
// characters and whose page is that thread's coding view; asked again, the
// open window takes the focus and no third one appears. A thread whose id
// holds "&", "=", a blank and "é" opens a window whose page reads the whole id
// back from its address.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "e2e/x11_focus.h"
#include "support/build_tree.h"

namespace talix::e2e {
namespace velmarr_session_window_test {

namespace fs = std::filesystem;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);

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
    // Waits for the second window and makes it the one the driver talks to.
    Result<void> switch_to_the_other_window(const std::string& main_handle) {
        const auto handles = TRY(handles_once(2));
        const auto other = std::ranges::find_if(handles, [&](const std::string& h) { return h != main_handle; });
        if (other == handles.end()) return fail("no window besides the main one");
        return driver().switch_to_window(*other);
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

    // The second window: the cut title, and that thread's coding view.
    ASSERT_TRUE(done(switch_to_the_other_window(*main_handle)));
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

// Ids the program makes are UUIDs; a stored thread may carry any text, and
// its window's address must hand the page all of it.
TEST_F(VelmarrSessionWindowTest, AnIdWithReservedCharactersReachesThePageWhole) {
    const fs::path project = m_harness->root() / "projects" / "id-lab";
    fs::create_directories(project);
    auto made = invoke("velmarr_create_session",
                       nlohmann::json{{"projectPath", project.string()}, {"title", "Reserved id"}});
    ASSERT_TRUE(made) << failure(made.error());

    // The thread's id rewritten in the state file while the program is closed.
    const std::string odd_id = "a&b=c d \u00e9";
    const fs::path state_file = *m_harness->workspace_root() / "coding" / "velmarr" / "state.json";
    ASSERT_TRUE(m_harness->close_session(BINARY, WAIT));
    std::stringstream text;
    text << std::ifstream(state_file).rdbuf();
    auto document = nlohmann::ordered_json::parse(text.str());
    ASSERT_EQ(document["sessions"].size(), 1u);
    auto record = document["sessions"].begin().value();
    record["session"]["id"] = odd_id;
    for (auto& event : record["events"]) event["sessionId"] = odd_id;
    document["sessions"] = nlohmann::ordered_json{{odd_id, record}};
    std::ofstream(state_file, std::ios::trunc) << document.dump();

    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    auto main_handle = driver().window_handle();
    ASSERT_TRUE(main_handle) << main_handle.error();
    auto opened = invoke("velmarr_open_session_window", nlohmann::json{{"sessionId", odd_id}});
    ASSERT_TRUE(opened) << failure(opened.error());
    EXPECT_EQ((*opened)["action"], "opened");
    EXPECT_EQ((*opened)["sessionId"], odd_id);
    ASSERT_TRUE(done(switch_to_the_other_window(*main_handle)));
    ASSERT_TRUE(done(shows("the whole id on the page", ".session-id", {odd_id})));
    // The page found the stored thread by that id.
    ASSERT_TRUE(done(shows("the thread's own view", "#velmarr-thread-title", {"Reserved id"})));
}

}  // namespace velmarr_session_window_test
}  // namespace talix::e2e
