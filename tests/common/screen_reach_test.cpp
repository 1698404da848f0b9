// The screen's reach on its sample sets, through every text redaction of
// this library. The rules were tuned on the first set, which must meet the
// targets (at most 3 in 100 credential kinds in clear, no ordinary text
// changed); the second, third and fourth sets were written apart from
// them, the third and fourth blind, and their misses mended afterwards by
// their forms. The tallies of the later sets are printed and held where
// they were measured. A whole-value redaction replaces every text that names a
// password with a colon, so only its recall is held.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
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

// Every store's tally of the set at `path`, printed and held at
// `kept_at_most` kinds in clear and, but for the whole-value redaction,
// `changed_at_most` ordinary texts changed.
void expect_reach_held(std::string_view set, std::string_view path, std::size_t kept_at_most,
                       std::size_t changed_at_most) {
    for (const Store& store : stores()) {
        const auto tally = tally_set(store.name + " on " + std::string(set), path, store.shown);
        std::cout << tally.report() << "\n";
        EXPECT_LE(tally.kept.size(), kept_at_most) << tally.report();
        if (!store.whole_value) {
            EXPECT_LE(tally.changed.size(), changed_at_most) << tally.report();
        }
    }
}

// Measured when the set was written: 14 of 85 credential kinds in clear,
// 1 of 43 ordinary texts changed. The rules were then mended on its misses
// by their forms, so the set counts as seen and is held where they reach
// now: none in clear, none changed.
constexpr std::size_t SECOND_SET_KEPT_AT_MOST = 0;
constexpr std::size_t SECOND_SET_CHANGED_AT_MOST = 0;

TEST(ScreenReach, TheSecondSetIsReportedAndKeepsItsMeasuredReach) {
    expect_reach_held("the second set", test::screen_sets::SECOND_SET, SECOND_SET_KEPT_AT_MOST,
                      SECOND_SET_CHANGED_AT_MOST);
}

// The third set was written blind, from the formats' public descriptions.
// Measured when it was added: 26 of 208 credential kinds in clear, 7 of
// 148 ordinary texts changed; once the second set's misses were mended by
// their forms: 25 of 208 and 6 of 148. Its own misses were then mended by
// their forms, so it counts as seen and is held where they reach now:
// none in clear, none changed.
constexpr std::size_t THIRD_SET_KEPT_AT_MOST = 0;
constexpr std::size_t THIRD_SET_CHANGED_AT_MOST = 0;

TEST(ScreenReach, TheThirdSetIsReportedAndKeepsItsMeasuredReach) {
    expect_reach_held("the third set", test::screen_sets::THIRD_SET, THIRD_SET_KEPT_AT_MOST,
                      THIRD_SET_CHANGED_AT_MOST);
}

// Written by another hand that never read the rules either (210
// credential rows, 167 ordinary ones). When it was added: 33 in clear and
// 12 changed in the shared table, 33 and 15 in the text redaction, 30 in
// clear in the whole-value one; once the third set's misses were mended by
// their forms, measured blind again: 18 and 10, 18 and 13, 17. Its own
// misses were then mended by their forms, so it counts as seen and is held
// where they reach now: none in clear, none changed. A whole-value
// redaction's changes are not held, as above.
// What a set may reach in one store: at most so many credential kinds in
// clear and ordinary texts changed.
struct StoreReach {
    std::string_view store;
    std::size_t kept_at_most;
    std::size_t changed_at_most;
};

// Every store's tally of the set at `path`, held at its row of `reach`
// (a whole-value redaction's changes are not held). A set whose rows must
// stay unread shows its counts alone.
enum class Shown { rows, counts_only };
void expect_store_reach(std::string_view set, std::string_view path, std::span<const StoreReach> reach,
                        Shown shown) {
    for (const Store& store : stores()) {
        SCOPED_TRACE(store.name);
        const auto tally = tally_set(store.name + " on " + std::string(set), path, store.shown);
        const std::string said = shown == Shown::rows ? tally.report() : tally.counts();
        std::cout << said << "\n";
        const auto row = std::find_if(reach.begin(), reach.end(), [&](const StoreReach& r) { return r.store == store.name; });
        ASSERT_NE(row, reach.end()) << set << " has no measured reach for " << store.name;
        EXPECT_LE(tally.kept.size(), row->kept_at_most) << said;
        if (!store.whole_value) {
            EXPECT_LE(tally.changed.size(), row->changed_at_most) << said;
        }
    }
}

constexpr StoreReach FOURTH_SET_REACH[] = {
    {"shared table", 0, 0},
    {"text redaction", 0, 0},
    {"whole-value redaction", 0, 0},
};

TEST(ScreenReach, TheFourthSetKeepsItsMeasuredReach) {
    expect_store_reach("the fourth set", test::screen_sets::FOURTH_SET, FOURTH_SET_REACH, Shown::rows);
}

// The fifth set, written blind as well (243 credential rows, 279
// ordinary ones). When it was added: 23 in clear and 11 changed in the
// shared table, 23 and 12 in the text redaction, 21 in clear in the
// whole-value one, whose changes are not held; once the fourth set's
// misses were mended by their forms, measured blind again: 19 and 5, 19
// and 6, 17. Held there. Only its counts are ever printed, so that it
// stays a blind measure for whoever mends the rules.
constexpr StoreReach FIFTH_SET_REACH[] = {
    {"shared table", 19, 5},
    {"text redaction", 19, 6},
    {"whole-value redaction", 17, 0},
};

TEST(ScreenReach, TheFifthSetKeepsItsMeasuredReach) {
    expect_store_reach("the fifth set", test::screen_sets::FIFTH_SET, FIFTH_SET_REACH, Shown::counts_only);
}

}  // namespace screen_reach_test
}  // namespace talix
