// The remote-turn coordinator with a scripted pass and a sleep that only
// records its delay, over a real Velmarr runtime installed once for the
// process: nothing runs before the install, at most one worker runs at a
// time, requests made during a pass lead to exactly one more, and failures
// back off 250 ms doubling up to 32 s, skipped when new work is signalled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"
#include "ondova/velmarr_bridge.h"
#include "ondova/velmarr_bridge/coordinator.h"
#include "support/temp_dir.h"
#include "velmarr/runtime.h"

namespace talix::ondova::velmarr_bridge {
namespace coordinator_test {

using namespace std::chrono_literals;

// What the scripted pass and sleep saw, and the gates a test holds passes at.
struct Script {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Result<bool>> outcomes;  // empty: the pass succeeds with no more work
    std::size_t passes = 0;
    std::size_t running = 0;
    std::size_t most_running = 0;
    std::size_t hold_pass = 0;  // the pass number that waits for release (0: none)
    bool released = false;
    std::vector<std::string> pass_threads;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::string> sleep_threads;

    // Re-checks every few milliseconds as well as on each change: the
    // worker's flag drops after its pass has reported.
    template <class P>
    bool wait_for(P done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::unique_lock guard(lock);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            changed.wait_for(guard, 5ms);
        }
        return true;
    }
};

Script& script() {
    static Script* const s = new Script();
    return *s;
}

Result<bool> scripted_pass(const std::shared_ptr<velmarr::VelmarrRuntime>& runtime) {
    Script& s = script();
    std::unique_lock guard(s.lock);
    const std::size_t number = ++s.passes;
    s.most_running = std::max(s.most_running, ++s.running);
    s.pass_threads.emplace_back(current_thread_name());
    s.changed.notify_all();
    if (number == s.hold_pass) s.changed.wait(guard, [&] { return s.released; });
    Result<bool> outcome = runtime ? Result<bool>(false) : Result<bool>(fail("the worker holds no runtime"));
    if (!s.outcomes.empty()) {
        outcome = s.outcomes.front();
        s.outcomes.pop_front();
    }
    --s.running;
    s.changed.notify_all();
    return outcome;
}

void recorded_sleep(std::chrono::milliseconds delay) {
    Script& s = script();
    std::lock_guard guard(s.lock);
    s.sleeps.push_back(delay);
    s.sleep_threads.emplace_back(current_thread_name());
    s.changed.notify_all();
}

// Before any test: schedule without a runtime, then the install, then a
// second install, as start-up would meet them.
struct InstallRecord {
    std::size_t passes_before_install = 99;
    bool installed = false;
    std::string second_install_error;
    bool first_runtime_kept = false;
    std::shared_ptr<velmarr::VelmarrRuntime> runtime;
    std::optional<test::TempDir> dir;
};

InstallRecord& install_record() {
    static InstallRecord* const r = new InstallRecord();
    return *r;
}

class CoordinatorEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        InstallRecord& r = install_record();
        set_velmarr_remote_turn_coordinator_seams(scripted_pass, recorded_sleep);
        schedule_velmarr_remote_turn_coordinator();
        schedule_velmarr_remote_turn_coordinator();
        {
            std::lock_guard guard(script().lock);
            r.passes_before_install = script().passes;
        }
        auto dir = test::TempDir::create("talix-velmarr-coordinator");
        ASSERT_TRUE(dir) << dir.error();
        r.dir.emplace(std::move(*dir));
        auto make = [&](const char* name) {
            velmarr::RuntimeOptions options;
            options.consent = []() -> Result<bool> { return true; };
            auto runtime = velmarr::VelmarrRuntime::create(r.dir->path() / name, nullptr, std::move(options));
            EXPECT_TRUE(runtime) << runtime.error();
            return runtime ? *runtime : nullptr;
        };
        r.runtime = make("first");
        r.installed = install_velmarr_remote_turn_coordinator(r.runtime).has_value();
        // The install's own schedule runs the work that waited for it.
        ASSERT_TRUE(script().wait_for([] { return script().passes == 1 && script().running == 0; }));
        auto second = install_velmarr_remote_turn_coordinator(make("second"));
        if (!second) r.second_install_error = second.error();
        r.first_runtime_kept = installed_velmarr_remote_runtime() == r.runtime;
    }
};

const auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new CoordinatorEnvironment());

class Coordinator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(install_record().installed);
        wait_idle();
        Script& s = script();
        std::lock_guard guard(s.lock);
        s.outcomes.clear();
        s.hold_pass = 0;
        s.released = false;
        s.sleeps.clear();
        s.sleep_threads.clear();
        s.pass_threads.clear();
        m_first = s.passes;
    }

    // No worker, no retry owed: the outcomes are used up.
    static void wait_idle() {
        ASSERT_TRUE(script().wait_for([] {
            return script().outcomes.empty() && script().running == 0 && !velmarr_remote_turn_worker_active();
        }));
    }

    std::size_t passes() {
        std::lock_guard guard(script().lock);
        return script().passes - m_first;
    }

    std::size_t m_first = 0;
};

TEST_F(Coordinator, NothingRunsBeforeInstallAndASecondInstallIsRefused) {
    const InstallRecord& r = install_record();
    EXPECT_EQ(r.passes_before_install, 0u);
    EXPECT_EQ(r.second_install_error, COORDINATOR_ALREADY_INSTALLED);
    EXPECT_TRUE(r.first_runtime_kept);
}

