// The session window command over the in-memory application handle: the
// label, title, page address and sizes of a new window, focusing an open
// one, the sentence of each failing window request, and a rename retitling
// the open window.
#include <string>
#include <vector>

#include "command_fixture.h"
#include "velmarr/commands/session_window.h"
#include "velmarr/state/commands/sessions.h"

namespace talix::velmarr::test {
namespace session_window_test {

TEST(SessionWindowPage, TheIdIsFormUrlencoded) {
    const struct {
        std::string id;
        std::string page;
    } rows[] = {
        {"ses-1", "index.html?talix-window=coding&session=ses-1"},
        {"a&b=c d", "index.html?talix-window=coding&session=a%26b%3Dc+d"},
        {"é*._-~/", "index.html?talix-window=coding&session=%C3%A9*._-%7E%2F"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(commands::session_window_page(row.id), row.page);
    }
}

TEST_F(VelmarrCommandTable, OpensOneWindowPerSessionThenFocusesIt) {
    const std::string title(120, 'x');
    const std::string id = create_session(title);
    const std::string label = commands::velmarr_session_window_label(id);
    ASSERT_EQ(label.size(), 28u);

    // Blanks around the id are not part of it.
    const auto opened = call("velmarr_open_session_window", "{\"sessionId\":\"  " + id + "\\t\"}");
    EXPECT_EQ(opened, (Answer{true, R"({"action":"opened","label":")" + label + R"(","ok":true,"sessionId":")" + id +
                                        "\"}"}));
    const auto requests = m_app->opened();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].label, label);
    EXPECT_EQ(requests[0].page, "index.html?talix-window=coding&session=" + id);
    EXPECT_EQ(requests[0].title, std::string(96, 'x') + " \u2014 V.E.L.M.A.R.R.");
    EXPECT_EQ(std::vector<int>({requests[0].width, requests[0].height, requests[0].min_width, requests[0].min_height}),
              std::vector<int>({1280, 850, 760, 620}));

    const auto again = call("velmarr_open_session_window", "{\"sessionId\":\"" + id + "\"}");
    EXPECT_EQ(again, (Answer{true, R"({"action":"focused","label":")" + label + R"(","ok":true,"sessionId":")" + id +
                                       "\"}"}));
    EXPECT_EQ(m_app->opened().size(), 1u);
    EXPECT_EQ(m_app->window_count(), 1u);
    auto window = std::dynamic_pointer_cast<dispatcher::testing::TestWindow>(m_app->window(label));
    ASSERT_TRUE(window);
    EXPECT_EQ(window->requests(), (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST_F(VelmarrCommandTable, ABlankTitleGivesTheThreadTitle) {
    const std::string id = create_session("  ");
    // A blank title is stored as the project folder's name; clear it as an
    // older state file could hold it.
    ASSERT_TRUE(m_runtime->state().with_locked([&](VelmarrStore& store) {
        store.sessions.at(id).session.title = " \t ";
    }));
    ASSERT_TRUE(call("velmarr_open_session_window", "{\"sessionId\":\"" + id + "\"}").ok);
    ASSERT_EQ(m_app->opened().size(), 1u);
    EXPECT_EQ(m_app->opened()[0].title, "V.E.L.M.A.R.R. Thread");
}

TEST_F(VelmarrCommandTable, RenamingRetitlesTheSessionsOpenWindowOnly) {
    const std::string id = create_session("first");
    const std::string other = create_session("other");
    ASSERT_TRUE(call("velmarr_open_session_window", "{\"sessionId\":\"" + id + "\"}").ok);
    ASSERT_TRUE(call("velmarr_open_session_window", "{\"sessionId\":\"" + other + "\"}").ok);
    auto window = std::dynamic_pointer_cast<dispatcher::testing::TestWindow>(
        m_app->window(commands::velmarr_session_window_label(id)));
    auto other_window = std::dynamic_pointer_cast<dispatcher::testing::TestWindow>(
        m_app->window(commands::velmarr_session_window_label(other)));
    ASSERT_TRUE(window && other_window);

    // The title is cut as the window command cuts it; the answer is the
    // renamed session, whatever the window does.
    const std::string long_title = std::string(95, 'r') + "\u00e9\u00e9\u00e9";
    const auto renamed = ok_json("velmarr_rename_session",
                                 json::Value{{"sessionId", id}, {"title", long_title}}.dump());
    EXPECT_EQ(renamed["title"], long_title);
    EXPECT_EQ(window->title(), std::string(95, 'r') + "\u00e9 \u2014 V.E.L.M.A.R.R.");
    EXPECT_EQ(other_window->requests(), (std::vector<std::string>{}));

    window->fail("title", "the window is closing");
    const auto kept = call("velmarr_rename_session", json::Value{{"sessionId", id}, {"title", "second"}}.dump());
    EXPECT_TRUE(kept.ok) << kept.text;
    EXPECT_NE(kept.text.find("\"title\":\"second\""), std::string::npos) << kept.text;
    EXPECT_EQ(window->title(), std::string(95, 'r') + "\u00e9 \u2014 V.E.L.M.A.R.R.");

    // A refused rename touches no window; a session without a window
    // renames as before.
    const std::size_t requests = window->requests().size();
    EXPECT_FALSE(call("velmarr_rename_session", R"({"sessionId":"missing","title":"x"})").ok);
    EXPECT_EQ(window->requests().size(), requests);
    const std::string unopened = create_session("unopened");
    EXPECT_TRUE(call("velmarr_rename_session", json::Value{{"sessionId", unopened}, {"title", "y"}}.dump()).ok);
}

TEST_F(VelmarrCommandTable, EachFailingWindowRequestStopsWithItsSentence) {
    const std::string id = create_session("failing");
    const std::string arguments = "{\"sessionId\":\"" + id + "\"}";
    const std::string label = commands::velmarr_session_window_label(id);

    m_app->fail_opening("the display is gone");
    EXPECT_EQ(call("velmarr_open_session_window", arguments),
              (Answer{false, "Unable to open the V.E.L.M.A.R.R. thread window: the display is gone"}));

    const struct {
        std::string request;
        std::string sentence;
        std::vector<std::string> made;
    } rows[] = {
        {"show", "Unable to show the V.E.L.M.A.R.R. thread window: no", {"show"}},
        {"unminimize", "Unable to restore the V.E.L.M.A.R.R. thread window: no", {"show", "unminimize"}},
        {"focus", "Unable to focus the V.E.L.M.A.R.R. thread window: no", {"show", "unminimize", "focus"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        dispatcher::testing::TestApp app;
        auto window = m_app->open_window(label);
        window->fail(row.request, "no");
        EXPECT_EQ(call("velmarr_open_session_window", arguments), (Answer{false, row.sentence}));
        EXPECT_EQ(window->requests(), row.made);
        // The next row starts from a fresh application.
        m_app = std::make_shared<dispatcher::testing::TestApp>();
    }
}

}  // namespace session_window_test
}  // namespace talix::velmarr::test
