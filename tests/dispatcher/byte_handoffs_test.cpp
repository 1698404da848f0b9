// The one-shot handoffs: a path gives its bytes once, a guessed or expired
// path gives nothing, a full store drops its oldest entry, and an entry the
// page never fetched leaves when its release timer fires.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/byte_handoffs.h"

namespace talix::dispatcher {
namespace byte_handoffs_test {

using namespace std::chrono_literals;

TEST(ByteHandoffs, APathGivesItsBytesOnceAndNoOtherPathGivesThem) {
    ByteHandoffs handoffs;
    const std::string audio("RIFF\0\x01\x02", 7);
    const std::string path = handoffs.offer(audio, "audio/wav");
    ASSERT_TRUE(path.starts_with(HANDOFF_PATH_PREFIX)) << path;
    const std::string token = path.substr(HANDOFF_PATH_PREFIX.size());
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

    // Near misses of the real path find nothing and leave it in place.
    std::string flipped = path;
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    for (const std::string& guess : {flipped, path.substr(0, path.size() - 1), path + "0", std::string(HANDOFF_PATH_PREFIX),
                                      std::string("/index.html")}) {
        SCOPED_TRACE(guess);
        EXPECT_FALSE(handoffs.take(guess).has_value());
    }
    auto taken = handoffs.take(path);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->bytes, audio);
    EXPECT_EQ(taken->mime_type, "audio/wav");
    // The regression this guards against: audio fetched a second time.
    EXPECT_FALSE(handoffs.take(path).has_value());
    EXPECT_EQ(handoffs.size(), 0u);
}

TEST(ByteHandoffs, EveryOfferHasItsOwnPath) {
    ByteHandoffs handoffs({}, 30s, 64);
    std::set<std::string> paths;
    for (int i = 0; i < 64; ++i) paths.insert(handoffs.offer("x", "audio/wav"));
    EXPECT_EQ(paths.size(), 64u);
}

TEST(ByteHandoffs, AFullStoreDropsItsOldestEntry) {
    ByteHandoffs handoffs({}, 30s, 2);
    const auto first = handoffs.offer("1", "audio/wav");
    const auto second = handoffs.offer("2", "audio/wav");
    const auto third = handoffs.offer("3", "audio/wav");
    EXPECT_EQ(handoffs.size(), 2u);
    EXPECT_FALSE(handoffs.take(first).has_value());
    ASSERT_TRUE(handoffs.take(second).has_value());
    ASSERT_TRUE(handoffs.take(third).has_value());
}

TEST(ByteHandoffs, AnEntryLeavesAfterItsLifetimeWhenTheTimerFiresOrAtTheNextTake) {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    auto timer = [&](std::chrono::milliseconds delay, std::function<void()> release) {
        timers.emplace_back(delay, std::move(release));
    };
    ByteHandoffs handoffs(timer, 20ms, 4);
    const auto unfetched = handoffs.offer("never fetched", "audio/wav");
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, 20ms);
    // Fired early (before the lifetime), the release keeps the entry.
    timers[0].second();
    EXPECT_EQ(handoffs.size(), 1u);
    std::this_thread::sleep_for(30ms);
    timers[0].second();
    EXPECT_EQ(handoffs.size(), 0u);
    EXPECT_FALSE(handoffs.take(unfetched).has_value());

    // Without the timer firing, a take after the lifetime finds nothing.
    const auto late = handoffs.offer("late", "audio/wav");
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(handoffs.take(late).has_value());
    EXPECT_EQ(handoffs.size(), 0u);
}

TEST(ByteHandoffs, ATimerFiringAfterTheStoreIsGoneDoesNothing) {
    std::function<void()> release;
    {
        ByteHandoffs handoffs([&](std::chrono::milliseconds, std::function<void()> r) { release = std::move(r); }, 1ms, 4);
        (void)handoffs.offer("x", "audio/wav");
    }
    ASSERT_TRUE(release);
    release();
}

}  // namespace byte_handoffs_test
}  // namespace talix::dispatcher
