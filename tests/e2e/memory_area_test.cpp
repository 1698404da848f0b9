// The Memory area's ledger end to end in the real window, for an account
// signed in the way sign-in leaves it (its session in the private keyring,
// so start-up binds the account's memory and its field key). The user states
// a profile fact and sees User.md rendered with it, marks the fact's record
// sensitive from the activity list and finds it under "Protected memory",
// reads its sealed fields back, then unseals it and sees it leave.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/scoped_env.h"

namespace talix::e2e {
namespace {

const std::string BINARY = TALIX_OS_BINARY;

class MemoryAreaWindowTest : public WindowTest {
protected:
    void SetUp() override {
        HarnessOptions options;
        options.keyring = true;
        options.workspace_root = true;
        auto started = start_harness(std::move(options));
        ASSERT_TRUE(started) << started.error();
        auto opened = open_window();
        ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
    }

    talix::test::ScopedEnv m_env;
};

TEST_F(MemoryAreaWindowTest, AFactReachesUserMdAndASealedRecordIsProtectedUntilUnsealed) {
    auto signed_in = sign_in_test_account(*m_harness, m_env);
    ASSERT_TRUE(signed_in) << signed_in.error();
    // Signed in behind the running program's back: a restart binds the
    // account's memory at start-up, as the sign-in command would have.
    auto closed_for_sign_in = m_harness->close_session(BINARY, WAIT);
    ASSERT_TRUE(closed_for_sign_in) << closed_for_sign_in.error();
    auto bound = open_window();
    ASSERT_TRUE(bound) << bound.error() << "\nlog: " << m_harness->log_tail();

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
}

}  // namespace
}  // namespace talix::e2e
