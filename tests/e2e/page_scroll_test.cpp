// The window's page never scrolls: each area scrolls inside its own frame,
// with the navigation and the status line where they are, at 1280×800 with
// an account signed in. Regression: labels and table headings kept for
// screen readers were placed against the page rather than the scrolled area
// (the Key vault's runtimes table, the memory facts), so the page grew past
// the window and the wheel, after the area's end, slid the whole window up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"

namespace talix::e2e {
namespace page_scroll_test {

using json = nlohmann::json;

// Scrolls the area to its end, brings every out-of-flow element into view
// the way a focus or a search would, and asks the page itself to scroll to
// its end; then reports how tall the page is and where it stands.
constexpr const char* PUSH_AND_MEASURE = R"(
    const main = document.querySelector('.frame-main');
    if (main) main.scrollTop = main.scrollHeight;
    for (const e of document.querySelectorAll('.visually-hidden')) e.scrollIntoView({block: 'end'});
    window.scrollTo(0, 1e6);
    document.scrollingElement.scrollTop = 1e6;
    const page = document.scrollingElement;
    return {height: page.scrollHeight, inner: window.innerHeight, y: window.scrollY,
            hidden: document.querySelectorAll('.visually-hidden').length};
)";

class PageScrollWindowTest : public SignedInWindowTest {};

TEST_F(PageScrollWindowTest, At1280By800NoAreaMakesThePageScroll) {
    auto size = driver().set_window_size(1280, 800);
    ASSERT_TRUE(size) << size.error();
    const std::vector<std::string> areas = {"workspace", "agents",    "teams",    "machines", "projects", "accounts",
                                            "providers", "ruvek",     "velmarr",  "memory",   "artifacts", "scheduler",
                                            "skills",    "vault",     "phone",    "settings", "advanced"};
    int hidden_seen = 0;
    for (const std::string& area : areas) {
        SCOPED_TRACE(area);
        ASSERT_TRUE(click("#nav-" + area));
        auto opened = settle({"#nav-" + area + "[aria-current=page]", "#area-title"});
        ASSERT_TRUE(opened) << failure(opened.error());
        if (area == "vault") {
            // Unlocked, the area shows the connected runtimes' table.
            ASSERT_TRUE(click("#vault-unlock"));
            auto unlocked = settle({"#vault-add-submit"});
            ASSERT_TRUE(unlocked) << failure(unlocked.error());
        }
        if (area == "memory") {
            auto facts = memory_tab("facts");
            ASSERT_TRUE(facts) << failure(facts.error());
            auto shown = settle({"#memory-panel-facts:not([hidden])"});
            ASSERT_TRUE(shown) << failure(shown.error());
        }
        auto measured = driver().execute(PUSH_AND_MEASURE, json::array());
        ASSERT_TRUE(measured) << measured.error();
        ASSERT_TRUE(measured->is_object()) << measured->dump();
        EXPECT_LE(measured->value("height", 1e9), measured->value("inner", 0.0)) << measured->dump();
        EXPECT_EQ(measured->value("y", -1.0), 0.0) << measured->dump();
        hidden_seen += measured->value("hidden", 0);
        if (area == "vault" || area == "memory") screenshot("page-scroll-" + area);
    }
    // The areas do have such elements: the check above had something to hold.
    EXPECT_GT(hidden_seen, 0);
}

}  // namespace page_scroll_test
}  // namespace talix::e2e
