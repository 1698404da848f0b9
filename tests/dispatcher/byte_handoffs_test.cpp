// The one-shot handoffs: a path gives its bytes once, a guessed or expired
// path gives nothing, a full store drops its oldest entry, and an entry the
// page never fetched leaves when its release timer fires. A reserved path's
// taker waits for the bytes and is told exactly once, whatever settles it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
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


// What a taker was given: nothing yet, nothing ever, or the bytes.
struct TakerRecord {
    int calls = 0;
    std::optional<ByteHandoffs::Handoff> given;
    ByteHandoffs::Taker taker() {
        return [this](std::optional<ByteHandoffs::Handoff> handoff) {
            ++calls;
            given = std::move(handoff);
        };
    }
};

TEST(ByteHandoffs, AReservedPathsTakerWaitsForTheBytesAndGetsThemOnce) {
    ByteHandoffs handoffs;
    const std::string path = handoffs.reserve();
    ASSERT_TRUE(path.starts_with(HANDOFF_PATH_PREFIX)) << path;
    EXPECT_EQ(path.size(), HANDOFF_PATH_PREFIX.size() + 64);
    // Not filled yet: a plain take gives nothing and leaves the reservation.
    EXPECT_FALSE(handoffs.take(path).has_value());
    EXPECT_EQ(handoffs.size(), 1u);

    TakerRecord waiting, second;
    handoffs.take_when_ready(path, waiting.taker());
    EXPECT_EQ(waiting.calls, 0);
    // One taker per path: a second request while the first waits is refused.
    handoffs.take_when_ready(path, second.taker());
    EXPECT_EQ(second.calls, 1);
    EXPECT_FALSE(second.given.has_value());

    std::string audio("RIFF....WAVE", 12), type("audio/wav");
    ASSERT_TRUE(handoffs.fill(path, std::move(audio), std::move(type)));
    ASSERT_EQ(waiting.calls, 1);
    ASSERT_TRUE(waiting.given.has_value());
    EXPECT_EQ(waiting.given->bytes, "RIFF....WAVE");
    EXPECT_EQ(waiting.given->mime_type, "audio/wav");
    EXPECT_EQ(handoffs.size(), 0u);

    // Handed over: the path is spent for every later way of asking.
    std::string again("x"), again_type("audio/wav");
    EXPECT_FALSE(handoffs.fill(path, std::move(again), std::move(again_type)));
    EXPECT_EQ(again, "x");  // a refused fill leaves the bytes with the caller
    TakerRecord late;
    handoffs.take_when_ready(path, late.taker());
    EXPECT_EQ(late.calls, 1);
    EXPECT_FALSE(late.given.has_value());
    EXPECT_EQ(waiting.calls, 1);
}

TEST(ByteHandoffs, AReservationFilledBeforeItsRequestIsTakenOnceLikeAnOffer) {
    ByteHandoffs handoffs;
    const std::string path = handoffs.reserve();
    std::string audio("early"), type("audio/wav");
    ASSERT_TRUE(handoffs.fill(path, std::move(audio), std::move(type)));
    TakerRecord first, second;
    handoffs.take_when_ready(path, first.taker());
    handoffs.take_when_ready(path, second.taker());
    ASSERT_EQ(first.calls, 1);
    ASSERT_TRUE(first.given.has_value());
    EXPECT_EQ(first.given->bytes, "early");
    EXPECT_EQ(second.calls, 1);
    EXPECT_FALSE(second.given.has_value());
}

TEST(ByteHandoffs, AWaitingTakerIsToldOnceWhenItsBytesWillNeverCome) {
    // Every way a reservation ends without bytes: the speech failed, its
    // lifetime passed, newer entries pushed it out, the store went away.
    // The regression each guards against: a request the page waits on for
    // ever, or a taker told twice.
    struct Case {
        const char* what;
        std::function<void(std::unique_ptr<ByteHandoffs>&, const std::string&)> end;
    };
    const std::vector<Case> cases{
        {"abandoned", [](auto& store, const std::string& path) { store->abandon(path); }},
        {"expired",
         [](auto& store, const std::string&) {
             std::this_thread::sleep_for(30ms);
             store->release_expired();
         }},
        {"pushed out",
         [](auto& store, const std::string&) {
             for (int i = 0; i < 2; ++i) (void)store->offer("newer", "audio/wav");
         }},
        {"store gone", [](auto& store, const std::string&) { store.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto store = std::make_unique<ByteHandoffs>(ByteHandoffs::ReleaseTimer{}, 30s, 2, 20ms);
        const std::string path = store->reserve();
        TakerRecord waiting;
        store->take_when_ready(path, waiting.taker());
        EXPECT_EQ(waiting.calls, 0);
        c.end(store, path);
        EXPECT_EQ(waiting.calls, 1);
        EXPECT_FALSE(waiting.given.has_value());
        if (!store) continue;
        // The bytes that come too late are refused, and nothing stays behind.
        std::string late("late"), type("audio/wav");
        EXPECT_FALSE(store->fill(path, std::move(late), std::move(type)));
        store->abandon(path);
        EXPECT_EQ(waiting.calls, 1);
        EXPECT_LE(store->size(), 2u);
        EXPECT_FALSE(store->take(path).has_value());
    }
}

TEST(ByteHandoffs, AReservationWaitsLongerThanAnOfferButItsFilledBytesLeaveOnTime) {
    std::vector<std::chrono::milliseconds> delays;
    std::vector<std::function<void()>> releases;
    auto timer = [&](std::chrono::milliseconds delay, std::function<void()> release) {
        delays.push_back(delay);
        releases.push_back(std::move(release));
    };
    ByteHandoffs handoffs(timer, 20ms, 4, 200ms);
    const auto path = handoffs.reserve();
    ASSERT_EQ(delays, std::vector<std::chrono::milliseconds>{200ms});
    // Past an offer's lifetime, the reservation is still open.
    std::this_thread::sleep_for(30ms);
    handoffs.release_expired();
    std::string audio("spoken"), type("audio/wav");
    ASSERT_TRUE(handoffs.fill(path, std::move(audio), std::move(type)));
    // Filled and never fetched: it leaves at an offer's lifetime.
    ASSERT_EQ(delays.size(), 2u);
    EXPECT_EQ(delays[1], 20ms);
    std::this_thread::sleep_for(30ms);
    releases[1]();
    EXPECT_EQ(handoffs.size(), 0u);
}

TEST(ByteHandoffs, AFillOnAnotherThreadReachesTheWaitingTakerThere) {
    ByteHandoffs handoffs;
    const auto path = handoffs.reserve();
    std::promise<std::pair<std::thread::id, std::string>> told;
    handoffs.take_when_ready(path, [&](std::optional<ByteHandoffs::Handoff> handoff) {
        told.set_value({std::this_thread::get_id(), handoff ? handoff->bytes : std::string("nothing")});
    });
    std::thread::id filler;
    std::thread([&] {
        filler = std::this_thread::get_id();
        std::string audio("from the worker"), type("audio/wav");
        EXPECT_TRUE(handoffs.fill(path, std::move(audio), std::move(type)));
    }).join();
    const auto [where, what] = told.get_future().get();
    EXPECT_EQ(where, filler);
    EXPECT_EQ(what, "from the worker");
}

}  // namespace byte_handoffs_test
}  // namespace talix::dispatcher
