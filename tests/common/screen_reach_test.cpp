// The screen's reach on its two sample sets, through every text redaction
// of this library. The rules were tuned on the first set, which must meet
// the targets (at most 3 in 100 credential kinds in clear, no ordinary text
// changed); the second set is the one they were not tuned on, and its
// tally is printed as the screen's reach and held at least where it was
// measured. A whole-value redaction replaces every text that names a
// password with a colon, so only its recall is held.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "common/credential_shapes.h"
#include "common/redaction.h"
#include "support/screen_sample_sets.h"

namespace talix {
namespace screen_reach_test {

using test::screen_sets::tally_set;

struct Store {
    std::string name;
    std::function<std::string(const std::string&)> shown;
    bool whole_value = false;
};

std::vector<Store> stores() {
    return {
        {"shared table", [](const std::string& t) { return credential_shapes::redact_credentials(t, "[X]"); }},
        {"text redaction", [](const std::string& t) { return redact_credentials_in_text(t); }},
        {"whole-value redaction", [](const std::string& t) { return sanitize_text_value(t); }, true},
    };
}

TEST(ScreenReach, TheFirstSetMeetsTheTargetsInEveryStore) {
    for (const Store& store : stores()) {
        const auto tally = tally_set(store.name + " on the first set", test::screen_sets::FIRST_SET, store.shown);
        std::cout << tally.report() << "\n";
        if (store.whole_value)
            EXPECT_LE(tally.kept.size() * 100, tally.secrets * 3) << tally.report();
        else
            EXPECT_TRUE(tally.within_target()) << tally.report();
    }
}

// Measured when the set was written and the rules were done: 14 of 85
// credential kinds in clear, 1 of 43 ordinary texts changed.
constexpr std::size_t SECOND_SET_KEPT_AT_MOST = 14;
constexpr std::size_t SECOND_SET_CHANGED_AT_MOST = 1;

TEST(ScreenReach, TheSecondSetIsReportedAndKeepsItsMeasuredReach) {
    for (const Store& store : stores()) {
        const auto tally = tally_set(store.name + " on the second set", test::screen_sets::SECOND_SET, store.shown);
        std::cout << tally.report() << "\n";
        EXPECT_LE(tally.kept.size(), SECOND_SET_KEPT_AT_MOST) << tally.report();
        if (!store.whole_value) EXPECT_LE(tally.changed.size(), SECOND_SET_CHANGED_AT_MOST) << tally.report();
    }
}

// The third set was written blind, from the formats' public descriptions,
// and is never tuned on. Measured when it was added: 26 of 208
// credential kinds in clear, 7 of 148 ordinary texts changed.
constexpr std::size_t THIRD_SET_KEPT_AT_MOST = 26;
constexpr std::size_t THIRD_SET_CHANGED_AT_MOST = 7;

TEST(ScreenReach, TheThirdSetIsReportedAndKeepsItsMeasuredReach) {
    for (const Store& store : stores()) {
        const auto tally = tally_set(store.name + " on the third set", test::screen_sets::THIRD_SET, store.shown);
        std::cout << tally.report() << "\n";
        EXPECT_LE(tally.kept.size(), THIRD_SET_KEPT_AT_MOST) << tally.report();
        if (!store.whole_value) EXPECT_LE(tally.changed.size(), THIRD_SET_CHANGED_AT_MOST) << tally.report();
    }
}

}  // namespace screen_reach_test
}  // namespace talix
