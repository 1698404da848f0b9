// The Phone link area's summary after an independent phone
// (tests/support/continuity_phone.py) pushed and pulled over the real sync
// routes: the last push, the last pull and the receipts are what the routes
// answered, read through the summary command as the page reads it.
#include <gtest/gtest.h>

#include "ondova/communications/sync_commands.h"
#include "ondova/link_summary/sync_summary.h"
#include "ondova/listener/phone_routes_fixture.h"

namespace talix::ondova::listener {
namespace link_summary_routes_test {

class LinkSummaryRoutesTest : public testing::PhoneRoutesTest {
protected:
    identity::OndovaSyncSummary summary() {
        auto read = communications::read_ondova_sync_state_summary();
        EXPECT_TRUE(read) << read.error();
        return read ? *read : identity::OndovaSyncSummary{};
    }
};

// The time the summary gives one direction of the phone's sync, if any.
std::optional<std::string> last(const identity::OndovaSyncSummary& summary, std::string_view direction) {
    for (const auto& cursor : summary.state.cursors)
        if (cursor.domain_id == direction) return cursor.updated_at;
    return std::nullopt;
}

// Regression: after thousands of requests the area read "Last sync: Never"
// and "Receipts 0": the last sync was written by the earlier-format import
// alone, and nothing counted the receipts the push route answered with.
TEST_F(LinkSummaryRoutesTest, LastPushPullAndReceiptsAreWhatTheRoutesAnswered) {
    const auto paired = phone({"pair", create_code(), "account.42", "one", "Pixel of Ana"});
    ASSERT_EQ(paired["status"], 200) << paired.dump();
    const auto before = summary();
    EXPECT_FALSE(last(before, communications::PUSH_ACTIVITY_DOMAIN)) << "no push yet";
    EXPECT_FALSE(last(before, communications::PULL_ACTIVITY_DOMAIN)) << "no pull yet";
    const std::int64_t receipts = before.state.synced_receipt_count;

    for (int first : {1, 3}) {
        const std::string id = "request.cards." + std::to_string(first);
        const auto pushed = phone({"push", id, "key." + id, std::to_string(first), "2", "cards"});
        ASSERT_EQ(pushed["status"], 202) << pushed.dump();
    }
    // The last push sent again as it was, under its key (a count of 0 resends
    // it), is answered from its stored receipt: the ledger holds two
    // receipts, and so does the count. Regression: each retry counted one
    // receipt more than the ledger held.
    const auto retried = phone({"push", "-", "-", "0", "0"});
    ASSERT_EQ(retried["status"], 202) << retried.dump();
    // A push refused before anything is stored is no sync.
    const auto refused = phone({"raw-push", "text/plain"});
    EXPECT_NE(refused["status"], 202) << refused.dump();
    const auto pushes = summary();
    ASSERT_TRUE(last(pushes, communications::PUSH_ACTIVITY_DOMAIN));
    EXPECT_FALSE(last(pushes, communications::PULL_ACTIVITY_DOMAIN));
    EXPECT_EQ(pushes.state.synced_receipt_count, receipts + 2);
    EXPECT_EQ(pushes.state.last_sync_at, last(pushes, communications::PUSH_ACTIVITY_DOMAIN));

    const auto pulled = phone({"pull-all", "100"});
    ASSERT_FALSE(pulled["pages"].empty()) << pulled.dump();
    EXPECT_EQ(pulled["pages"][0]["pull"]["status"], 200) << pulled.dump();
    const auto after = summary();
    ASSERT_TRUE(last(after, communications::PULL_ACTIVITY_DOMAIN));
    EXPECT_GE(*last(after, communications::PULL_ACTIVITY_DOMAIN), *last(pushes, communications::PUSH_ACTIVITY_DOMAIN));
    EXPECT_EQ(last(after, communications::PUSH_ACTIVITY_DOMAIN), last(pushes, communications::PUSH_ACTIVITY_DOMAIN));
    EXPECT_EQ(after.state.last_sync_at, last(after, communications::PULL_ACTIVITY_DOMAIN));
    EXPECT_EQ(after.state.synced_receipt_count, receipts + 2) << "a pull is answered without a receipt";
    EXPECT_EQ(pulled["pages"][0]["pull"]["reply"]["accountGeneration"],
              accounts::authority::active(db()).value().authority_revision)
        << "the pull names the account generation";
}

}  // namespace link_summary_routes_test
}  // namespace talix::ondova::listener
