#include "velmarr/owned_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "process/command.h"
#include "process/proc_stat.h"
#include "process/scope.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"
#include "velmarr/runtime/process_probe.h"

namespace talix::velmarr {
namespace owned_process_test {

using test::process_gone;
using test::read_pid_line;
using test::wait_until_gone;
using namespace std::chrono_literals;

// A shell that prints the pid of a grandchild `sleep 600` it leaves in its
// group, then runs `tail` (the leader's own behaviour).
process::Command shell(std::string script) {
    process::Command command("/bin/sh");
    command.args({"-c"}).arg(std::move(script));
    return command;
}

struct Started {
    std::shared_ptr<OwnedProcessTermination> owned;
    UniqueFd out;
};

Started start_owned(std::string script, std::shared_ptr<ResourceGovernor> governor = nullptr) {
    auto command = shell(std::move(script));
    command.set_stdout(process::Stdio::pipe()).set_stdin(process::Stdio::null());
    auto child = command.spawn();
    EXPECT_TRUE(child) << child.error();
    UniqueFd out = child->take_stdout();
    std::optional<ResourceLease> lease;
    if (governor) lease.emplace(std::move(*governor->reserve(ResourceDemand::Run)));
    auto owned = OwnedProcessTermination::new_with_resource_lease(std::move(*child), std::move(lease));
    EXPECT_TRUE(owned) << owned.error();
    return {std::move(*owned), std::move(out)};
}

TEST(OwnedProcessTest, StopTakesDownTheWholeGroupWhateverTheLeaderDid) {
    struct Case {
        const char* name;
        const char* script;
        bool leader_exits_first;
    };
    const Case cases[] = {
        {"running leader with a grandchild", "sleep 600 & echo $!; sleep 600", false},
        {"leader ignoring SIGTERM", "trap '' TERM; sleep 600 & echo $!; while :; do sleep 1; done", false},
        {"leader that already exited, grandchild left behind", "sleep 600 & echo $!; exit 0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = start_owned(c.script);
        const pid_t grandchild = read_pid_line(started.out.get());
        ASSERT_GT(grandchild, 0);
        if (c.leader_exits_first) {
            // Wait for the leader without reaping it through the handle.
            while (::kill(started.owned->pid(), 0) == 0 && !process_gone(started.owned->pid())) {
                std::this_thread::sleep_for(5ms);
            }
        }
        ASSERT_FALSE(process_gone(grandchild));
        auto stopped = started.owned->terminate_and_confirm(STOP_CONFIRMATION);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_TRUE(wait_until_gone(grandchild)) << "grandchild " << grandchild << " survived";
        // A second stop succeeds at once.
        EXPECT_TRUE(started.owned->terminate_and_confirm(STOP_CONFIRMATION));
        auto status = started.owned->try_wait_for_exit();
        ASSERT_TRUE(status);
        ASSERT_TRUE(status->has_value());
        if (c.leader_exits_first) EXPECT_EQ((*status)->code(), 0);
    }
}

TEST(OwnedProcessTest, NormalEndOfTheLeaderStopsWhatItLeftRunning) {
    auto started = start_owned("sleep 600 & echo $!; exit 3");
    const pid_t grandchild = read_pid_line(started.out.get());
    auto status = started.owned->wait_for_exit();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->code(), 3);
    EXPECT_TRUE(wait_until_gone(grandchild));
}

TEST(OwnedProcessTest, LeaseFollowsTheOwnedProcessNotTheExit) {
    auto governor = std::make_shared<ResourceGovernor>();
    {
        auto started = start_owned("exit 0", governor);
        ASSERT_TRUE(started.owned->wait_for_exit());
        EXPECT_EQ(governor->reserved_bytes(), GIB);
    }
    EXPECT_EQ(governor->reserved_bytes(), 0u);
}

TEST(OwnedProcessTest, ChildOutsideItsOwnGroupIsKilledAndRefused) {
    auto governor = std::make_shared<ResourceGovernor>();
    // The child moves itself into the test's own process group.
    auto command = process::Command("/usr/bin/python3");
    command.args({"-c", "import os,sys,time; os.setpgid(0, int(sys.argv[1])); time.sleep(600)"})
        .arg(std::to_string(::getpgrp()));
    auto child = command.spawn();
    ASSERT_TRUE(child) << child.error();
    const pid_t pid = child->pid();
    for (int i = 0; i < 500 && ::getpgid(pid) == pid; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::getpgid(pid), ::getpgrp());
    auto lease = governor->reserve(ResourceDemand::Run);
    auto owned = OwnedProcessTermination::new_with_resource_lease(std::move(*child), std::move(*lease));
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error(), "Velmarr could not prove ownership of process group " + std::to_string(::getpgrp()) +
                                 " for child " + std::to_string(pid) + ".");
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(governor->reserved_bytes(), 0u);
}

TEST(OwnedProcessTest, PoisonedLockRefusesEveryOperation) {
    auto started = start_owned("sleep 600");
    started.owned->poison_for_test();
    EXPECT_EQ(started.owned->terminate_and_confirm(100ms).error(), "Velmarr owned-process lock was poisoned.");
    EXPECT_EQ(started.owned->try_wait_for_exit().error(), "Velmarr owned-process lock was poisoned.");
    ::kill(-started.owned->pid(), SIGKILL);
}

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-velmarr-launch");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
    }
    void TearDown() override { set_launch_after_spawn_hook_for_test({}); }

    // A child that leaves a marker when it ever runs.
    process::Command marking_child() {
        return shell("echo ran > '" + (m_dir->path() / "ran").string() + "'; sleep 600 & echo $!; sleep 600");
    }
    bool child_ran() { return std::filesystem::exists(m_dir->path() / "ran"); }

    std::optional<talix::test::TempDir> m_dir;
    std::shared_ptr<ResourceGovernor> m_governor = std::make_shared<ResourceGovernor>();
    LaunchControl m_control;
    std::atomic<bool> m_cancel{false};
    bool m_current = true;
    GenerationCheck m_generation = [this] { return m_current; };
};

