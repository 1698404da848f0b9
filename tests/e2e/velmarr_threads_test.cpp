// Velmarr threads end to end in the real window, for an account signed in
// the way sign-in leaves it: the user creates a thread on a folder of this
// computer, renames it and pastes an image, which comes back as a chip with
// its preview. After a restart the thread, its title and its conversation
// (written into the state file meanwhile, as a finished turn leaves it) are
// back; archived, it is listed only among the archived threads. At a
// desktop window's size the open thread has the area's height: the panels
// below it are folded to their headings and open with a click.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/build_tree.h"

namespace talix::e2e {
namespace velmarr_threads_test {

namespace fs = std::filesystem;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);

// Pastes a tiny PNG named `name` into the composer the way the browser
// hands a paste to the page: a paste event carrying the file.
constexpr std::string_view PASTE_SCRIPT = R"(
const bytes = new Uint8Array([0x89,0x50,0x4e,0x47,0x0d,0x0a,0x1a,0x0a,0,0,0,13,0x49,0x48,0x44,0x52]);
const file = new File([bytes], arguments[0], {type: 'image/png'});
const data = new DataTransfer();
data.items.add(file);
const event = new Event('paste', {bubbles: true, cancelable: true});
Object.defineProperty(event, 'clipboardData', {value: data});
document.querySelector('#velmarr-composer').dispatchEvent(event);
return true;
)";

class VelmarrThreadsWindowTest : public SignedInWindowTest {
protected:
    ::testing::AssertionResult done(const Result<void>& step) {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error());
    }
    Result<void> shows(std::string_view what, std::string_view css, std::vector<std::string> expected) {
        return wait_until(what, [&, css = std::string(css)]() -> Result<bool> { return TRY(texts(css)) == expected; });
    }
    Result<void> open_velmarr() {
        TRY(click("#nav-velmarr"));
        return settle({"#velmarr-new-thread", "#velmarr-show-archived"});
    }
    fs::path state_file() const { return *m_harness->workspace_root() / "coding" / "velmarr" / "state.json"; }
};

TEST_F(VelmarrThreadsWindowTest, AThreadKeepsItsTitleAndConversationAcrossARestartAndArchives) {
    const fs::path project = m_harness->root() / "projects" / "parser-lab";
    fs::create_directories(project);
    ASSERT_TRUE(done(open_velmarr()));
    ASSERT_TRUE(done(type("#velmarr-folder", project.string())));
    ASSERT_TRUE(done(click("#velmarr-create:not([disabled])")));
    ASSERT_TRUE(done(shows("the new thread listed", ".velmarr-thread-title", {"parser-lab"})));
    ASSERT_TRUE(done(settle({"#velmarr-thread", "#velmarr-transcript-empty", "#velmarr-queue-empty"})));

    // Renamed: the list and the thread's heading show the new name.
    std::string backspaces;
    for (int i = 0; i < 10; ++i) backspaces += "\xEE\x80\x83";  // U+E003, Backspace
    ASSERT_TRUE(done(type("#velmarr-rename-title", backspaces + "Parser <b>rework</b>")));
    ASSERT_TRUE(done(click("#velmarr-rename-save")));
    ASSERT_TRUE(done(shows("the renamed thread", ".velmarr-thread-title", {"Parser <b>rework</b>"})));
    ASSERT_TRUE(done(shows("the renamed heading", "#velmarr-thread-title", {"Parser <b>rework</b>"})));

    // A pasted image becomes a chip with its preview, in the folded
    // Attachments panel, which says so while folded.
    ASSERT_TRUE(done(open_fold("velmarr-attachments-fold")));
    auto pasted = driver().execute(PASTE_SCRIPT, nlohmann::json::array({"shot (1).png"}));
    ASSERT_TRUE(pasted) << pasted.error();
    ASSERT_TRUE(done(shows("the staged chip", ".velmarr-chip[data-done=\"true\"] .velmarr-chip-name",
                           {"shot _1_.png"})));
    ASSERT_TRUE(done(wait_until("the chip's preview", [&]() -> Result<bool> {
        const auto sources = TRY(attributes(".velmarr-chip-preview", "src"));
        return sources.size() == 1 && sources[0].starts_with("data:image/png;base64,iVBORw0KGgo");
    })));
    screenshot("velmarr-thread-pasted");
    ASSERT_TRUE(done(shows("the attachments' line", "#velmarr-attachments-fold .fold-summary",
                           {"1 file for the next message"})));
    const fs::path pasted_dir = state_file().parent_path() / "attachments" / "pasted";
    std::vector<std::string> staged;
    for (const auto& entry : fs::directory_iterator(pasted_dir)) staged.push_back(entry.path().filename().string());
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_TRUE(staged[0].ends_with("-shot _1_.png")) << staged[0];

    // A finished turn, as the runtime writes it, while the program is closed.
    ASSERT_TRUE(m_harness->close_session(BINARY, WAIT));
    std::ifstream in(state_file());
    std::stringstream text;
    text << in.rdbuf();
    auto document = nlohmann::ordered_json::parse(text.str());
    ASSERT_EQ(document["sessions"].size(), 1u);
    auto& record = document["sessions"].begin().value();
    const std::string id = record["session"]["id"];
    record["events"] = nlohmann::ordered_json::array(
        {{{"at", 1}, {"kind", "user_message"}, {"seq", 1}, {"sessionId", id}, {"text", "Fix <i>the</i> lexer"}},
         {{"at", 2}, {"kind", "assistant_message"}, {"seq", 2}, {"sessionId", id}, {"text", "Done."}}});
    record["nextSeq"] = 2;
    std::ofstream(state_file(), std::ios::trunc) << document.dump();

    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(done(open_velmarr()));
    ASSERT_TRUE(done(shows("the thread after the restart", ".velmarr-thread-title", {"Parser <b>rework</b>"})));
    ASSERT_TRUE(done(click(".velmarr-thread button")));
    ASSERT_TRUE(done(shows("the conversation after the restart", ".velmarr-event-text", {"Fix <i>the</i> lexer", "Done."})));
    auto markup = driver().execute("return document.querySelectorAll('#velmarr-transcript i, .velmarr-thread b').length;",
                                   nlohmann::json::array());
    ASSERT_TRUE(markup) << markup.error();
    EXPECT_EQ(*markup, 0);

    // Archived: gone from the list until archived threads are shown.
    ASSERT_TRUE(done(click("#velmarr-archive")));
    ASSERT_TRUE(done(wait_until("the archived thread hidden", [&]() -> Result<bool> {
        return TRY(texts(".velmarr-thread-title")).empty();
    })));
    ASSERT_TRUE(done(click("#velmarr-show-archived")));
    ASSERT_TRUE(done(wait_until("the thread listed as archived", [&]() -> Result<bool> {
        return TRY(attributes(".velmarr-thread", "data-archived")) == std::vector<std::string>{"true"};
    })));
    auto listed = invoke("velmarr_list_sessions", nlohmann::json::object());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE((*listed)[0]["archivedAt"].is_number());
}

