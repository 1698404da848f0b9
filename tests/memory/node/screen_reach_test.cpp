// Node memory's redaction on the screen's two sample sets: what the wiki,
// the phone feed and the node route carry. The first set (the one the
// rules were tuned on) meets the targets; the second is reported and held
// where it was measured.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "memory/node/text_safety.h"
#include "support/screen_sample_sets.h"

namespace talix::memory::node {
namespace screen_reach_test {

using talix::test::screen_sets::tally_set;
namespace sets = talix::test::screen_sets;

std::string shown(const std::string& text) { return redact_free_text(text); }

TEST(NodeScreenReach, TheFirstSetMeetsTheTargets) {
    const auto tally = tally_set("node memory on the first set", sets::FIRST_SET, shown);
    std::cout << tally.report() << "\n";
    EXPECT_TRUE(tally.within_target()) << tally.report();
}

// Measured when the set was written and the rules were done: 13 of 85
// credential kinds in clear, 3 of 43 ordinary texts changed.
constexpr std::size_t SECOND_SET_KEPT_AT_MOST = 13;
constexpr std::size_t SECOND_SET_CHANGED_AT_MOST = 3;

TEST(NodeScreenReach, TheSecondSetKeepsItsMeasuredReach) {
    const auto tally = tally_set("node memory on the second set", sets::SECOND_SET, shown);
    std::cout << tally.report() << "\n";
    EXPECT_LE(tally.kept.size(), SECOND_SET_KEPT_AT_MOST) << tally.report();
    EXPECT_LE(tally.changed.size(), SECOND_SET_CHANGED_AT_MOST) << tally.report();
}

// The third set was written blind, from the formats' public descriptions,
// and is never tuned on. Measured when it was added: 25 of 208
// credential kinds in clear, 9 of 148 ordinary texts changed.
constexpr std::size_t THIRD_SET_KEPT_AT_MOST = 25;
constexpr std::size_t THIRD_SET_CHANGED_AT_MOST = 9;

TEST(NodeScreenReach, TheThirdSetKeepsItsMeasuredReach) {
    const auto tally = tally_set("node memory on the third set", sets::THIRD_SET, shown);
    std::cout << tally.report() << "\n";
    EXPECT_LE(tally.kept.size(), THIRD_SET_KEPT_AT_MOST) << tally.report();
    EXPECT_LE(tally.changed.size(), THIRD_SET_CHANGED_AT_MOST) << tally.report();
}

}  // namespace screen_reach_test
}  // namespace talix::memory::node
