#include "e2e/window_test.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "crypto/base64.h"
#include "support/build_tree.h"

namespace talix::e2e {

Result<void> WindowTest::start_harness(HarnessOptions options) {
    m_harness = TRY(DriverHarness::start(std::move(options)));
    return {};
}

Result<void> WindowTest::open_window_while_starting() {
    if (m_binary.empty()) m_binary = talix::test::in_build_tree(TALIX_OS_BINARY);
    TRY(m_harness->open_session({"talix-os", m_binary, {"--automation"}}, WAIT));
    return wait_until("the interface is ready", [&]() -> Result<bool> {
        auto state =
            TRY(driver().execute("return {ready: document.readyState, bridge: typeof window.talix};", json::array()));
        return state.is_object() && state.value("ready", "") == "complete" && state.value("bridge", "") == "object";
    });
}

Result<void> WindowTest::open_window() {
    TRY(open_window_while_starting());
    // The page shows the start-up screen until the core has started (the core
    // answers its status read only then): once the page shows anything else,
    // a test that changes the workspace behind the program's back no longer
    // races the start.
    return wait_until("start-up to end", [&]() -> Result<bool> {
        auto over = TRY(driver().execute(std::string(STARTUP_OVER_SCRIPT), json::array()));
        return over == true;
    });
}

void WindowTest::TearDown() {
    if (m_harness && m_harness->client().has_session()) {
        auto closed = m_harness->close_session(
            m_binary.empty() ? talix::test::in_build_tree(TALIX_OS_BINARY) : m_binary, WAIT);
        EXPECT_TRUE(closed) << closed.error();
    }
    m_harness.reset();
}

Result<std::string> WindowTest::element(std::string_view css) {
    std::string found;
    TRY(wait_until(css, [&]() -> Result<bool> {
        auto element = TRY(driver().find_element(css));
        if (element) found = *element;
        return element.has_value();
    }));
    return found;
}

Result<void> WindowTest::click(std::string_view css) {
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    for (;;) {
        auto clicked = click_once(css, deadline);
        // The page drew the element again between the look and the click
        // (the element found is gone, or something covers it for a moment):
        // nothing was clicked, so the element is looked for again.
        if (clicked || std::chrono::steady_clock::now() >= deadline ||
            (clicked.error().find("stale element reference") == std::string::npos &&
             clicked.error().find("element click intercepted") == std::string::npos))
            return clicked;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
}

Result<void> WindowTest::click_once(std::string_view css, std::chrono::steady_clock::time_point deadline) {
    const std::string found = TRY(element(css));
    const json target = json::array({json{{"element-6066-11e4-a52e-4f735466cecf", found}}});
    // The areas scroll in containers of their own, where the driver's own
    // scrolling before a click does not always bring the element into view.
    TRY(driver().execute("arguments[0].scrollIntoView({block: 'center'});", target));
    // The click lands where the element is at that moment. While a section
    // above it still fills in, that can be on whatever has moved under it,
    // so the element must first keep its place between two looks.
    json last;
    for (;;) {
        json box = TRY(driver().execute(
            "const r = arguments[0].getBoundingClientRect(); return [r.x, r.y, r.width, r.height];", target));
        if (box == last) break;
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(fmt::format("{} kept moving for {} s\n{}", css, WAIT.count(), shown_on_page()));
        last = std::move(box);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return driver().click(found);
}

Result<void> WindowTest::type(std::string_view css, std::string_view text) {
    return driver().send_keys(TRY(element(css)), text);
}

Result<std::vector<std::string>> WindowTest::texts(std::string_view css) {
    auto found = TRY(driver().execute("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);",
                                      json::array({css})));
    if (!found.is_array()) return fail("the page answered no list for " + std::string(css));
    return found.get<std::vector<std::string>>();
}

Result<std::vector<std::string>> WindowTest::attributes(std::string_view css, std::string_view attribute) {
    auto found = TRY(driver().execute(
        "return [...document.querySelectorAll(arguments[0])].map((e) => e.getAttribute(arguments[1]) || '');",
        json::array({css, attribute})));
    if (!found.is_array()) return fail("the page answered no list for " + std::string(css));
    return found.get<std::vector<std::string>>();
}

Result<std::string> WindowTest::one_text(std::string_view css) {
    std::string shown;
    TRY(wait_until(css, [&]() -> Result<bool> {
        auto all = TRY(texts(css));
        if (all.size() == 1) shown = all.front();
        return all.size() == 1;
    }));
    return shown;
}

Result<void> WindowTest::settle(const std::vector<std::string>& shown) {
    double height = -1;
    return wait_until("the page's reads", [&]() -> Result<bool> {
        auto page = TRY(driver().execute(
            "return {busy: document.querySelectorAll('[aria-busy=\"true\"]').length,"
            // The areas scroll inside the frame, so the page itself keeps
            // one height while a panel fills in: the scrolled areas count.
            " height: [...document.querySelectorAll('.frame-main')].reduce((sum, e) => sum + e.scrollHeight,"
            "   document.documentElement.scrollHeight),"
            " shown: arguments[0].every((css) => document.querySelector(css) !== null)};",
            json::array({shown})));
        if (!page.is_object()) return fail("the page answered no state");
        const double now = page.value("height", -2.0);
        const bool still = now == height;
        height = now;
        return page.value("shown", false) && page.value("busy", 1) == 0 && still;
    });
}

void WindowTest::screenshot(std::string_view name) {
    const char* folder = std::getenv("TALIX_WINDOW_SCREENSHOTS");
    if (folder == nullptr || *folder == '\0') return;
    auto taken = driver().screenshot();
    auto png = taken ? crypto::base64_decode(*taken) : Result<crypto::Bytes>(fail(taken.error()));
    if (!png) {
        std::fprintf(stderr, "screenshot %.*s: %s\n", static_cast<int>(name.size()), name.data(), png.error().c_str());
        return;
    }
    std::filesystem::create_directories(folder);
    std::ofstream out(std::filesystem::path(folder) / (std::string(name) + ".png"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

Result<void> WindowTest::open_fold(std::string_view id) {
    const std::string fold = fmt::format("details#{}", id);
    TRY(element(fold));
    if (!TRY(texts(fold + "[open]")).empty()) return {};
    TRY(click(fold + " > summary"));
    TRY(element(fold + "[open]"));
    return {};
}

Result<void> WindowTest::memory_tab(std::string_view tab) {
    TRY(click(fmt::format("#memory-tab-{}", tab)));
    TRY(element(fmt::format("#memory-panel-{}:not([hidden])", tab)));
    return {};
}

Result<WindowTest::json> WindowTest::invoke(std::string_view name, const json& args) {
    auto answer = TRY(driver().execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.talix.invoke(arguments[0], arguments[1]).then((value) => done({value}),"
        "  (e) => done({error: String(e && e.message || e)}));",
        json::array({name, args})));
    if (answer.contains("error")) return fail(fmt::format("{}: {}", name, answer["error"].dump()));
    return answer.value("value", json());
}

std::string WindowTest::shown_on_page() {
    if (!m_harness || !m_harness->client().has_session()) return "page: (no window)";
    auto page = driver().execute(
        "const text = (document.body ? document.body.innerText : '').replace(/\\s+/g, ' ').trim();"
        "return {url: location.href, busy: document.querySelectorAll('[aria-busy=\"true\"]').length,"
        " errors: [...document.querySelectorAll('.form-error')].map((e) => e.textContent),"
        " text: text.length > 1500 ? text.slice(0, 1500) + '...' : text};",
        json::array());
    if (!page) return "page: (could not be read: " + page.error() + ")";
    if (!page->is_object()) return "page: (answered no state)";
    std::string shown = fmt::format("page: {} ({} busy)", page->value("url", ""), page->value("busy", 0));
    if (const auto errors = page->find("errors"); errors != page->end() && errors->is_array())
        for (const auto& line : *errors)
            if (line.is_string()) shown += "\n  form error: " + line.get<std::string>();
    return shown + "\n  text: " + page->value("text", "");
}

std::string WindowTest::failure(const std::string& error) {
    std::string shown;
    if (auto statuses = texts(".form-error"))
        for (const auto& line : *statuses) shown += "\n  shown: " + line;
    return error + shown + "\nlog: " + (m_harness ? m_harness->log_tail() : std::string());
}

}  // namespace talix::e2e
