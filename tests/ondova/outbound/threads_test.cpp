// The entry points' threads as the kernel lists them: their cut names, one
// start-up thread however often it is scheduled, and an exit sync that
// returns while its ring is still under way. Each case uses the process's
// once-only state, so each runs in a process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_authority.h"
#include "base/thread.h"
#include "fixture.h"
#include "ondova/outbound.h"
#include "ondova/outbound/sync_threads.h"

namespace talix::ondova::outbound::testing {
namespace threads_test {

using Route = Standin::Route;

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

std::size_t named(std::string_view name) {
    std::size_t count = 0;
    for (const auto& each : thread_names()) count += each == name ? 1 : 0;
    return count;
}

// Waits (bounded) until `holds()` is true.
template <class F>
bool eventually(F holds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Waits (bounded) until the kernel lists exactly `count` threads named
// `name`. A thread that a trigger starts (the message dispatch drain)
// carries its starter's name until it names itself, and on a busy machine
// that may be long after the trigger named itself, so a single reading can
// count it too. The trigger threads stay until the test lets them go: a
// count wrong for them stays wrong, and the wait fails.
bool wait_for_threads(std::string_view name, std::size_t count) {
    return eventually([&] { return named(name) == count; });
}

class ThreadsTest : public DoorbellWorld {};

// Every trigger thread blocks on the transition lock the test holds, so
// all of them are alive at once to be listed.
TEST_F(ThreadsTest, EntryPointsRunOnThreadsWithTheirCutNames) {
    in_own_process([&] {
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard) << guard.error();
        schedule_startup_sync();
        schedule_startup_sync();
        EXPECT_TRUE(wait_for_threads("ondova-startup-", 1)) << named("ondova-startup-");
        notify_peer_outbox_enqueued("message.1");
        notify_peer_outbox_enqueued("message.1");
        notify_peer_state_changed("agent.1");
        notify_peer_close_requested();
        synchronize_on_exit();

        struct Case {
            std::string_view full;
            std::string_view cut;
            std::size_t count;
        };
        const Case cases[] = {
            {STARTUP_SYNC_THREAD, "ondova-startup-", 1}, {OUTBOX_DOORBELL_THREAD, "ondova-outbox-d", 2},
            {STATE_DOORBELL_THREAD, "ondova-state-do", 1}, {CLOSE_SYNC_THREAD, "ondova-close-sy", 1},
            {EXIT_SYNC_THREAD, "ondova-exit-syn", 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.full));
            EXPECT_EQ(kernel_thread_name(c.full), c.cut);
            EXPECT_TRUE(wait_for_threads(c.cut, c.count)) << named(c.cut);
        }
        // The exit sync gave up waiting while its thread was still stuck.
        synchronize_on_exit();
        EXPECT_TRUE(wait_for_threads("ondova-exit-syn", 1)) << named("ondova-exit-syn");
        // Counted by name: other threads of the process (the message
        // dispatch drain a trigger wakes, the keyring client's pool) come
        // and go on their own.
        const auto trigger_threads = [&] {
            std::size_t count = 0;
            for (const auto& c : cases) count += named(c.cut);
            return count;
        };
        EXPECT_TRUE(eventually([&] { return trigger_threads() == 6u; })) << trigger_threads();

        // Let them finish before the workspace goes; the start-up thread then
        // sleeps out its 30 seconds.
        guard->unlock();
        for (std::string_view cut : {"ondova-outbox-d", "ondova-state-do", "ondova-close-sy", "ondova-exit-syn"})
            EXPECT_TRUE(wait_for_threads(cut, 0)) << cut;
    });
}

TEST_F(ThreadsTest, ExitSyncReturnsWhileTheServiceStalls) {
    in_own_process([&] {
        auto installed = install_production_peer_sync_doorbell(device_id());
        ASSERT_TRUE(installed) << installed.error();
        standin().fail_next(Route::doorbell, Standin::Fault::delay_by(std::chrono::minutes(1)));
        const auto started = std::chrono::steady_clock::now();
        synchronize_on_exit();
        const auto waited = std::chrono::steady_clock::now() - started;
        // A stalled ring keeps its thread for its 2-second request time-outs;
        // the exit went on without it.
        EXPECT_TRUE(wait_for_threads("ondova-exit-syn", 1))
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
        EXPECT_GE(waited, EXIT_SYNC_WAIT);
        // A bound on behaviour, far below the stalled ring's own three
        // 2-second attempts: the exit waited its 750 ms, not for the ring.
        EXPECT_LT(waited, EXIT_SYNC_WAIT + std::chrono::milliseconds(1'250))
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
        const auto again = std::chrono::steady_clock::now();
        synchronize_on_exit();
        EXPECT_LT(std::chrono::steady_clock::now() - again, EXIT_SYNC_WAIT);
        // The ring goes on after the exit stopped waiting, and ends.
        EXPECT_TRUE(wait_for_threads("ondova-exit-syn", 0));
        EXPECT_GE(standin().doorbell_requests().size(), 1u);
    });
}

TEST_F(ThreadsTest, InstalledDoorbellRingsTheStartupSync) {
    in_own_process([&] {
        auto installed = install_production_peer_sync_doorbell(device_id());
        ASSERT_TRUE(installed) << installed.error();
        auto rang = trigger_peer_sync(PeerSyncTrigger::Startup);
        ASSERT_TRUE(rang) << rang.error();
        EXPECT_TRUE(*rang);
        ASSERT_EQ(standin().doorbell_requests().size(), 1u);
        EXPECT_NE(standin().doorbell_requests()[0].body.find("\"reason\":\"wake\""), std::string::npos);
    });
}

// Something a ring uses that the process destroys as it exits: its
// destructor marks it gone and waits (bounded) for the ring to see that.
struct UsedByTheRing {
    std::atomic<bool> gone{false};
    std::atomic<bool> seen{false};
    ~UsedByTheRing() {
        gone.store(true);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!seen.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    }
};

// Regression: the exit's stop let a ring that outlived its grace go and the
// process went on into its static destructors, so the ring used what they
// had destroyed. A ring that never ends (it stands for one stuck past the
// grace) keeps using an object made before the first ring; the process
// exits with status 3 and must end with it, before that object is
// destroyed (the ring would end the process with 70 once it is).
TEST(SyncThreadsAtExitTest, ARingPastTheGraceEndsTheProcessWithItsStatusBeforeAnyDestructor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static UsedByTheRing used;
            std::atomic<bool> running{false};
            const bool started = start_sync_thread("ring-past-the-grace", [&running] {
                running.store(true);
                for (;;) {
                    if (used.gone.load()) {
                        used.seen.store(true);
                        std::_Exit(70);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            if (!started) std::_Exit(1);
            while (!running.load()) std::this_thread::yield();
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
}

}  // namespace threads_test
}  // namespace talix::ondova::outbound::testing
