// Saved plans end to end in the real program, for an account signed in the
// way sign-in leaves it: the agents' workspace folder in the private home
// holds the managed AGENTS.md byte for byte; a Velmarr reply saved as a
// plan shows in the Projects area's Plans panel; of two session windows that
// list it as ready, the first picks it up and the second is told that
// another Coding session was first.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"
#include "workspace/default_workspace.h"

namespace talix::e2e {
namespace plans_window_test {

namespace fs = std::filesystem;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);

class PlansWindowTest : public SignedInWindowTest {
protected:
    ::testing::AssertionResult done(const Result<void>& step) {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error());
    }
    Result<void> shows(std::string_view what, std::string_view css, std::vector<std::string> expected) {
        return wait_until(what, [&, css = std::string(css)]() -> Result<bool> { return TRY(texts(css)) == expected; });
    }
    Result<std::string> create_thread(const std::string& folder, const std::string& title) {
        const fs::path project = m_harness->root() / "projects" / folder;
        fs::create_directories(project);
        auto made = TRY(invoke("velmarr_create_session", json{{"projectPath", project.string()}, {"title", title}}));
        return made["id"].get<std::string>();
    }
    fs::path state_file() const { return *m_harness->workspace_root() / "coding" / "velmarr" / "state.json"; }
    // The window the driver does not talk to yet, once `count` are open.
    Result<std::string> new_window(const std::vector<std::string>& known, std::size_t count) {
        std::vector<std::string> seen;
        TRY(wait_until("another window", [&]() -> Result<bool> {
            seen = TRY(driver().window_handles());
            return seen.size() == count;
        }));
        const auto other = std::ranges::find_if(
            seen, [&](const std::string& h) { return std::ranges::find(known, h) == known.end(); });
        if (other == seen.end()) return fail("no new window");
        return *other;
    }
};

TEST_F(PlansWindowTest, AReplySavedAsAPlanIsPickedUpByOneSessionWindowOnly) {
    // The start-up prepared the agents' folder of the program's home.
    auto agents = talix::test::read_text_file(m_harness->root() / "home" / "TALIX OS" / "AGENTS.md");
    ASSERT_TRUE(agents) << agents.error();
    EXPECT_EQ(*agents, std::string(workspace::AGENTS_MANAGED_BLOCK) + "\n");

    auto first = create_thread("garden", "Garden plan");
    ASSERT_TRUE(first) << failure(first.error());
    auto second = create_thread("orchard", "Orchard");
    ASSERT_TRUE(second) << failure(second.error());

    // A finished reply in the first thread, written while the program is closed.
    ASSERT_TRUE(m_harness->close_session(BINARY, WAIT));
    std::stringstream text;
    text << std::ifstream(state_file()).rdbuf();
    auto document = nlohmann::ordered_json::parse(text.str());
    auto& record = document["sessions"][*first];
    record["events"] = nlohmann::ordered_json::array(
        {{{"at", 1}, {"kind", "user_message"}, {"seq", 1}, {"sessionId", *first}, {"text", "Plan the garden"}},
         {{"at", 2}, {"kind", "assistant_message"}, {"seq", 2}, {"sessionId", *first}, {"text", "Dig, then plant."}}});
    record["nextSeq"] = 2;
    std::ofstream(state_file(), std::ios::trunc) << document.dump();
    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();

    ASSERT_TRUE(done(click("#nav-velmarr")));
    ASSERT_TRUE(done(click(".velmarr-thread[data-session=\"" + *first + "\"] button")));
    ASSERT_TRUE(done(shows("the reply", ".velmarr-event-assistant_message .velmarr-event-text", {"Dig, then plant."})));
    ASSERT_TRUE(done(click(".velmarr-save-plan")));
    ASSERT_TRUE(done(shows("the plan saved", "#velmarr-plan-saved", {"Saved as plan \u201cGarden plan\u201d."})));

    ASSERT_TRUE(done(click("#nav-projects")));
    ASSERT_TRUE(done(shows("the plan listed", ".plan .plan-title", {"Garden plan"})));
    ASSERT_TRUE(done(shows("its status", ".plan .plan-status", {"Ready"})));
    screenshot("plans-panel");
    auto listed = invoke("plans_list", json::object());
    ASSERT_TRUE(listed) << failure(listed.error());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["sourceKind"], "velmarr-chat");
    EXPECT_EQ((*listed)[0]["sourceId"], *first);
    EXPECT_EQ((*listed)[0]["body"], "Dig, then plant.");

    // Both threads in windows of their own, each listing the plan as ready.
    auto main_handle = driver().window_handle();
    ASSERT_TRUE(main_handle) << main_handle.error();
    std::vector<std::string> known{*main_handle};
    ASSERT_TRUE(invoke("velmarr_open_session_window", json{{"sessionId", *first}}));
    auto first_window = new_window(known, 2);
    ASSERT_TRUE(first_window) << failure(first_window.error());
    known.push_back(*first_window);
    ASSERT_TRUE(invoke("velmarr_open_session_window", json{{"sessionId", *second}}));
    auto second_window = new_window(known, 3);
    ASSERT_TRUE(second_window) << failure(second_window.error());
    for (const std::string& handle : {*first_window, *second_window}) {
        ASSERT_TRUE(driver().switch_to_window(handle));
        ASSERT_TRUE(done(shows("the ready plan", ".ready-plan .plan-title", {"Garden plan"})));
    }

    ASSERT_TRUE(driver().switch_to_window(*first_window));
    ASSERT_TRUE(done(click(".plan-pick-up")));
    ASSERT_TRUE(done(shows("the picked-up plan", "#picked-plan .plan-body", {"Dig, then plant."})));

    ASSERT_TRUE(driver().switch_to_window(*second_window));
    ASSERT_TRUE(done(click(".plan-pick-up")));
    ASSERT_TRUE(done(shows("the refusal", "#pick-up-error",
                           {"That plan was already picked up by another Coding session."})));
    screenshot("plans-second-session-window");

    ASSERT_TRUE(driver().switch_to_window(*main_handle));
    auto picked = invoke("plans_list", json::object());
    ASSERT_TRUE(picked) << failure(picked.error());
    ASSERT_EQ(picked->size(), 1u);
    EXPECT_EQ((*picked)[0]["status"], "picked_up");
    EXPECT_EQ((*picked)[0]["pickedUpBy"], *first);
}

}  // namespace plans_window_test
}  // namespace talix::e2e