// The Velmarr area at 1400x900, as a newcomer sees it with one thread open
// on a conversation of forty lines.
// It was one tall column of every panel (the thread with its queue, work
// orders, model, status and attachments, then the phone conversations,
// runtimes, permissions, models, skills and the chat); all of these are now
// folded below the conversation and its composer, and the thread's heading,
// actions and state take a few short rows, so the conversation and Send fit
// in the window together.
class VelmarrAreaAtDesktopSize : public VelmarrThreadsWindowTest {
protected:
    void prepare(HarnessOptions& options) override { options.screen = {.width = 1600, .height = 1000}; }

    // The area's scrolling box: its whole height and the height it shows.
    Result<std::pair<double, double>> area_height() {
        const auto box = TRY(driver().execute(
            "const main = document.querySelector('.frame-main');"
            "return [main.scrollHeight, main.clientHeight];",
            nlohmann::json::array()));
        return std::pair<double, double>{box.at(0).get<double>(), box.at(1).get<double>()};
    }
};

TEST_F(VelmarrAreaAtDesktopSize, TheThreadHasTheHeightAndThePanelsBelowItAreFolded) {
    auto size = driver().set_window_size(1400, 900);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, (std::pair<int, int>{1400, 900}));
    const fs::path project = m_harness->root() / "projects" / "garden";
    fs::create_directories(project);
    auto made = invoke("velmarr_create_session", {{"projectPath", project.string()}, {"title", "Garden"}});
    ASSERT_TRUE(made) << failure(made.error());
    // A conversation longer than the window, as finished turns leave it.
    ASSERT_TRUE(m_harness->close_session(BINARY, WAIT));
    {
        std::ifstream in(state_file());
        std::stringstream text;
        text << in.rdbuf();
        auto document = nlohmann::ordered_json::parse(text.str());
        auto& record = document["sessions"].begin().value();
        const std::string id = record["session"]["id"];
        auto events = nlohmann::ordered_json::array();
        for (int seq = 1; seq <= 40; ++seq)
            events.push_back({{"at", seq},
                              {"kind", seq % 2 == 1 ? "user_message" : "assistant_message"},
                              {"seq", seq},
                              {"sessionId", id},
                              {"text", fmt::format("Line {} of the garden plan.", seq)}});
        record["events"] = events;
        record["nextSeq"] = 40;
        std::ofstream(state_file(), std::ios::trunc) << document.dump();
    }
    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    size = driver().set_window_size(1400, 900);
    ASSERT_TRUE(size) << size.error();
    ASSERT_TRUE(done(open_velmarr()));
    ASSERT_TRUE(done(click(".velmarr-thread button")));
    ASSERT_TRUE(done(settle({"#velmarr-thread", "#velmarr-transcript", ".velmarr-skill", ".velmarr-runtime"})));
    screenshot("velmarr-area-1400x900");

    const auto height = area_height();
    ASSERT_TRUE(height) << failure(height.error());
    std::cout << "Velmarr area at 1400x900: " << height->first << " px tall, " << height->second << " px shown\n";
    const std::vector<std::string> folds = {
        "velmarr-queue-fold",    "velmarr-work-orders-fold", "velmarr-thread-model-fold", "velmarr-status-fold",
        "velmarr-attachments-fold", "velmarr-phone-fold",    "velmarr-runtimes-fold",     "velmarr-permissions-fold",
        "velmarr-models-fold",   "velmarr-skills-fold",      "velmarr-native-chat-fold"};
    EXPECT_EQ(attributes("details.fold", "id").value_or(std::vector<std::string>{}), folds);
    EXPECT_EQ(texts("details.fold[open]").value_or(std::vector<std::string>{"unread"}), std::vector<std::string>{});
    // Each folded heading says what its panel holds.
    auto lines = texts("details.fold > summary .fold-summary");
    ASSERT_TRUE(lines) << failure(lines.error());
    ASSERT_EQ(lines->size(), folds.size());
    for (std::size_t i = 0; i < folds.size(); ++i) {
        SCOPED_TRACE(folds[i]);
        EXPECT_FALSE((*lines)[i].empty());
    }
    // Without scrolling the area, the conversation's newest line and the
    // composer's Send are both on screen: the conversation takes the height
    // between the thread's heading and the composer and scrolls inside itself.
    // What is drawn at the middle of each is that line or Send, nothing
    // covering it; the area's visible box ends above the status line.
    auto newest = driver().execute(
        "const main = document.querySelector('.frame-main');"
        "const shown = main.getBoundingClientRect();"
        "const bottom = Math.min(window.innerHeight, shown.bottom);"
        "const list = document.querySelector('#velmarr-transcript');"
        "const box = list.getBoundingClientRect();"
        "const lines = document.querySelectorAll('#velmarr-transcript .velmarr-event');"
        "const lastLine = lines[lines.length - 1];"
        "const last = lastLine.getBoundingClientRect();"
        "const sendButton = document.querySelector('#velmarr-send');"
        "const send = sendButton.getBoundingClientRect();"
        "const drawn = (el, r) =>"
        "  el.contains(document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));"
        "return {lines: lines.length, areaScrolled: main.scrollTop, shownBottom: bottom, width: window.innerWidth,"
        "  box: {top: box.top, bottom: box.bottom}, listScroll: {top: list.scrollTop, height: list.scrollHeight,"
        "  shown: list.clientHeight}, last: {top: last.top, bottom: last.bottom, drawn: drawn(lastLine, last)},"
        "  send: {top: send.top, bottom: send.bottom, left: send.left, right: send.right,"
        "  drawn: drawn(sendButton, send)}};",
        nlohmann::json::array());
    ASSERT_TRUE(newest) << failure(newest.error());
    std::cout << "conversation and Send at 1400x900 (px from the window's top): " << newest->dump() << "\n";
    const auto& at = *newest;
    EXPECT_EQ(at.value("lines", 0), 40);
    EXPECT_EQ(at.value("areaScrolled", -1.0), 0.0);
    const double shown_bottom = at.value("shownBottom", 0.0);
    // The conversation is on screen and holds more than it shows.
    EXPECT_GE(at["box"].value("top", -1.0), 0.0) << at.dump();
    EXPECT_LE(at["box"].value("bottom", 1e9), shown_bottom) << at.dump();
    EXPECT_GT(at["listScroll"].value("height", 0.0), at["listScroll"].value("shown", 0.0)) << at.dump();
    // Its newest line is inside it, at its end.
    EXPECT_GE(at["last"].value("top", -1.0), at["box"].value("top", 0.0) - 1) << at.dump();
    EXPECT_LE(at["last"].value("bottom", 1e9), at["box"].value("bottom", 0.0) + 1) << at.dump();
    EXPECT_EQ(at["last"].value("drawn", false), true) << at.dump();
    // Send is inside the visible area, below the conversation.
    EXPECT_GE(at["send"].value("top", -1.0), at["box"].value("bottom", 1e9)) << at.dump();
    EXPECT_LE(at["send"].value("bottom", 1e9), shown_bottom) << at.dump();
    EXPECT_GE(at["send"].value("left", -1.0), 0.0) << at.dump();
    EXPECT_LE(at["send"].value("right", 1e9), at.value("width", 0.0)) << at.dump();
    EXPECT_EQ(at["send"].value("drawn", false), true) << at.dump();
    EXPECT_LT(height->first, 2.5 * height->second);
    auto scrolled = driver().execute(
        "const main = document.querySelector('.frame-main'); main.scrollTop = main.scrollHeight; return true;",
        nlohmann::json::array());
    ASSERT_TRUE(scrolled) << failure(scrolled.error());
    screenshot("velmarr-area-1400x900-folds");

    // A heading opens its panel in place.
    ASSERT_TRUE(done(open_fold("velmarr-permissions-fold")));
    ASSERT_TRUE(done(settle({".velmarr-permissions textarea[name=\"excludedSources\"]"})));
    auto shown = driver().execute(
        "return document.querySelector('.velmarr-permissions textarea').getBoundingClientRect().height > 0;",
        nlohmann::json::array());
    ASSERT_TRUE(shown) << failure(shown.error());
    EXPECT_EQ(*shown, true);
    screenshot("velmarr-area-permissions-open");
}

}  // namespace velmarr_threads_test
}  // namespace talix::e2e
