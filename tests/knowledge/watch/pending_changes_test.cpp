// The settling of notices on a clock the test turns: when a path becomes due
// and what a rename stays as when its paths are touched again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "knowledge/watch/pending_changes.h"

namespace pending_changes_test {

namespace watch = talix::knowledge::watch;
using namespace std::chrono_literals;
using Clock = watch::PendingChanges::Clock;

struct Seen {
    std::string path;
    std::string from;
    friend bool operator==(const Seen&, const Seen&) = default;
};

std::vector<Seen> due(watch::PendingChanges& pending, Clock::time_point at) {
    std::vector<Seen> out;
    for (auto& item : pending.take_due(at)) out.push_back(Seen{item.relative_path, item.from.value_or("")});
    return out;
}

TEST(PendingChanges, APathIsDueOnceAfterItsLastNoticeOrAtTheLongestDelay) {
    const Clock::time_point t0{};
    watch::PendingChanges pending(100ms, 1000ms);
    // Written every 50 ms for 400 ms: nothing before the writes stop.
    for (int i = 0; i <= 8; ++i) {
        pending.touch("f", "a.txt", t0 + i * 50ms);
        EXPECT_TRUE(due(pending, t0 + i * 50ms).empty());
    }
    EXPECT_EQ(pending.next_due(), t0 + 500ms);
    EXPECT_TRUE(due(pending, t0 + 499ms).empty());
    EXPECT_EQ(due(pending, t0 + 500ms), (std::vector<Seen>{{"a.txt", ""}}));
    EXPECT_EQ(pending.size(), 0u);
    EXPECT_FALSE(pending.next_due().has_value());

    // Written without end: due at the longest delay after the first notice.
    for (int i = 0; i < 30; ++i) pending.touch("f", "log.txt", t0 + 1s + i * 50ms);
    EXPECT_EQ(pending.next_due(), t0 + 2s);
    EXPECT_EQ(due(pending, t0 + 2s + 450ms), (std::vector<Seen>{{"log.txt", ""}}));
}

TEST(PendingChanges, DuePathsComeInTheOrderTheySettledAndFoldersAreApart) {
    const Clock::time_point t0{};
    watch::PendingChanges pending(100ms, 1s);
    pending.touch("f", "late.txt", t0 + 30ms);
    pending.touch("f", "early.txt", t0);
    pending.touch("g", "early.txt", t0 + 10ms);
    EXPECT_EQ(pending.size_of("f"), 2u);
    EXPECT_EQ(due(pending, t0 + 1s), (std::vector<Seen>{{"early.txt", ""}, {"early.txt", ""}, {"late.txt", ""}}));

    pending.touch("f", "a", t0);
    pending.touch("g", "a", t0);
    pending.drop_folder("f");
    EXPECT_EQ(pending.size_of("f"), 0u);
    EXPECT_EQ(pending.size_of("g"), 1u);
}

TEST(PendingChanges, ARenameStaysOneMoveUntilOneOfItsPathsIsTouchedAgain) {
    struct Case {
        const char* what;
        // After the move a→b at t0, what else happens.
        std::vector<std::string> touched_after;
        bool touched_before = false;
        std::vector<Seen> expected;
    };
    const std::vector<Case> cases = {
        {"nothing else", {}, false, {{"b", "a"}}},
        {"the new path written again", {"b"}, false, {{"a", ""}, {"b", ""}}},
        {"a new file at the old path", {"a"}, false, {{"a", ""}, {"b", ""}}},
        {"the file written just before the rename", {}, true, {{"a", ""}, {"b", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Clock::time_point t0{};
        watch::PendingChanges pending(100ms, 1s);
        if (c.touched_before) pending.touch("f", "a", t0);
        pending.move("f", "a", "b", t0);
        for (const auto& path : c.touched_after) pending.touch("f", path, t0 + 10ms);
        EXPECT_EQ(pending.size_of("f"), c.expected.size());
        auto seen = due(pending, t0 + 1s);
        std::sort(seen.begin(), seen.end(), [](const Seen& x, const Seen& y) { return x.path < y.path; });
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(pending.size(), 0u);
        EXPECT_EQ(pending.size_of("f"), 0u);
    }
}

}  // namespace pending_changes_test
