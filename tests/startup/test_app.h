// An in-memory application handle for the start-up tests: records emitted
// events and holds no windows.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <mutex>
#include <string>
#include <vector>

#include "dispatcher/app_handle.h"
#include "startup/production_steps.h"

namespace talix::startup::testing {

class TestApp final : public dispatcher::AppHandle {
public:
    void emit(std::string_view event, const json::Ordered&) override {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(event);
    }
    std::shared_ptr<dispatcher::WindowHandle> window(std::string_view) override { return nullptr; }
    Result<void> open_window(const dispatcher::WindowRequest&) override { return fail("no windows in this test"); }

    std::vector<std::string> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    // Runs the step in place, between `before` and `after` when set, and
    // keeps the commands each served step lets through.
    void serve_windows_while(const std::function<void()>& work,
                             std::span<const std::string_view> answered) override {
        m_served.emplace_back(answered.begin(), answered.end());
        if (before_served_step) before_served_step();
        work();
        if (after_served_step) after_served_step();
    }
    std::function<void()> before_served_step;
    std::function<void()> after_served_step;
    const std::vector<std::vector<std::string>>& served() const { return m_served; }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::vector<std::vector<std::string>> m_served;
};

// Ends what a production start-up began and left running, as the program's
// exit does: the control socket, the seats and tunnels, the session's
// renewal, the second brain, the scheduler's worker and the threads the end
// of start-up began. Some of them read the state registry the test owns, so
// a test stops them before the registry goes.
inline void stop_started_workers() {
    const ExitSteps steps = production_exit_steps();
    steps.stop_local_control();
    steps.stop_team_seats();
    steps.stop_dashboard_tunnels();
    steps.stop_account_session_refresh();
    steps.stop_second_brain();
    steps.stop_scheduler();
    steps.stop_startup_threads();
}

}  // namespace talix::startup::testing
