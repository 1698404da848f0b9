// The Memory area's ledger end to end in the real window, for an account
// signed in through the interface against the account-service stand-in (so
// the sign-in command binds the account's memory and its field key in the
// running program). The user states a profile fact and sees User.md
// rendered with it, marks the fact's record sensitive from the activity list
// and finds it under "Protected memory", reads its sealed fields back, then
// unseals it and sees it leave; signed out, the area refuses with the
// no-active-account sentence.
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
#include "support/account_service_standin.h"

namespace talix::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto WAIT = 60s;
const std::string BINARY = TALIX_OS_BINARY;
constexpr std::string_view HANDLE = "ada@example.com";
constexpr std::string_view PASSWORD = "correct horse battery";
constexpr std::string_view NO_ACTIVE_ACCOUNT =
    "memory authorization denied: no active authenticated Corvantis account";

class MemoryAreaWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        HarnessOptions options;
        options.keyring = true;
        options.workspace_root = true;
        // The stand-in listens in the harness's network, where the program
        // reaches it through its ordinary settings.
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            m_service = TRY(talix::test::AccountServiceStandin::start(std::string(HANDLE), std::string(PASSWORD)));
            return std::vector<std::pair<std::string, std::string>>{
                {"TALIX_ACCOUNT_SERVICE_URL", m_service->base_url()},
                {"TALIX_ACCOUNT_SERVICE_CA_FILE", m_service->ca_file().string()},
            };
        };
        auto harness = DriverHarness::start(std::move(options));
        ASSERT_TRUE(harness) << harness.error();
        m_harness = std::move(*harness);
        auto opened = open_window();
        ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
    }

    void TearDown() override {
        if (m_harness && m_harness->client().has_session()) {
            auto closed = m_harness->close_session(BINARY, WAIT);
            EXPECT_TRUE(closed) << closed.error();
        }
        m_harness.reset();
        m_service.reset();
    }

    Result<void> open_window() {
        TRY(m_harness->open_session({"talix-os", BINARY, {"--automation"}}, WAIT));
        return wait_until("the interface is ready", [&]() -> Result<bool> {
            auto state = TRY(driver().execute(
                "return {ready: document.readyState, bridge: typeof window.talix};", json::array()));
            return state.is_object() && state.value("ready", "") == "complete" && state.value("bridge", "") == "object";
        });
    }

    WebDriverClient& driver() { return m_harness->client(); }

    template <typename Check>
    Result<void> wait_until(std::string_view what, Check&& check) {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        std::string last = "never checked";
        while (std::chrono::steady_clock::now() < deadline) {
            auto held = check();
            if (held && *held) return {};
            last = held ? "not yet" : held.error();
            std::this_thread::sleep_for(100ms);
        }
        return fail(fmt::format("{} did not happen; last: {}", what, last));
    }

    Result<std::string> element(std::string_view css) {
        std::string found;
        TRY(wait_until(css, [&]() -> Result<bool> {
            auto element = TRY(driver().find_element(css));
            if (element) found = *element;
            return element.has_value();
        }));
        return found;
    }
    Result<void> click(std::string_view css) { return driver().click(TRY(element(css))); }
    Result<void> type(std::string_view css, std::string_view text) {
        return driver().send_keys(TRY(element(css)), text);
    }

    // The text of every element matching `css`, in page order.
    Result<std::vector<std::string>> texts(std::string_view css) {
        auto found = TRY(driver().execute(
            "return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);", json::array({css})));
        if (!found.is_array()) return fail("the page answered no list for " + std::string(css));
        return found.get<std::vector<std::string>>();
    }

    // The value of `attribute` on every element matching `css`, in page order.
    Result<std::vector<std::string>> attributes(std::string_view css, std::string_view attribute) {
        auto found = TRY(driver().execute(
            "return [...document.querySelectorAll(arguments[0])].map((e) => e.getAttribute(arguments[1]) || '');",
            json::array({css, attribute})));
        if (!found.is_array()) return fail("the page answered no list for " + std::string(css));
        return found.get<std::vector<std::string>>();
    }

    std::string failure(const std::string& error) {
        std::string shown;
        auto statuses = texts(".form-error");
        if (statuses)
            for (const auto& line : *statuses) shown += "\n  shown: " + line;
        return error + shown + "\nlog: " + m_harness->log_tail();
    }

    // The text of the one element matching `css`, once it holds `expected`.
    Result<void> wait_for_text(std::string_view css, std::string_view expected) {
        return wait_until(fmt::format("{} reads \"{}\"", css, expected), [&]() -> Result<bool> {
            return TRY(texts(css)) == std::vector<std::string>{std::string(expected)};
        });
    }

    // Signs in from the account form, as the user does, and waits until the
    // window shows the account.
    Result<void> sign_in() {
        TRY(click("#nav-accounts"));
        TRY(type("input[name=handle]", HANDLE));
        TRY(type("input[name=password]", PASSWORD));
        TRY(click(".account-sign-in-form button[type=submit]"));
        return wait_for_text(".account-signed-in-email", HANDLE);
    }

    Result<void> sign_out() {
        TRY(click("#nav-accounts"));
        TRY(click(".account-actions button[type=button]:first-child:not([disabled])"));
        TRY(element("input[name=password]"));
        return {};
    }

    std::unique_ptr<talix::test::AccountServiceStandin> m_service;
    std::unique_ptr<DriverHarness> m_harness;
};

