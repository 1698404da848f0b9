// Sensitivity approvals end to end: the talix program asks the running
// TALIX OS to unseal a sealed memory record, the Sensitivity approvals panel
// shows the request without a reload, and Approve leaves the record unsealed
// in the Memory area; a request whose record was changed before Approve ends
// in the stale sentence and the record stays sealed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "e2e/standin_window_test.h"
#include "support/account_service_standin.h"
#include "support/build_tree.h"
#include "support/child_process.h"

#ifndef TALIX_CLI_PROGRAM
#define TALIX_CLI_PROGRAM ""
#endif

namespace talix::e2e {
namespace sensitivity_approvals_window_test {

constexpr std::string_view HANDLE = "ada@example.com";
constexpr std::string_view PASSWORD = "correct horse battery";
constexpr std::string_view STALE =
    "sensitivity_request_stale: the record or skill changed since this request was made; ask the agent to request "
    "again";

class SensitivityApprovalsWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        open_with_standins(
            {.account_service = true, .handle = std::string(HANDLE), .password = std::string(PASSWORD)});
    }

    // `talix memory sensitive unseal` as the owner's agent runs it in the
    // same desktop session.
    Result<std::string> ask_to_unseal(const std::string& memory_id) {
        const std::string program = talix::test::in_build_tree(TALIX_CLI_PROGRAM);
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + (m_harness->root() / "runtime").string(),
                                        "PATH=/usr/bin:/bin"};
        auto ran = TRY(talix::test::run_command({program, "memory", "sensitive", "unseal", "--item-id", memory_id},
                                                std::chrono::seconds(30), env));
        if (ran.exit_code != 0) return fail("talix failed: " + ran.output);
        return ran.output;
    }

    // A profile fact stated and marked sensitive from the Memory area; its
    // record's id.
    Result<std::string> seal_a_fact() {
        TRY(click("#nav-memory"));
        TRY(memory_tab("facts"));
        TRY(type("#fact-key", "preferred_name"));
        TRY(type("#fact-value", "Sam"));
        TRY(click("#fact-save:not([disabled])"));
        TRY(wait_until("User.md shows the fact", [&]() -> Result<bool> {
            auto shown = TRY(texts("#user-doc-markdown"));
            return shown.size() == 1 && shown[0].find("Sam") != std::string::npos;
        }));
        TRY(click("#memory-records-refresh:not([disabled])"));
        std::string memory_id;
        TRY(wait_until("the fact's record in the activity list", [&]() -> Result<bool> {
            auto titles = TRY(texts(".activity-record .activity-title"));
            auto ids = TRY(attributes(".activity-record", "data-memory-id"));
            for (std::size_t i = 0; i < titles.size() && i < ids.size(); ++i)
                if (titles[i] == "Preferred name: Sam") memory_id = ids[i];
            return !memory_id.empty();
        }));
        TRY(mark(memory_id));
        return memory_id;
    }

    Result<void> mark(const std::string& memory_id) {
        TRY(click(fmt::format(".activity-record button[aria-label=\"Mark {} sensitive\"]:not([disabled])", memory_id)));
        TRY(element(sealed_row(memory_id)));
        return {};
    }

    static std::string sealed_row(const std::string& memory_id) {
        return fmt::format(".sealed-record[data-memory-id=\"{}\"]", memory_id);
    }

    Result<void> wait_for_request(const std::string& memory_id) {
        return wait_until("the panel shows the request", [&]() -> Result<bool> {
            return TRY(texts(".approval-request .approval-item")) == std::vector<std::string>{memory_id};
        });
    }
};

TEST_F(SensitivityApprovalsWindowTest, AnUnsealAskedByTalixIsApprovedOrFoundStaleInThePanel) {
    auto signed_in = sign_in_through_the_form(HANDLE, PASSWORD);
    ASSERT_TRUE(signed_in) << failure(signed_in.error());
    auto memory_id = seal_a_fact();
    ASSERT_TRUE(memory_id) << failure(memory_id.error());

    auto asked = ask_to_unseal(*memory_id);
    ASSERT_TRUE(asked) << failure(asked.error());
    EXPECT_NE(asked->find("\"state\":\"pending\""), std::string::npos) << *asked;
    auto shown = wait_for_request(*memory_id);
    ASSERT_TRUE(shown) << failure(shown.error());
    auto kinds = texts(".approval-request .approval-kind");
    ASSERT_TRUE(kinds) << kinds.error();
    EXPECT_EQ(*kinds, std::vector<std::string>{"Unseal a sensitive memory record"});
    auto requester = texts(".approval-request .approval-requester");
    ASSERT_TRUE(requester) << requester.error();
    EXPECT_EQ(*requester, std::vector<std::string>{"local-cli"});
    screenshot("sensitivity-approval-requested");

    ASSERT_TRUE(click(".approval-request .approval-approve:not([disabled])"));
    auto approved = wait_until("the approval is done", [&]() -> Result<bool> {
        return TRY(texts(".approval-outcome .approval-done")) == std::vector<std::string>{"Approved."};
    });
    ASSERT_TRUE(approved) << failure(approved.error());
    // Read again, the Memory area lists the record as protected no more.
    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(click("#nav-memory"));
    auto unsealed = wait_until("the record is no longer protected", [&]() -> Result<bool> {
        auto rows = TRY(texts(sealed_row(*memory_id)));
        auto none = TRY(texts(".protected-none"));
        return rows.empty() && none == std::vector<std::string>{"No protected records."};
    });
    ASSERT_TRUE(unsealed) << failure(unsealed.error());
    ASSERT_TRUE(click(".approval-outcome .approval-dismiss"));

    // Sealed again and asked again; the owner unseals and reseals it by hand
    // before deciding, so the request no longer matches the record.
    ASSERT_TRUE(click("#memory-records-refresh:not([disabled])"));
    auto resealed = mark(*memory_id);
    ASSERT_TRUE(resealed) << failure(resealed.error());
    auto again = ask_to_unseal(*memory_id);
    ASSERT_TRUE(again) << failure(again.error());
    auto shown_again = wait_for_request(*memory_id);
    ASSERT_TRUE(shown_again) << failure(shown_again.error());
    ASSERT_TRUE(click(fmt::format("{} button[aria-label=\"Unseal {}\"]:not([disabled])", sealed_row(*memory_id), *memory_id)));
    auto opened = wait_until("the owner's unseal", [&]() -> Result<bool> { return TRY(texts(sealed_row(*memory_id))).empty(); });
    ASSERT_TRUE(opened) << failure(opened.error());
    ASSERT_TRUE(click("#memory-records-refresh:not([disabled])"));
    auto edited = mark(*memory_id);
    ASSERT_TRUE(edited) << failure(edited.error());

    ASSERT_TRUE(click(".approval-request .approval-approve:not([disabled])"));
    auto stale = wait_until("the stale sentence", [&]() -> Result<bool> {
        auto lines = TRY(texts(".approval-outcome .approval-error"));
        return lines.size() == 1 && lines[0].find(STALE) != std::string::npos;
    });
    ASSERT_TRUE(stale) << failure(stale.error());
    auto still_sealed = texts(sealed_row(*memory_id));
    ASSERT_TRUE(still_sealed) << still_sealed.error();
    EXPECT_EQ(still_sealed->size(), 1u);
}

}  // namespace sensitivity_approvals_window_test
}  // namespace talix::e2e
