// The continuity stream reset through the real window's bridge, for account
// 7 signed in: a confirmation other than the typed word is refused with the
// sentence the page shows, and RESET on a stream with nothing stored gives a
// completed receipt.
#include <gtest/gtest.h>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"

namespace talix::e2e {
namespace continuity_reset_test {

using ContinuityResetWindowTest = SignedInWindowTest;

TEST_F(ContinuityResetWindowTest, OnlyTheTypedWordResetsAStream) {
    auto refused = invoke("reset_ondova_continuity_stream_baseline",
                          {{"input", {{"streamId", "stream.phone"}, {"confirm", "reset"}}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              R"(reset_ondova_continuity_stream_baseline: "Type RESET exactly to repair this Ondova sync stream.")");

    auto receipt = invoke("reset_ondova_continuity_stream_baseline",
                          {{"input", json::array({"stream.phone", "RESET"})}});
    ASSERT_TRUE(receipt) << failure(receipt.error());
    EXPECT_EQ((*receipt)["accountRef"], "account.7");
    EXPECT_EQ((*receipt)["status"], "completed");
    EXPECT_EQ((*receipt)["streamId"], "stream.phone");
    EXPECT_EQ((*receipt)["priorMaxSequence"], 0);
    EXPECT_EQ((*receipt)["archivedCount"], 0);
    EXPECT_EQ((*receipt)["abandonedGapCount"], 0);
    EXPECT_TRUE((*receipt)["receiptId"].get<std::string>().starts_with("receipt.continuity.reset."));
}

}  // namespace continuity_reset_test
}  // namespace talix::e2e
