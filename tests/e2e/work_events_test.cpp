// The work-event ledger in the real window: on the Zurirorer lane card a
// work is recorded active, then reported succeeded with a summary holding a
// password; the card shows the stored summary redacted, the snapshot reads
// Succeeded with its receipt, and the lane's prompt carries the new state.
#include <gtest/gtest.h>

#include <string>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"

namespace talix::e2e {
namespace work_events_test {

class WorkEventsWindowTest : public SignedInWindowTest {};

TEST_F(WorkEventsWindowTest, ARecordedTerminalReportIsRedactedAndReadsBackAsTheWorksSnapshot) {
    for (const char* css : {"#nav-ruvek", "#ruvek-section-settings"}) {
        auto clicked = click(css);
        ASSERT_TRUE(clicked) << failure(clicked.error());
    }
    const std::string card = ".lane-card[data-lane=\"zurirorer\"]";
    ASSERT_TRUE(settle({card + " .lane-work-id", card + " .work-record-send"}));
    ASSERT_TRUE(type(card + " .lane-work-id", "deploy-1"));
    const auto recorded_as = [&](const std::string& status, const std::string& shown_text) {
        return wait_until("the event is recorded", [&]() -> Result<bool> {
            auto statuses = texts(card + " .work-recorded-status");
            if (!statuses) return fail(statuses.error());
            auto shown = texts(card + " .work-recorded-text");
            if (!shown) return fail(shown.error());
            const bool text_matches =
                shown_text.empty() ? shown->empty() : (shown->size() == 1 && (*shown)[0] == shown_text);
            return statuses->size() == 1 && (*statuses)[0] == status && text_matches;
        });
    };

    // The form starts at an observed lifecycle of "active".
    ASSERT_TRUE(click(card + " .work-record-send"));
    auto active = recorded_as("Recorded", "");
    ASSERT_TRUE(active) << failure(active.error());
    auto lifecycle = one_text(card + " .work-lifecycle");
    ASSERT_TRUE(lifecycle) << failure(lifecycle.error());
    EXPECT_EQ(*lifecycle, "Active");

    ASSERT_TRUE(click(card + " .work-kind option[value=\"terminal_reported\"]"));
    ASSERT_TRUE(settle({card + " .work-outcome"}));
    ASSERT_TRUE(click(card + " .work-outcome option[value=\"succeeded\"]"));
    ASSERT_TRUE(type(card + " .work-text", "deployed; password=hunter2"));
    ASSERT_TRUE(click(card + " .work-record-send"));
    auto reported = recorded_as("Recorded", "deployed; [REDACTED]");
    ASSERT_TRUE(reported) << failure(reported.error());
    auto redactions = one_text(card + " .work-recorded-redactions");
    ASSERT_TRUE(redactions) << failure(redactions.error());
    EXPECT_EQ(*redactions, "1 redacted");

    // A fresh read of the snapshot, not the one the append answered with.
    ASSERT_TRUE(click(card + " .work-show-snapshot"));
    auto succeeded = wait_until("the snapshot shows the receipt", [&]() -> Result<bool> {
        auto outcome = texts(card + " .work-receipt-outcome");
        if (!outcome) return fail(outcome.error());
        return outcome->size() == 1 && (*outcome)[0] == "Succeeded";
    });
    ASSERT_TRUE(succeeded) << failure(succeeded.error());
    lifecycle = one_text(card + " .work-lifecycle");
    ASSERT_TRUE(lifecycle) << failure(lifecycle.error());
    EXPECT_EQ(*lifecycle, "Succeeded");
    auto receipt_id = one_text(card + " .work-receipt-id");
    ASSERT_TRUE(receipt_id) << failure(receipt_id.error());
    EXPECT_TRUE(receipt_id->starts_with("zurirorer.terminal-receipt.")) << *receipt_id;
    auto sequence = one_text(card + " .work-last-sequence");
    ASSERT_TRUE(sequence) << failure(sequence.error());
    EXPECT_EQ(*sequence, "2");

    ASSERT_TRUE(click(card + " .lane-show-prompt"));
    auto prompt = wait_until("the prompt is shown", [&]() -> Result<bool> {
        auto shown = texts(card + " .lane-prompt");
        if (!shown) return fail(shown.error());
        return shown->size() == 1 && (*shown)[0].find("- lifecycle: Succeeded") != std::string::npos;
    });
    EXPECT_TRUE(prompt) << failure(prompt.error());
}

}  // namespace work_events_test
}  // namespace talix::e2e
