// The transfer preview in the real window: account 7 signed in, rows of a
// second account (8) planted in the same workspace. The preview from
// account 8 shows its rows, and a planted table whose account column the
// transfer has no rule for joins the blocked banner.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::e2e {
namespace account_transfer_window_test {

class AccountTransferWindowTest : public SignedInWindowTest {
protected:
    Result<void> plant(const std::string& sql) {
        auto db = TRY(workspace::open_database(*m_harness->workspace_root()));
        return db.exec(sql);
    }
    Result<void> preview_from(const std::string& source) {
        TRY(click("#nav-accounts"));
        TRY(settle({"#account-transfer-source"}));
        TRY(type("#account-transfer-source", source));
        return click("#account-transfer-preview");
    }
};

TEST_F(AccountTransferWindowTest, TheOtherAccountsRowsAppearAndAnUnknownBindingBlocks) {
    ASSERT_TRUE(plant("INSERT INTO rule_sets (owner_account_ref, rule_id, title, scope, project_id, source_pointer, "
                      "priority, active_digest, revision) VALUES ('account.8', 'r1', 'Rule', 'global', NULL, 'p', 1, "
                      "NULL, 4), ('account.8', 'r2', 'Rule 2', 'global', NULL, 'p', 1, NULL, 5)"));
    ASSERT_TRUE(preview_from("account.8"));
    auto rules = wait_until("the source account's rule sets are counted", [&]() -> Result<bool> {
        auto shown = texts(".account-transfer-row[data-table=\"rule_sets\"] .source-count");
        if (!shown) return fail(shown.error());
        return shown->size() == 1 && (*shown)[0] == "2";
    });
    ASSERT_TRUE(rules) << failure(rules.error());
    // What the window lists before the plant: whatever the workspace's own
    // databases hold that the transfer has no rule for, never the plant.
    auto before = texts(".account-transfer-unknown");
    ASSERT_TRUE(before) << failure(before.error());
    for (const auto& line : *before) {
        std::cout << "unknown binding before the plant: " << line << "\n";
        EXPECT_EQ(line.find("planted_notes"), std::string::npos);
    }

    ASSERT_TRUE(plant("CREATE TABLE planted_notes (owner_account_ref TEXT, body TEXT); "
                      "INSERT INTO planted_notes VALUES ('account.8', 'x')"));
    ASSERT_TRUE(click("#account-transfer-preview"));
    auto banner = wait_until("the blocked banner names the planted table", [&]() -> Result<bool> {
        auto shown = texts(".account-transfer-blocked .unknown-table");
        if (!shown) return fail(shown.error());
        return std::find(shown->begin(), shown->end(), "planted_notes") != shown->end();
    });
    ASSERT_TRUE(banner) << failure(banner.error());
    auto hint = texts(".account-transfer-hint");
    ASSERT_TRUE(hint) << failure(hint.error());
    EXPECT_TRUE(hint->empty());
}

}  // namespace account_transfer_window_test
}  // namespace talix::e2e
