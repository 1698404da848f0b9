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

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/standin_window_test.h"
#include "support/account_service_standin.h"

namespace talix::e2e {
namespace memory_area_test {

constexpr std::string_view HANDLE = "ada@example.com";
constexpr std::string_view PASSWORD = "correct horse battery";
constexpr std::string_view MEMORY_SIGNED_OUT = "Your memory belongs to your account. Sign in to see and edit it.";

class MemoryAreaWindowTest : public StandinWindowTest {
protected:
    // The stand-in listens in the harness's network, where the program
    // reaches it through its ordinary settings.
    void SetUp() override {
        open_with_standins(
            {.account_service = true, .handle = std::string(HANDLE), .password = std::string(PASSWORD)});
    }

    // Waits until `css` matches one element and its text is `expected`.
    Result<void> wait_for_text(std::string_view css, std::string_view expected) {
        return wait_until(fmt::format("{} reads \"{}\"", css, expected), [&]() -> Result<bool> {
            return TRY(texts(css)) == std::vector<std::string>{std::string(expected)};
        });
    }

    // Signs in from the account form, as the user does, and waits until the
    // window shows the account.
    Result<void> sign_in() {
        TRY(sign_in_through_the_form(HANDLE, PASSWORD));
        return wait_for_text(".account-signed-in-email", HANDLE);
    }

    // Signs out from the account area and waits for the sign-in form.
    Result<void> sign_out() {
        TRY(click("#nav-accounts"));
        TRY(click(".account-actions button:first-child:not([disabled])"));
        TRY(element("input[name=password]"));
        return {};
    }
};

TEST_F(MemoryAreaWindowTest, MemoryFollowsASignInFromTheFormUntilSignOut) {
    auto signed_in = sign_in();
    ASSERT_TRUE(signed_in) << failure(signed_in.error());
    const auto sessions = m_accounts->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].account_id, 7);

    ASSERT_TRUE(click("#nav-memory"));
    auto facts = memory_tab("facts");
    ASSERT_TRUE(facts) << failure(facts.error());
    screenshot("memory-tab-facts");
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
    EXPECT_NE(sealed_line->front().find("sealed by you"), std::string::npos) << sealed_line->front();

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

    // Signed out, memory is unbound: the area says so once, offers to sign
    // in, and shows neither document nor records.
    auto signed_out = sign_out();
    ASSERT_TRUE(signed_out) << failure(signed_out.error());
    ASSERT_TRUE(click("#nav-memory"));
    auto refused = wait_for_text("#memory-signed-out p", MEMORY_SIGNED_OUT);
    ASSERT_TRUE(refused) << failure(refused.error());
    auto offered = texts("#memory-signed-out-sign-in");
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_EQ(offered->size(), 1u);
    for (const char* css : {"#identity-error", "#memory-records-error", "#user-doc-markdown", "#ruvek-doc-markdown", ".sealed-record", ".activity-record"}) {
        auto shown = texts(css);
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_TRUE(shown->empty()) << css;
    }
}

}  // namespace memory_area_test
}  // namespace talix::e2e
