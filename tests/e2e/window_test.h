// The base of the window tests: one private session (DriverHarness) running
// the real program, and the actions every test takes on its page — wait for
// a condition, find, click and type into elements, read texts and attributes,
// and call a command through the page's bridge. Each action waits for what
// the page shows, up to the one deadline `WAIT` (generous, so a loaded
// machine only makes a test slower), and fails with what it waited for and
// what the page showed when the deadline passed.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/driver_harness.h"

namespace talix::e2e {

class WindowTest : public ::testing::Test {
protected:
    using json = nlohmann::json;
    static constexpr std::chrono::seconds WAIT{120};

    // Starts the private session; the program is not started yet.
    Result<void> start_harness(HarnessOptions options);
    // Starts the program in automation mode and waits for its page and
    // bridge, and for the page to leave the start-up screen (start-up has
    // ended then).
    Result<void> open_window();
    // The same without waiting for start-up to end: the page may still show
    // the start-up screen while the core starts.
    Result<void> open_window_while_starting();
    // Closes the program if it still runs and ends the session.
    void TearDown() override;

    WebDriverClient& driver() { return m_harness->client(); }

    template <typename Check>
    Result<void> wait_until(std::string_view what, Check&& check, std::chrono::seconds wait = WAIT) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::string last = "never checked";
        while (std::chrono::steady_clock::now() < deadline) {
            auto held = check();
            if (held && *held) return {};
            last = held ? "not yet" : held.error();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return fail(fmt::format("{} did not happen within {} s; last: {}\n{}", what, wait.count(), last,
                                shown_on_page()));
    }
    // What the page shows now, for a failure message: its address, busy
    // sections, form errors and the start of its visible text.
    std::string shown_on_page();

    // The first element matching `css`, once there is one.
    Result<std::string> element(std::string_view css);
    // Clicks the element after scrolling it to the middle of its container;
    // an element drawn again before the click lands is looked for again.
    Result<void> click(std::string_view css);
    Result<void> type(std::string_view css, std::string_view text);
    // The text of every element matching `css`, in page order (none is no error).
    Result<std::vector<std::string>> texts(std::string_view css);
    // The value of `attribute` on every element matching `css`, in page order.
    Result<std::vector<std::string>> attributes(std::string_view css, std::string_view attribute);
    // The one text matching `css`, once the page shows exactly one.
    Result<std::string> one_text(std::string_view css);
    // Waits until the page shows an element for each of `shown`, no element
    // is marked aria-busy and the page's height held still between two
    // looks: sections that fill in as their reads answer move what is below
    // them, and a click lands where an element was.
    Result<void> settle(const std::vector<std::string>& shown);
    // When TALIX_WINDOW_SCREENSHOTS names a folder, the window as it is now
    // goes to "<folder>/<name>.png", for a person to look at; else nothing
    // happens. A failure is reported, never a test failure.
    void screenshot(std::string_view name);
    // Opens the folded panel `id` (a details element the page folds to its
    // heading) with a click on its heading, unless it is open already, and
    // waits until it shows open.
    Result<void> open_fold(std::string_view id);
    // In the Memory area: chooses the tab `tab` ("facts", "wiki", "import",
    // "vault" or "advanced") and waits until its panel is the one shown.
    Result<void> memory_tab(std::string_view tab);
    // A command through the page's bridge: its answer, or its refusal as the error.
    Result<json> invoke(std::string_view name, const json& args);
    // `error` with the form errors the page shows and the program's log tail.
    std::string failure(const std::string& error);

    std::unique_ptr<DriverHarness> m_harness;
    // The program the window is opened with: the build's, unless a test
    // starts a copy of it laid out with helper programs of its own.
    std::string m_binary;

private:
    // One look for the element and one click, by `deadline`.
    Result<void> click_once(std::string_view css, std::chrono::steady_clock::time_point deadline);
};

}  // namespace talix::e2e
