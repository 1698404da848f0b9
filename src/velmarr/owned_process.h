// Owned child processes of Velmarr: a child that leads its own process group,
// held with the resources it reserved (OwnedProcessTermination), and the
// launch control that lets a canceller and the launching worker agree on who
// stops the child (LaunchControl, launch_owned_process).
//
// Lock order: a launch control's launch-state lock and resume gate may be
// taken while the runtime's process lock is held, never the other way round,
// and never both at once. The owned-process lock is taken alone. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "process/child.h"
#include "process/command.h"
#include "velmarr/governor.h"

namespace talix::velmarr {

inline constexpr std::string_view OWNED_PROCESS_POISONED = "Velmarr owned-process lock was poisoned.";
inline constexpr std::string_view LAUNCH_STATE_POISONED = "Velmarr launch-state lock was poisoned.";
inline constexpr std::string_view RESUME_GATE_POISONED = "Velmarr resume gate was poisoned.";
inline constexpr std::string_view RECOVERY_GATE_POISONED = "Velmarr resume gate was poisoned before runtime recovery.";
inline constexpr std::string_view RECOVERY_STATE_POISONED =
    "Velmarr launch-state lock was poisoned before runtime recovery.";
inline constexpr std::string_view RECOVERY_NOT_RESERVED = "Velmarr could not reserve the runtime recovery launch.";
inline constexpr std::string_view EXIT_TIMEOUT =
    "Velmarr runtime process did not exit before the authority transition timeout.";
inline constexpr std::string_view LAUNCH_WAIT_TIMEOUT =
    "Velmarr runtime launch did not reach an owned or exited state before the authority transition timeout.";
// The confirmation window of every stop the runtime makes.
inline constexpr std::chrono::milliseconds STOP_CONFIRMATION{3000};
// The grace the scope of a turn's or a model switch's tool, or of a
// background job, gives what is below it (the tool or the job's shell and
// everything they started) between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds TOOL_SCOPE_GRACE{1000};

class RunTermination {
public:
    virtual ~RunTermination() = default;
    // Stops the whole process group and confirms the leader's exit within
    // `timeout`.
    [[nodiscard]] virtual Result<void> terminate_and_confirm(std::chrono::milliseconds timeout) = 0;
};

// A child that leads its own process group, with the lease it holds. The
// leader is reaped only after its group has been sent SIGKILL, so members it
// left behind (a tool's own helpers, `sleep 600 &`) never outlive it, and the
// group id stays reserved until then. A leader that is the scope program
// (process/scope.h) holds what left the group too; a stop then waits for
// the scope's own exit, up to its stop wait, before the group's SIGKILL.
// Dropping the object without a stop leaves the process running (a
// background thread reaps it) and gives the lease back.
class OwnedProcessTermination final : public RunTermination {
public:
    // Takes the child (its pipe ends already taken) and its lease; fails,
    // after killing and reaping the child, when it does not lead its group.
    // `scope_stop_wait`: set when the child is a scope, how long a stop
    // waits for it to finish by itself.
    [[nodiscard]] static Result<std::shared_ptr<OwnedProcessTermination>> new_with_resource_lease(
        process::Child child, std::optional<ResourceLease> lease,
        std::optional<std::chrono::milliseconds> scope_stop_wait = std::nullopt);

    ~OwnedProcessTermination() override;

    [[nodiscard]] pid_t pid() const noexcept { return m_pid; }
    [[nodiscard]] pid_t group() const noexcept { return m_pid; }

    // Blocks (polling every 20 ms, the lock free between looks) until the
    // leader exits; then stops what is left of the group and reaps.
    [[nodiscard]] Result<process::ExitStatus> wait_for_exit();
    // One look: absent while the leader runs.
    [[nodiscard]] Result<std::optional<process::ExitStatus>> try_wait_for_exit();
    [[nodiscard]] Result<void> terminate_and_confirm(std::chrono::milliseconds timeout) override;

    // For tests of the poisoned sentence.
    void poison_for_test();

private:
    struct Held {
        process::Child child;
        std::optional<process::ExitStatus> exit{};
    };
    OwnedProcessTermination(process::Child child, std::optional<ResourceLease> lease,
                            std::optional<std::chrono::milliseconds> scope_stop_wait);
    // Under the lock: the leader has exited; SIGKILL to the group, then reap.
    static Result<process::ExitStatus> settle_exited(Held& held);

    pid_t m_pid;
    std::optional<std::chrono::milliseconds> m_scope_stop_wait;
    Poisonable<Held> m_held;
    std::optional<ResourceLease> m_lease;
};

enum class LaunchState { Reserved, Launching, Owned, Exited };

// The pipes of a launched child and its owned handle.
struct LaunchedProcess {
    std::shared_ptr<OwnedProcessTermination> process;
    UniqueFd stdin_fd;
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;
};
struct LaunchNotStarted {};
struct LaunchFailed {
    std::string message;
};
struct LaunchExitStateUnknown {
    std::string message;
};
using LaunchOutcome = std::variant<LaunchedProcess, LaunchNotStarted, LaunchFailed, LaunchExitStateUnknown>;

// True while the run's owner generation is current.
using GenerationCheck = std::function<bool()>;

class LaunchControl;


// Shared between a run's worker and every command that may stop it.
class LaunchControl {
public:
    LaunchControl() = default;
    LaunchControl(const LaunchControl&) = delete;
    LaunchControl& operator=(const LaunchControl&) = delete;

    [[nodiscard]] Result<LaunchState> state();
    void mark_exited();
    // Sets `cancel` under the resume gate.
    [[nodiscard]] Result<void> request_cancellation(std::atomic<bool>& cancel);
    // The owned handle, none once exited, or the time-out sentence.
    [[nodiscard]] Result<std::shared_ptr<RunTermination>> wait_for_owned_or_exited(
        std::chrono::milliseconds timeout);

    // Owned -> Reserved, for a continuation process of the same run, under
    // the resume gate so that no cancellation slips in between: true once
    // reserved; false, with the control marked exited, when `still_wanted`
    // says the run is cancelled, stale or shutting down.
    [[nodiscard]] Result<bool> reserve_continuation(const std::function<bool()>& still_wanted);

    void poison_state_for_test();
    void poison_gate_for_test();

private:
    friend LaunchOutcome launch_owned_process(ResourceGovernor&, process::Command, const std::atomic<bool>&,
                                              const GenerationCheck&, LaunchControl&);

    // The launch-state lock guards m_state and m_owned; m_changed is
    // notified on every change of the state.
    PoisonableMutex m_state_lock;
    LaunchState m_state = LaunchState::Reserved;
    std::shared_ptr<RunTermination> m_owned;
    std::condition_variable_any m_changed;
    PoisonableMutex m_resume_gate;
};

// Reserves a Run lease, starts `command` with three new pipes through the
// scope program (with TOOL_SCOPE_GRACE) under the launch control's protocol
// and returns who owns what. A child whose
// ownership cannot be published is stopped before it is dropped.
[[nodiscard]] LaunchOutcome launch_owned_process(ResourceGovernor& governor, process::Command command,
                                                 const std::atomic<bool>& cancel,
                                                 const GenerationCheck& generation_is_current,
                                                 LaunchControl& control);

// For tests of the step between spawn and publication.
void set_launch_after_spawn_hook_for_test(std::function<void()> hook);

}  // namespace talix::velmarr
