#include "base/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace talix {
namespace poisonable_mutex_test {

constexpr std::string_view POISONED = "session registry lock poisoned";

// Takes and releases the lock inside its destructor.
struct LocksInDestructor {
    PoisonableMutex& mutex;
    ~LocksInDestructor() {
        auto guard = mutex.lock(POISONED);
        EXPECT_TRUE(guard.has_value());
    }
};

TEST(PoisonableMutex, HowAHolderLeavesDecidesThePoison) {
    struct Case {
        const char* name;
        std::function<void(PoisonableMutex&)> hold;
        bool poisoned;
    };
    const std::vector<Case> cases = {
        {"normal release", [](PoisonableMutex& m) { auto g = m.lock(POISONED); ASSERT_TRUE(g); }, false},
        {"early unlock", [](PoisonableMutex& m) { auto g = m.lock(POISONED); ASSERT_TRUE(g); g->unlock(); }, false},
        {"explicit poison",
         [](PoisonableMutex& m) {
             auto g = m.lock(POISONED);
             ASSERT_TRUE(g);
             g->poison();
         },
         true},
        {"exception while held",
         [](PoisonableMutex& m) {
             try {
                 auto g = m.lock(POISONED);
                 ASSERT_TRUE(g);
                 throw std::runtime_error("holder failed");
             } catch (const std::runtime_error&) {
             }
         },
         true},
        // A lock taken and released entirely inside a destructor that runs
        // during unwinding is a normal release, not a failure.
        {"clean use during unwinding",
         [](PoisonableMutex& m) {
             try {
                 LocksInDestructor cleanup{m};
                 throw std::runtime_error("unrelated failure");
             } catch (const std::runtime_error&) {
             }
         },
         false},
        {"moved guard released once",
         [](PoisonableMutex& m) {
             auto g = m.lock(POISONED);
             ASSERT_TRUE(g);
             PoisonableMutex::Guard moved = std::move(*g);
             EXPECT_FALSE(g->owns_lock());
             EXPECT_TRUE(moved.owns_lock());
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoisonableMutex mutex;
        c.hold(mutex);
        EXPECT_EQ(mutex.is_poisoned(), c.poisoned);
        auto again = mutex.lock(POISONED);
        if (c.poisoned) {
            ASSERT_FALSE(again.has_value());
            EXPECT_EQ(again.error(), POISONED);
        } else {
            EXPECT_TRUE(again.has_value());
        }
    }
}

TEST(PoisonableMutex, EachCallerGetsItsOwnSentenceAndRecoveryClearsIt) {
    PoisonableMutex mutex;
    mutex.lock_ignoring_poison().poison();

    EXPECT_EQ(mutex.lock("memory lock poisoned").error(), "memory lock poisoned");
    EXPECT_EQ(mutex.lock("voice state lock poisoned").error(), "voice state lock poisoned");
    // A refused lock() does not keep the mutex: the repairing caller gets in.
    {
        auto guard = mutex.lock_ignoring_poison();
        EXPECT_TRUE(mutex.is_poisoned());
        mutex.clear_poison();
    }
    EXPECT_TRUE(mutex.lock(POISONED).has_value());
}

TEST(PoisonableMutex, ThreadsWaitingDuringAFailureAllSeeThePoison) {
    PoisonableMutex mutex;
    constexpr int WAITERS = 8;
    std::promise<void> release_holder;
    std::latch holder_has_lock(1);
    std::latch waiters_started(WAITERS);

    std::thread holder([&] {
        try {
            auto guard = mutex.lock(POISONED);
            holder_has_lock.count_down();
            release_holder.get_future().wait();
            throw std::runtime_error("holder failed mid-update");
        } catch (const std::runtime_error&) {
        }
    });
    holder_has_lock.wait();

    std::vector<std::future<Result<void>>> outcomes;
    std::vector<std::thread> waiters;
    for (int i = 0; i < WAITERS; ++i) {
        std::packaged_task<Result<void>()> task([&] {
            waiters_started.count_down();
            auto guard = mutex.lock(POISONED);
            if (!guard) return Result<void>(fail(guard.error()));
            return Result<void>();
        });
        outcomes.push_back(task.get_future());
        waiters.emplace_back(std::move(task));
    }
    waiters_started.wait();
    release_holder.set_value();
    holder.join();
    for (auto& waiter : waiters) waiter.join();
    for (auto& outcome : outcomes) {
        auto result = outcome.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), POISONED);
    }
}

TEST(PoisonableMutex, OnlyTheHoldingThreadSeesItselfAsTheHolder) {
    PoisonableMutex mutex;
    EXPECT_FALSE(mutex.held_by_this_thread());
    {
        auto guard = mutex.lock(POISONED);
        ASSERT_TRUE(guard);
        EXPECT_TRUE(mutex.held_by_this_thread());
        bool seen_elsewhere = true;
        std::thread([&] { seen_elsewhere = mutex.held_by_this_thread(); }).join();
        EXPECT_FALSE(seen_elsewhere);
        guard->unlock();
        EXPECT_FALSE(mutex.held_by_this_thread());
    }
    // A moved guard still holds the lock for the thread that took it.
    auto guard = mutex.lock_ignoring_poison();
    PoisonableMutex::Guard moved = std::move(guard);
    EXPECT_TRUE(mutex.held_by_this_thread());
    moved.unlock();
    EXPECT_FALSE(mutex.held_by_this_thread());
}

TEST(PoisonableMutex, TryLockTakesOnlyAFreeLockAndStillReportsThePoison) {
    PoisonableMutex mutex;
    {
        auto taken = mutex.try_lock(POISONED);
        ASSERT_TRUE(taken);
        ASSERT_TRUE(*taken);
        EXPECT_TRUE(mutex.held_by_this_thread());
        // Held: another thread is told so at once instead of waiting.
        bool refused = false;
        std::thread([&] { refused = !mutex.try_lock(POISONED).has_value(); }).join();
        EXPECT_TRUE(refused);
        (*taken)->poison();
    }
    auto poisoned = mutex.try_lock(POISONED);
    ASSERT_TRUE(poisoned);
    ASSERT_FALSE(*poisoned);
    EXPECT_EQ(poisoned->error(), POISONED);
    EXPECT_FALSE(mutex.held_by_this_thread());
    // The refusal did not keep the lock.
    auto repaired = mutex.lock_ignoring_poison();
    mutex.clear_poison();
    repaired.unlock();
    EXPECT_TRUE(mutex.try_lock(POISONED).value());
}

TEST(Poisonable, WithLockedGivesValuesAndFlattensResults) {
    Poisonable<std::vector<int>> values(3, 7);

    Result<std::size_t> size = values.with_locked(POISONED, [](std::vector<int>& v) { return v.size(); });
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 3u);

