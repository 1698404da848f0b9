// The transfer preview in the real window: account 7 signed in, rows of a
// second account (8) planted in the same workspace. The preview from
// account 8 shows its rows, and a planted table whose account column the
// transfer has no rule for joins the blocked banner. The line the preview
// offers to prepare the transfer runs as copied, through a shell, against
// the account-service stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/standin_window_test.h"
#include "e2e/window_test.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/two_accounts.h"
#include "workspace/database.h"

#ifndef TALIX_CLI_PROGRAM
#define TALIX_CLI_PROGRAM ""
#endif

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

// Regression: the preview's next step was "talix accounts transfer prepare
// --from account.123", which the control socket refused with "A source
// sign-in name is required".
class CopiedPrepareLine : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_with_standins({.account_service = true,
                                                    .handle = std::string(talix::test::FIRST_PERSON.handle),
                                                    .password = std::string(talix::test::FIRST_PERSON.password)}));
        talix::test::add_second_person(*m_accounts);
        auto signed_in =
            sign_in_through_the_form(talix::test::FIRST_PERSON.handle, talix::test::FIRST_PERSON.password);
        ASSERT_TRUE(signed_in) << failure(signed_in.error());
    }
};

TEST_F(CopiedPrepareLine, ThePreviewsPrepareLineRunsAsCopied) {
    const talix::test::Person& source = talix::test::SECOND_PERSON;
    const std::string from = "account." + std::to_string(source.account_id);
    {
        auto db = workspace::open_database(*m_harness->workspace_root());
        ASSERT_TRUE(db) << db.error();
        auto planted = db->exec("INSERT INTO rule_sets (owner_account_ref, rule_id, title, scope, project_id, "
                                "source_pointer, priority, active_digest, revision) VALUES ('" + from +
                                "', 'r1', 'Rule', 'global', NULL, 'p', 1, NULL, 4), ('" + from +
                                "', 'r2', 'Rule 2', 'global', NULL, 'p', 1, NULL, 5)");
        ASSERT_TRUE(planted) << planted.error();
    }
    ASSERT_TRUE(click("#nav-accounts"));
    ASSERT_TRUE(settle({"#account-transfer-source"}));
    ASSERT_TRUE(type("#account-transfer-source", from));
    ASSERT_TRUE(click("#account-transfer-preview:not([disabled])"));
    ASSERT_TRUE(settle({"#account-transfer-source-login"}));
    ASSERT_TRUE(type("#account-transfer-source-login", source.handle));
    auto line = one_text(".account-transfer-hint");
    ASSERT_TRUE(line) << failure(line.error());
    std::cout << "the copied line: " << *line << "\n";
    screenshot("account-transfer-prepare-line");

    // Run as a person would paste it: through a shell, with talix on the
    // PATH and the password typed when it asks.
    const std::string program = talix::test::in_build_tree(TALIX_CLI_PROGRAM);
    const std::vector<std::string> env = {
        "XDG_RUNTIME_DIR=" + (m_harness->root() / "runtime").string(),
        "PATH=" + std::filesystem::path(program).parent_path().string() + ":/usr/bin:/bin"};
    const std::size_t before = m_accounts->transfers().size();
    auto ran = talix::test::run_command({"/bin/sh", "-c", *line}, std::chrono::seconds(120), env,
                                        std::string(source.password) + "\n");
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->output.find("is required"), std::string::npos) << ran->output;
    ASSERT_EQ(ran->exit_code, 0) << ran->output;
    EXPECT_NE(ran->output.find("\"transferId\""), std::string::npos) << ran->output;
    EXPECT_EQ(m_accounts->transfers().size(), before + 1);
}

}  // namespace account_transfer_window_test
}  // namespace talix::e2e
