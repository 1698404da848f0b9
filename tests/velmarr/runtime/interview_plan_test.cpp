#include "velmarr/interview_plan.h"

#include <gtest/gtest.h>

namespace talix::velmarr {
namespace interview_plan_test {

std::vector<QueuedTurn> batch(const std::vector<std::string>& texts) {
    std::vector<QueuedTurn> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        QueuedTurn turn;
        turn.request_id = "r-" + std::to_string(i);
        turn.text = texts[i];
        out.push_back(turn);
    }
    return out;
}

TEST(InterviewCheckpointPlan, MessagesOfAnInterviewAreCheckpointedInBatchOrder) {
    using Entries = std::vector<InterviewCheckpointEntry>;
    struct Case {
        const char* name;
        std::optional<std::string> active;
        std::vector<std::string> texts;
        Entries plan;
    };
    const Case cases[] = {
        {"started mid-batch, stopped, then plain", std::nullopt,
         {"plain", "grill me", "plain", "stop", "plain"},
         Entries{{"grill-me", 1, true}, {"grill-me", 2, false}}},
        {"an active interview continues", "onboard", {"plain", "plain"},
         Entries{{"onboard", 0, false}, {"onboard", 1, false}}},
        {"no interview", std::nullopt, {"plain", "plain"}, Entries{}},
        {"a non-interview active skill", "level-up", {"plain"}, Entries{}},
        {"stops in a row", "grill-me", {"stop", "stop", "plain"}, Entries{}},
        {"another skill ends it", "grill-me", {"answer", "/audit", "plain"}, Entries{{"grill-me", 0, false}}},
        {"explicit start", std::nullopt, {"/grill-me", "my answer"},
         Entries{{"grill-me", 0, true}, {"grill-me", 1, false}}},
        {"empty batch", "onboard", {}, Entries{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(queued_interview_checkpoint_plan(c.active, batch(c.texts)), c.plan);
    }
}

}  // namespace interview_plan_test
}  // namespace talix::velmarr