TEST_F(LaunchTest, LaunchedChildIsOwnedAndReachableByACanceller) {
    auto outcome = launch_owned_process(*m_governor, marking_child(), m_cancel, m_generation, m_control);
    ASSERT_TRUE(std::holds_alternative<LaunchedProcess>(outcome));
    auto& launched = std::get<LaunchedProcess>(outcome);
    const pid_t grandchild = read_pid_line(launched.stdout_fd.get());
    EXPECT_EQ(m_control.state().value(), LaunchState::Owned);
    EXPECT_EQ(m_governor->reserved_bytes(), GIB);

    ASSERT_TRUE(m_control.request_cancellation(m_cancel));
    auto handle = m_control.wait_for_owned_or_exited(STOP_CONFIRMATION);
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(*handle);
    ASSERT_TRUE((*handle)->terminate_and_confirm(STOP_CONFIRMATION));
    EXPECT_TRUE(wait_until_gone(grandchild));
    m_control.mark_exited();
    handle->reset();
    launched.process.reset();
    EXPECT_EQ(m_governor->reserved_bytes(), 0u);
}

// Regression: what a turn's tool moved out of its group (into a session of
// its own, its parent gone) ran on under init after the run was stopped or
// had ended. Through the scope it is gone by the time either returns, even
// when it ignores SIGTERM.
TEST_F(LaunchTest, AScopedLaunchLeavesNothingItsToolMovedAway) {
    process::set_scope_program(talix::test::in_build_tree("lib/talix-os/talix-seat-scope"));
    ASSERT_TRUE(process::scope_program()) << "the scope program is not built";
    struct Case {
        const char* name;
        std::string launch;  // how the tool's command starts the stubborn process
        bool detached;       // from a subshell that ends at once (a double fork)
        std::string tool_end;
        bool stop;                  // stopped, or the tool ends by itself
        bool freeze_scope = false;  // the scope stopped before it can act, as a very busy machine would
    };
    const Case cases[] = {
        {"setsid, stopped", "setsid", false, "sleep 600", true},
        {"setsid, the tool ends", "setsid", false, "exit 0", false},
        {"double fork, stopped", "setsid", true, "sleep 600", true},
        {"nohup, the tool ends", "nohup", false, "exit 3", false},
        {"setsid, stopped while the scope cannot finish", "setsid", false, "sleep 600", true, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stubborn process writes its pid once it ignores SIGTERM (and
        // has moved); the tool prints it from there, then ends or waits.
        const std::string file = (m_dir->path() / ("moved-" + std::to_string(index++) + ".pid")).string();
        std::string start = c.launch + " sh -c 'trap \"\" TERM; echo $$ > " + file + ".tmp; mv " + file + ".tmp " +
                            file + "; while :; do sleep 0.05; done' </dev/null >/dev/null 2>&1 &";
        if (c.detached) start = "( " + start + " );";
        start += " while [ ! -s " + file + " ]; do sleep 0.01; done; cat " + file + "; " + c.tool_end;
        LaunchControl control;
        auto outcome = launch_owned_process(*m_governor, shell(start), m_cancel, m_generation, control);
        ASSERT_TRUE(std::holds_alternative<LaunchedProcess>(outcome));
        auto& launched = std::get<LaunchedProcess>(outcome);
        const pid_t moved = read_pid_line(launched.stdout_fd.get());
        ASSERT_GT(moved, 0);
        const auto stat = process::read_proc_stat(moved);
        ASSERT_TRUE(stat);
        if (c.launch == "setsid") EXPECT_EQ(stat->session, moved) << "it kept the tool's session";
        if (c.freeze_scope) ::kill(launched.process->pid(), SIGSTOP);
        if (c.stop) {
            ASSERT_TRUE(launched.process->terminate_and_confirm(STOP_CONFIRMATION));
        } else {
            auto exited = launched.process->wait_for_exit();
            ASSERT_TRUE(exited) << exited.error();
        }
        EXPECT_TRUE(process_gone(moved)) << moved << " still runs";
        if (!process_gone(moved)) ::kill(moved, SIGKILL);
    }
    process::set_scope_program({});
}

TEST_F(LaunchTest, RefusedLaunchesLeaveNoChild) {
    struct Case {
        const char* name;
        bool cancel;
        bool current;
    };
    for (const Case c : {Case{"cancelled before the spawn", true, true}, Case{"stale generation", false, false}}) {
        SCOPED_TRACE(c.name);
        LaunchControl control;
        std::atomic<bool> cancel{c.cancel};
        m_current = c.current;
        auto outcome = launch_owned_process(*m_governor, marking_child(), cancel, m_generation, control);
        EXPECT_TRUE(std::holds_alternative<LaunchNotStarted>(outcome));
        EXPECT_EQ(control.state().value(), LaunchState::Exited);
        EXPECT_FALSE(child_ran());
        EXPECT_EQ(m_governor->reserved_bytes(), 0u);
    }
}

TEST_F(LaunchTest, CancellationBetweenSpawnAndPublicationStopsTheChild) {
    pid_t spawned = -1;
    set_launch_after_spawn_hook_for_test([&] { ASSERT_TRUE(m_control.request_cancellation(m_cancel)); });
    std::thread canceller([&] {
        // A canceller waiting on the control never times out.
        auto handle = m_control.wait_for_owned_or_exited(STOP_CONFIRMATION);
        EXPECT_TRUE(handle) << (handle ? "" : handle.error());
        if (handle && *handle) spawned = static_cast<OwnedProcessTermination&>(**handle).pid();
    });
    auto outcome = launch_owned_process(*m_governor, marking_child(), m_cancel, m_generation, m_control);
    canceller.join();
    EXPECT_TRUE(std::holds_alternative<LaunchNotStarted>(outcome));
    EXPECT_EQ(m_control.state().value(), LaunchState::Exited);
    if (spawned > 0) EXPECT_TRUE(wait_until_gone(spawned));
    EXPECT_EQ(m_governor->reserved_bytes(), 0u);
}

TEST_F(LaunchTest, ProtocolErrorsKeepTheirSentences) {
    auto spawn_fails = launch_owned_process(*m_governor, process::Command("/nonexistent/agent"), m_cancel,
                                            m_generation, m_control);
    ASSERT_TRUE(std::holds_alternative<LaunchFailed>(spawn_fails));
    EXPECT_EQ(std::get<LaunchFailed>(spawn_fails).message,
              "Velmarr could not start its runtime process: No such file or directory");

    // The control is Exited now: a second launch on it was not reserved.
    auto again = launch_owned_process(*m_governor, marking_child(), m_cancel, m_generation, m_control);
    ASSERT_TRUE(std::holds_alternative<LaunchFailed>(again));
    EXPECT_EQ(std::get<LaunchFailed>(again).message, "Velmarr runtime launch was not reserved.");

    LaunchControl fresh;
    auto timeout = fresh.wait_for_owned_or_exited(0ms);
    ASSERT_FALSE(timeout);
    EXPECT_EQ(timeout.error(),
              "Velmarr runtime launch did not reach an owned or exited state before the authority transition "
              "timeout.");

    // A governor that defers leaves the control untouched.
    ResourceGovernor tight([] { return SystemCapacity{GIB * 1000, GIB, GIB * 1000, GIB * 1000}; });
    auto deferred = launch_owned_process(tight, marking_child(), m_cancel, m_generation, fresh);
    ASSERT_TRUE(std::holds_alternative<LaunchFailed>(deferred));
    EXPECT_TRUE(std::get<LaunchFailed>(deferred).message.starts_with("resource_pressure:"));
    EXPECT_EQ(fresh.state().value(), LaunchState::Reserved);
    EXPECT_FALSE(child_ran());

    LaunchControl gate_poisoned;
    gate_poisoned.poison_gate_for_test();
    std::atomic<bool> flag{false};
    EXPECT_EQ(gate_poisoned.request_cancellation(flag).error(), "Velmarr resume gate was poisoned.");
    EXPECT_FALSE(flag.load());

    LaunchControl state_poisoned;
    state_poisoned.poison_state_for_test();
    EXPECT_EQ(state_poisoned.wait_for_owned_or_exited(1s).error(), "Velmarr launch-state lock was poisoned.");
    auto refused = launch_owned_process(*m_governor, marking_child(), m_cancel, m_generation, state_poisoned);
    ASSERT_TRUE(std::holds_alternative<LaunchFailed>(refused));
    EXPECT_EQ(std::get<LaunchFailed>(refused).message, "Velmarr launch-state lock was poisoned.");
}

}  // namespace owned_process_test
}  // namespace talix::velmarr