TEST_F(Coordinator, SchedulesDuringAPassStartExactlyOneMoreOnItsOwnThread) {
    {
        std::lock_guard guard(script().lock);
        script().hold_pass = m_first + 1;
    }
    schedule_velmarr_remote_turn_coordinator();
    ASSERT_TRUE(script().wait_for([&] { return script().passes == m_first + 1; }));
    for (int i = 0; i < 20; ++i) schedule_velmarr_remote_turn_coordinator();
    {
        std::lock_guard guard(script().lock);
        script().released = true;
        script().changed.notify_all();
    }
    ASSERT_TRUE(script().wait_for([&] { return script().passes == m_first + 2 && script().running == 0; }));
    wait_idle();
    EXPECT_EQ(passes(), 2u);
    std::lock_guard guard(script().lock);
    EXPECT_EQ(script().most_running, 1u);
    EXPECT_EQ(script().pass_threads, (std::vector<std::string>{"velmarr-remote-turn", "velmarr-remote-turn"}));
    EXPECT_TRUE(script().sleeps.empty());
}

TEST_F(Coordinator, MoreWorkRunsTheNextPassAtOnce) {
    {
        std::lock_guard guard(script().lock);
        script().outcomes = {true, true, false};
    }
    schedule_velmarr_remote_turn_coordinator();
    wait_idle();
    EXPECT_EQ(passes(), 3u);
}

TEST_F(Coordinator, ConsecutiveFailuresBackOffToThirtyTwoSecondsAndASuccessResets) {
    testing::internal::CaptureStderr();
    {
        std::lock_guard guard(script().lock);
        for (int i = 0; i < 9; ++i) script().outcomes.push_back(fail("boom " + std::to_string(i)));
        script().outcomes.push_back(false);
    }
    schedule_velmarr_remote_turn_coordinator();
    ASSERT_TRUE(script().wait_for([&] { return script().passes == m_first + 10; }));
    wait_idle();
    // One failure after the success waits the first delay again; the
    // retry's pass succeeds.
    {
        std::lock_guard guard(script().lock);
        script().outcomes.push_back(fail("after the reset"));
    }
    schedule_velmarr_remote_turn_coordinator();
    ASSERT_TRUE(script().wait_for([&] { return script().passes == m_first + 12; }));
    wait_idle();
    const std::string err = testing::internal::GetCapturedStderr();
    std::lock_guard guard(script().lock);
    const std::vector<std::chrono::milliseconds> expected{250ms,   500ms,   1000ms,  2000ms,  4000ms, 8000ms,
                                                          16000ms, 32000ms, 32000ms, 250ms};
    EXPECT_EQ(script().sleeps, expected);
    for (const auto& name : script().sleep_threads) EXPECT_EQ(name, "velmarr-remote-turn-retry");
    EXPECT_NE(err.find("Velmarr remote turn coordinator will retry durable work in 32000ms: boom 8\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Velmarr remote turn coordinator will retry durable work in 250ms: after the reset\n"),
              std::string::npos)
        << err;
}

TEST_F(Coordinator, AFailureWithWorkPendingRetriesAtOnceAndStillCountsTheFailure) {
    {
        std::lock_guard guard(script().lock);
        script().hold_pass = m_first + 1;
        script().outcomes = {fail("first"), fail("second")};
    }
    schedule_velmarr_remote_turn_coordinator();
    ASSERT_TRUE(script().wait_for([&] { return script().passes == m_first + 1; }));
    schedule_velmarr_remote_turn_coordinator();
    {
        std::lock_guard guard(script().lock);
        script().released = true;
        script().changed.notify_all();
    }
    // The second pass follows without a sleep; its failure sleeps with the
    // delay of a second consecutive failure; the retry's pass succeeds.
    ASSERT_TRUE(script().wait_for([&] { return script().passes == m_first + 3; }));
    wait_idle();
    std::lock_guard guard(script().lock);
    EXPECT_EQ(script().sleeps, (std::vector<std::chrono::milliseconds>{500ms}));
}

// Shutdown is for good within a process, so it runs in a child process:
// stopping waits for the pass in flight (a short grace reports that one was
// still running), and nothing scheduled after it starts another pass.
TEST_F(Coordinator, ShutdownWaitsForThePassInFlightAndStartsNoOtherAfterIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto scenario = [&] {
        const auto check = [](bool ok, const char* what) {
            if (!ok) {
                std::fprintf(stderr, "not so: %s\n", what);
                std::_Exit(1);
            }
        };
        {
            std::lock_guard guard(script().lock);
            script().hold_pass = m_first + 1;
        }
        schedule_velmarr_remote_turn_coordinator();
        check(script().wait_for([&] { return script().running == 1; }), "the held pass runs");
        check(!stop_velmarr_remote_turn_coordinator(50ms), "a short grace reports the pass still running");
        schedule_velmarr_remote_turn_coordinator();
        {
            std::lock_guard guard(script().lock);
            script().released = true;
            script().changed.notify_all();
        }
        check(stop_velmarr_remote_turn_coordinator(60s), "the coordinator's threads end after the release");
        check(!velmarr_remote_turn_worker_active(), "no worker after the stop");
        check(passes() == 1, "no pass after the stop");
        std::fprintf(stderr, "stopped cleanly\n");
        std::_Exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "stopped cleanly");
}

TEST(VelmarrRetryDelay, DoublesFromAQuarterSecondAndStopsAtThirtyTwoSeconds) {
    const std::pair<std::uint64_t, long long> cases[] = {{0, 250},  {1, 500},  {2, 1000}, {6, 16000},
                                                         {7, 32000}, {8, 32000}, {63, 32000}, {~0ULL, 32000}};
    for (const auto& [failures, ms] : cases) {
        SCOPED_TRACE(failures);
        EXPECT_EQ(velmarr_remote_retry_delay(failures).count(), ms);
    }
}

}  // namespace coordinator_test
}  // namespace talix::ondova::velmarr_bridge
