// Node memory's redaction on the screen's sample sets: what the wiki, the
// phone feed and the node route carry. The first set (the one the rules
// were tuned on) meets the targets; the second, third and fourth (written
// apart from the rules, all mended on since) are reported and held where
// they reach.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <string_view>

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

// The tally of the set at `path`, printed and held at `kept_at_most` kinds
// in clear and `changed_at_most` ordinary texts changed.
void expect_reach_held(std::string_view set, std::string_view path, std::size_t kept_at_most,
                       std::size_t changed_at_most) {
    const auto tally = tally_set("node memory on " + std::string(set), path, shown);
    std::cout << tally.report() << "\n";
    EXPECT_LE(tally.kept.size(), kept_at_most) << tally.report();
    EXPECT_LE(tally.changed.size(), changed_at_most) << tally.report();
}

// Measured when the set was written: 13 of 85 credential kinds in clear,
// 3 of 43 ordinary texts changed; held at none of either since the rules
// were mended on those misses by their forms.
constexpr std::size_t SECOND_SET_KEPT_AT_MOST = 0;
constexpr std::size_t SECOND_SET_CHANGED_AT_MOST = 0;

TEST(NodeScreenReach, TheSecondSetKeepsItsMeasuredReach) {
    expect_reach_held("the second set", sets::SECOND_SET, SECOND_SET_KEPT_AT_MOST, SECOND_SET_CHANGED_AT_MOST);
}

// The third set was written blind, from the formats' public descriptions.
// Measured when it was added: 25 of 208 credential kinds in clear, 9 of
// 148 ordinary texts changed; once the second set's misses were mended by
// their forms: 24 of 208 and 8 of 148; held at none of either since its
// own misses were mended by their forms.
constexpr std::size_t THIRD_SET_KEPT_AT_MOST = 0;
constexpr std::size_t THIRD_SET_CHANGED_AT_MOST = 0;

TEST(NodeScreenReach, TheThirdSetKeepsItsMeasuredReach) {
    expect_reach_held("the third set", sets::THIRD_SET, THIRD_SET_KEPT_AT_MOST, THIRD_SET_CHANGED_AT_MOST);
}

// Written by another hand that never read the rules either; measured when
// it was added (30 of 210 credential rows in clear, 16 of 167 ordinary
// texts changed) and, blind again, once the third set's misses were
// mended by their forms (16 and 14); held at none of either since its own
// misses were mended by their forms.
constexpr std::size_t FOURTH_SET_KEPT_AT_MOST = 0;
constexpr std::size_t FOURTH_SET_CHANGED_AT_MOST = 0;

TEST(NodeScreenReach, TheFourthSetKeepsItsMeasuredReach) {
    expect_reach_held("the fourth set", sets::FOURTH_SET, FOURTH_SET_KEPT_AT_MOST, FOURTH_SET_CHANGED_AT_MOST);
}

// The fifth set, written blind as well: measured when it was added (22 of
// 243 credentials in clear, 16 of 279 ordinary texts changed) and, blind
// again, once the fourth set's misses were mended by their forms (19 and
// 12); held there. Only its counts are printed, so that it stays a blind
// measure for whoever mends the rules.
constexpr std::size_t FIFTH_SET_KEPT_AT_MOST = 19;
constexpr std::size_t FIFTH_SET_CHANGED_AT_MOST = 12;

TEST(NodeScreenReach, TheFifthSetKeepsItsMeasuredReach) {
    const auto tally = tally_set("node memory on the fifth set", sets::FIFTH_SET, shown);
    std::cout << tally.counts() << "\n";
    EXPECT_LE(tally.kept.size(), FIFTH_SET_KEPT_AT_MOST) << tally.counts();
    EXPECT_LE(tally.changed.size(), FIFTH_SET_CHANGED_AT_MOST) << tally.counts();
}

}  // namespace screen_reach_test
}  // namespace talix::memory::node