    Result<void> pushed = values.with_locked(POISONED, [](std::vector<int>& v) { v.push_back(1); });
    EXPECT_TRUE(pushed);

    // A callback's own error comes back unchanged and does not poison.
    Result<int> refused = values.with_locked(POISONED, [](std::vector<int>&) -> Result<int> {
        return fail("value out of range");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "value out of range");
    EXPECT_FALSE(values.is_poisoned());

    auto locked = values.lock(POISONED);
    ASSERT_TRUE(locked);
    EXPECT_EQ((*locked)->size(), 4u);
}

TEST(Poisonable, ThrowingCallbackPoisonsUntilRepaired) {
    Poisonable<int> counter(0);
    EXPECT_THROW(counter.with_locked(POISONED,
                                     [](int& n) {
                                         n = -1;  // half-done update
                                         throw std::runtime_error("failed");
                                     }),
                 std::runtime_error);
    EXPECT_TRUE(counter.is_poisoned());

    Result<int> read = counter.with_locked("counter lock poisoned", [](int& n) { return n; });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "counter lock poisoned");

    counter.with_locked_ignoring_poison([&](int& n) {
        n = 0;
        counter.clear_poison();
    });
    read = counter.with_locked(POISONED, [](int& n) { return n; });
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, 0);
}

TEST(Poisonable, PoisonThroughLockedHandle) {
    Poisonable<std::string> name("a");
    {
        auto locked = name.lock(POISONED);
        ASSERT_TRUE(locked);
        **locked = "half";
        locked->poison();
    }
    EXPECT_FALSE(name.lock(POISONED).has_value());
}

}  // namespace poisonable_mutex_test
}  // namespace talix