TEST_F(MemoryAreaWindowTest, MemoryFollowsASignInFromTheFormUntilSignOut) {
    auto signed_in = sign_in();
    ASSERT_TRUE(signed_in) << failure(signed_in.error());
    const auto sessions = m_service->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].account_id, 7);

    ASSERT_TRUE(click("#nav-memory"));
    // The identity documents: Ruvek.md to edit beside the read-only User.md.
    auto editor = element("#ruvek-doc-markdown");
    ASSERT_TRUE(editor) << failure(editor.error());
    auto before = element("#user-doc-markdown");
    ASSERT_TRUE(before) << failure(before.error());
    auto user_before = texts("#user-doc-markdown");
    ASSERT_TRUE(user_before) << user_before.error();
    ASSERT_EQ(user_before->size(), 1u);
    EXPECT_EQ((*user_before)[0].find("Sam"), std::string::npos) << (*user_before)[0];

    // The user states a fact; User.md is rendered again with it.
    ASSERT_TRUE(type("#fact-key", "preferred_name"));
    ASSERT_TRUE(type("#fact-value", "Sam"));
    ASSERT_TRUE(click("#fact-save:not([disabled])"));
    auto rendered = wait_until("User.md shows the fact", [&]() -> Result<bool> {
        auto shown = TRY(texts("#user-doc-markdown"));
        return shown.size() == 1 && shown[0].find("- **Preferred name:** Sam\n") != std::string::npos;
    });
    ASSERT_TRUE(rendered) << failure(rendered.error());
    auto values = texts("tr[data-fact-key=\"preferred_name\"] .fact-value");
    ASSERT_TRUE(values) << values.error();
    EXPECT_EQ(*values, std::vector<std::string>{"Sam"});

    // The fact's record shows in the activity list once it is read again.
    ASSERT_TRUE(click("#memory-records-refresh:not([disabled])"));
    std::string memory_id;
    auto listed = wait_until("the fact's record in the activity list", [&]() -> Result<bool> {
        auto titles = TRY(texts(".activity-record .activity-title"));
        auto ids = TRY(attributes(".activity-record", "data-memory-id"));
        for (std::size_t i = 0; i < titles.size() && i < ids.size(); ++i)
            if (titles[i] == "Preferred name: Sam") memory_id = ids[i];
        return !memory_id.empty();
    });
    ASSERT_TRUE(listed) << failure(listed.error());
    auto none_sealed = texts(".protected-none");
    ASSERT_TRUE(none_sealed) << none_sealed.error();
    EXPECT_EQ(*none_sealed, std::vector<std::string>{"No protected records."});

    // Marked sensitive, it is listed under "Protected memory" as sealed by
    // the owner.
    ASSERT_TRUE(click(fmt::format(".activity-record button[aria-label=\"Mark {} sensitive\"]:not([disabled])",
                                  memory_id)));
    const std::string sealed_row = fmt::format(".sealed-record[data-memory-id=\"{}\"]", memory_id);
    auto sealed = element(sealed_row);
    ASSERT_TRUE(sealed) << failure(sealed.error());
    auto heading = texts("#protected-title");
    ASSERT_TRUE(heading) << heading.error();
    EXPECT_EQ(*heading, std::vector<std::string>{"Protected memory"});
    auto sealed_ids = texts(".sealed-record .sealed-id");
    ASSERT_TRUE(sealed_ids) << sealed_ids.error();
    EXPECT_EQ(*sealed_ids, std::vector<std::string>{memory_id});
    auto sealed_line = texts(sealed_row + " p");
    ASSERT_TRUE(sealed_line) << sealed_line.error();
    ASSERT_FALSE(sealed_line->empty());
    EXPECT_NE(sealed_line->front().find("sealed by owner"), std::string::npos) << sealed_line->front();

    // Revealed, the sealed fields read back as they were written.
    ASSERT_TRUE(click(fmt::format("{} button[aria-label=\"Reveal {}\"]:not([disabled])", sealed_row, memory_id)));
    auto revealed = element(sealed_row + " .sealed-title");
    ASSERT_TRUE(revealed) << failure(revealed.error());
    auto title = texts(sealed_row + " .sealed-title");
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, std::vector<std::string>{"Preferred name: Sam"});

    // Unsealed, it leaves "Protected memory".
    ASSERT_TRUE(click(fmt::format("{} button[aria-label=\"Unseal {}\"]:not([disabled])", sealed_row, memory_id)));
    auto left = wait_until("the record leaves protected memory", [&]() -> Result<bool> {
        auto rows = TRY(texts(sealed_row));
        auto none = TRY(texts(".protected-none"));
        return rows.empty() && none == std::vector<std::string>{"No protected records."};
    });
    ASSERT_TRUE(left) << failure(left.error());
    // Opened again, the area reads User.md afresh: the unsealed fact is
    // still stated in it.
    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(click("#nav-memory"));
    auto reread = wait_until("User.md read again with the fact", [&]() -> Result<bool> {
        auto shown = TRY(texts("#user-doc-markdown"));
        return shown.size() == 1 && shown[0].find("- **Preferred name:** Sam\n") != std::string::npos;
    });
    ASSERT_TRUE(reread) << failure(reread.error());

    // Signed out, memory is unbound: the area refuses with the sentence and
    // shows neither document nor records.
    auto signed_out = sign_out();
    ASSERT_TRUE(signed_out) << failure(signed_out.error());
    ASSERT_TRUE(click("#nav-memory"));
    auto refused = wait_for_text("#identity-error", NO_ACTIVE_ACCOUNT);
    ASSERT_TRUE(refused) << failure(refused.error());
    auto records_refused = wait_for_text("#memory-records-error", NO_ACTIVE_ACCOUNT);
    ASSERT_TRUE(records_refused) << failure(records_refused.error());
    for (const char* css : {"#user-doc-markdown", "#ruvek-doc-markdown", ".sealed-record", ".activity-record"}) {
        auto shown = texts(css);
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_TRUE(shown->empty()) << css;
    }
}

}  // namespace
}  // namespace talix::e2e
