#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace talix {
namespace worker_pool_test {

TEST(WorkerPool, RunsEveryTaskOnceAndReturnsResults) {
    WorkerPool pool("talix-test", 3);
    EXPECT_EQ(pool.thread_count(), 3u);
    std::vector<std::future<int>> futures;
    for (int i = 0; i < 200; ++i) {
        auto future = pool.submit([i] { return i * i; });
        ASSERT_TRUE(future);
        futures.push_back(std::move(*future));
    }
    for (int i = 0; i < 200; ++i) EXPECT_EQ(futures[i].get(), i * i);
}

TEST(WorkerPool, TaskExceptionIsCapturedAndWorkerSurvives) {
    WorkerPool pool("talix-test", 1);
    auto failing = pool.submit([]() -> int { throw std::runtime_error("task failed"); });
    ASSERT_TRUE(failing);
    EXPECT_THROW(
        {
            try {
                failing->get();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "task failed");
                throw;
            }
        },
        std::runtime_error);
    // The single worker is still alive to run the next task.
    auto next = pool.submit([] { return 5; });
    ASSERT_TRUE(next);
    EXPECT_EQ(next->get(), 5);
}

TEST(WorkerPool, WorkersAreNamedAndRunConcurrently) {
    constexpr int THREADS = 4;
    WorkerPool pool("talix-pool", THREADS);
    // Each task waits for all the others: this finishes only when all
    // THREADS tasks run at the same time on distinct workers.
    std::latch all_running(THREADS);
    std::vector<std::future<std::string>> names;
    for (int i = 0; i < THREADS; ++i) {
        auto future = pool.submit([&] {
            all_running.arrive_and_wait();
            return std::string(current_thread_name());
        });
        ASSERT_TRUE(future);
        names.push_back(std::move(*future));
    }
    std::vector<std::string> seen;
    for (auto& name : names) seen.push_back(name.get());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"talix-pool-1", "talix-pool-2", "talix-pool-3", "talix-pool-4"}));
}

// A pool that is never busy holds no thread: workers start as tasks find none
// idle, and the pool never grows past its size however much is queued.
TEST(WorkerPool, StartsWorkersOnlyAsTasksNeedThem) {
    constexpr int THREADS = 3;
    WorkerPool pool("talix-lazy", THREADS);
    EXPECT_EQ(pool.started_thread_count(), 0u);
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(THREADS));

    auto one = pool.submit([] { return std::string(current_thread_name()); });
    ASSERT_TRUE(one);
    EXPECT_EQ(one->get(), "talix-lazy-1");
    EXPECT_EQ(pool.started_thread_count(), 1u);

    std::latch all_running(THREADS);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::vector<std::future<void>> held;
    for (int i = 0; i < THREADS; ++i) {
        auto future = pool.submit([&all_running, open] {
            all_running.count_down();
            open.wait();
        });
        ASSERT_TRUE(future);
        held.push_back(std::move(*future));
    }
    all_running.wait();
    // Every worker is busy: further tasks queue rather than start threads.
    std::vector<std::future<int>> queued;
    for (int i = 0; i < 10; ++i) {
        auto future = pool.submit([i] { return i; });
        ASSERT_TRUE(future);
        queued.push_back(std::move(*future));
    }
    EXPECT_EQ(pool.started_thread_count(), static_cast<std::size_t>(THREADS));
    gate.set_value();
    for (auto& future : held) future.get();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(queued[i].get(), i);
    EXPECT_EQ(pool.started_thread_count(), static_cast<std::size_t>(THREADS));
}

// The only worker blocked on a gate while tasks queue behind it; shutdown starts on
// another thread, and the test waits until submit() is refused (so shutdown
// has begun) before opening the gate.
class WorkerPoolShutdown : public testing::Test {
protected:
    void queue_behind_gate(int count) {
        auto gate = pool.submit([this] {
            gate_entered.set_value();
            gate_open.get_future().wait();
        });
        ASSERT_TRUE(gate);
        gate_done = std::move(*gate);
        gate_entered.get_future().wait();  // the worker is now busy
        for (int i = 0; i < count; ++i) {
            auto queued = pool.submit([this] { ++ran; });
            ASSERT_TRUE(queued);
            queued_futures.push_back(std::move(*queued));
        }
    }
    void shut_down_while_blocked(WorkerPool::Shutdown mode) {
        std::thread stopper([&] { pool.shutdown(mode); });
        while (true) {
            auto probe = pool.submit([this] { ++ran; });
            if (!probe) {
                EXPECT_EQ(probe.error(), "worker pool is shut down");
                break;
            }
            queued_futures.push_back(std::move(*probe));  // accepted before shutdown
            std::this_thread::yield();
        }
        gate_open.set_value();
        stopper.join();
        gate_done.get();
    }

    WorkerPool pool{"talix-stop", 1};
    std::promise<void> gate_entered;
    std::promise<void> gate_open;
    std::future<void> gate_done;
    std::vector<std::future<void>> queued_futures;
    std::atomic<int> ran{0};
};

TEST_F(WorkerPoolShutdown, DrainRunsEveryAcceptedTask) {
    queue_behind_gate(50);
    shut_down_while_blocked(WorkerPool::Shutdown::Drain);
    EXPECT_EQ(ran.load(), static_cast<int>(queued_futures.size()));
    for (auto& f : queued_futures) EXPECT_NO_THROW(f.get());
}

TEST_F(WorkerPoolShutdown, CancelResolvesEveryDroppedFutureAsBroken) {
    queue_behind_gate(50);
    shut_down_while_blocked(WorkerPool::Shutdown::Cancel);
    EXPECT_EQ(ran.load(), 0);
    for (auto& f : queued_futures) {
        try {
            f.get();
            ADD_FAILURE() << "a cancelled task ran";
        } catch (const std::future_error& e) {
            EXPECT_EQ(e.code(), std::future_errc::broken_promise);
        }
    }
}

TEST(WorkerPool, RefusesTasksAfterShutdownAndShutdownIsRepeatable) {
    WorkerPool pool("talix-test", 2);
    pool.shutdown();
    auto refused = pool.submit([] { return 1; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "worker pool is shut down");
    pool.shutdown(WorkerPool::Shutdown::Cancel);  // no effect, no crash
}

TEST(WorkerPool, DestructorDrains) {
    std::atomic<int> ran{0};
    {
        WorkerPool pool("talix-test", 2);
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
    }
    EXPECT_EQ(ran.load(), 100);
}

}  // namespace worker_pool_test
}  // namespace talix
