// The run-event handler's exit sequence and the once-only, bounded last sync
// with the phone.
#include "startup/run_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/thread.h"
#include "dispatcher/state_registry.h"
#include "ondova/outbound.h"
#include "support/temp_dir.h"
#include "test_app.h"
#include "velmarr/runtime.h"

namespace talix::startup {
namespace run_events_test {

class RunEventTest : public ::testing::Test {
protected:
    ExitSteps steps() {
        ExitSteps e;
        e.stop_runtime_agents = [this](dispatcher::AppHandle&) { m_trace.push_back("stop_runtime_agents"); };
        e.prepare_velmarr_for_shutdown = [this](velmarr::VelmarrRuntime& runtime) {
            m_trace.push_back("prepare_velmarr_for_shutdown");
            m_prepared = &runtime;
        };
        e.close_provider_oauth_window = [this](dispatcher::AppHandle&) {
            m_trace.push_back("close_provider_oauth_window");
        };
        e.synchronize_on_exit = [this] {
            m_trace.push_back("synchronize_on_exit");
            m_sync_attempts.push_back(m_sync.run());
        };
        e.stop_all_oauth_callback_listeners = [this] { m_trace.push_back("stop_all_oauth_callback_listeners"); };
        e.stop_account_session_refresh = [this] { m_trace.push_back("stop_account_session_refresh"); };
        e.stop_team_seats = [this] { m_trace.push_back("stop_team_seats"); };
        e.stop_dashboard_tunnels = [this] { m_trace.push_back("stop_dashboard_tunnels"); };
        e.stop_local_control = [this] { m_trace.push_back("stop_local_control"); };
        e.stop_startup_threads = [this] { m_trace.push_back("stop_startup_threads"); };
        e.write_snapshot_files = [this] { m_trace.push_back("write_snapshot_files"); };
        e.settle_storage = [this] { m_trace.push_back("settle_storage"); };
        e.stop_model_file_checks = [this] { m_trace.push_back("stop_model_file_checks"); };
        return e;
    }

    testing::TestApp m_app;
    dispatcher::StateRegistry m_states;
    std::vector<std::string> m_trace;
    velmarr::VelmarrRuntime* m_prepared = nullptr;
    // Whether each call made the sync attempt.
    std::vector<bool> m_sync_attempts;
    ondova::outbound::ExitSynchronizer m_sync{[] {}};
};

TEST_F(RunEventTest, ExitEventsRunTheShutdownStepsInOrder) {
    const std::vector<std::string> shutdown = {"prepare_velmarr_for_shutdown", "close_provider_oauth_window",
                                               "synchronize_on_exit", "stop_all_oauth_callback_listeners"};
    // A model file's check holds the local model's lane until its probe
    // child ends: it is stopped before anything waits on the lanes.
    std::vector<std::string> requested = {"stop_model_file_checks"};
    requested.insert(requested.end(), shutdown.begin(), shutdown.end());
    std::vector<std::string> on_exit = {"stop_model_file_checks", "stop_local_control", "stop_runtime_agents", "stop_team_seats",
                                        "stop_dashboard_tunnels", "stop_account_session_refresh",
                                        "stop_startup_threads"};
    on_exit.insert(on_exit.end(), shutdown.begin(), shutdown.end());
    // Nothing that runs before it writes what the files mirror; the storage
    // is settled once nothing writes to it any more.
    on_exit.push_back("write_snapshot_files");
    on_exit.push_back("settle_storage");

    struct Case {
        const char* name;
        RunEvent event;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"exit requested", RunEvent::exit_requested, requested},
        {"exit", RunEvent::exit, on_exit},
        {"any other event", RunEvent::other, {}},
    };
    auto workspace = talix::test::TempDir::create("talix-run-events");
    ASSERT_TRUE(workspace) << workspace.error();
    auto created = velmarr::VelmarrRuntime::create(workspace->path(), nullptr, {});
    ASSERT_TRUE(created) << created.error();
    auto runtime = *created;
    ASSERT_TRUE(m_states.manage(runtime));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_trace.clear();
        handle_run_event(steps(), m_app, m_states, c.event);
        EXPECT_EQ(m_trace, c.expected);
    }
    EXPECT_EQ(m_prepared, runtime.get());
}

TEST_F(RunEventTest, MissingVelmarrRuntimeSkipsOnlyItsShutdown) {
    handle_run_event(steps(), m_app, m_states, RunEvent::exit);
    EXPECT_EQ(m_trace, (std::vector<std::string>{"stop_model_file_checks", "stop_local_control",
                                                 "stop_runtime_agents", "stop_team_seats", "stop_dashboard_tunnels",
                                                 "stop_account_session_refresh", "stop_startup_threads",
                                                 "close_provider_oauth_window", "synchronize_on_exit",
                                                 "stop_all_oauth_callback_listeners", "write_snapshot_files",
                                                 "settle_storage"}));
}

TEST_F(RunEventTest, OrdinaryExitSynchronisesWithThePhoneOnce) {
    handle_run_event(steps(), m_app, m_states, RunEvent::exit_requested);
    handle_run_event(steps(), m_app, m_states, RunEvent::exit);
    EXPECT_EQ(std::count(m_trace.begin(), m_trace.end(), "synchronize_on_exit"), 2);
    EXPECT_EQ(m_sync_attempts, (std::vector<bool>{true, false}));
}

// A body that blocks until the test releases it and reports when it ends.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool finished = false;
    std::string thread_name;

    void pass() {
        std::unique_lock lock(mutex);
        thread_name = std::string(current_thread_name());
        changed.wait(lock, [&] { return open; });
        finished = true;
        changed.notify_all();
    }
    void release_and_wait_for_end() {
        std::unique_lock lock(mutex);
        open = true;
        changed.notify_all();
        changed.wait(lock, [&] { return finished; });
    }
};

TEST(ExitSynchronizerTest, DoesNotWaitForASyncThatHangsAndRunsItOnce) {
    auto gate = std::make_shared<Gate>();
    ondova::outbound::ExitSynchronizer sync([gate] { gate->pass(); });

    EXPECT_TRUE(sync.run());
    {
        // run() returned although the body is still held at the gate.
        std::lock_guard lock(gate->mutex);
        EXPECT_FALSE(gate->finished);
    }
    EXPECT_FALSE(sync.run()) << "a second exit event started another sync";

    gate->release_and_wait_for_end();
    EXPECT_EQ(gate->thread_name, "ondova-exit-sync");
}

TEST(ExitSynchronizerTest, FailingSyncEndsTheAttemptQuietly) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    ondova::outbound::ExitSynchronizer failing([done] {
        done->set_value();
        throw std::runtime_error("phone unreachable");
    });
    EXPECT_TRUE(failing.run());
    ended.wait();
    EXPECT_FALSE(failing.run());
}

}  // namespace run_events_test
}  // namespace talix::startup
