#include "velmarr/owned_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "process/command.h"
#include "process/scope.h"

namespace talix::velmarr {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds POLL_STEP{20};
constexpr std::chrono::milliseconds TERMINATE_PAUSE{200};

// Lets a condition variable wait on a PoisonableMutex: the wait releases and
// retakes the mutex whatever its poisoned state, and the caller checks the
// state after waking.
class GuardLockable {
public:
    explicit GuardLockable(PoisonableMutex::Guard guard, PoisonableMutex& mutex)
        : m_mutex(mutex), m_guard(std::move(guard)) {}
    void lock() { m_guard.emplace(m_mutex.lock_ignoring_poison()); }
    void unlock() { m_guard.reset(); }

private:
    PoisonableMutex& m_mutex;
    std::optional<PoisonableMutex::Guard> m_guard;
};

std::function<void()>& after_spawn_hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

void set_launch_after_spawn_hook_for_test(std::function<void()> hook) { after_spawn_hook() = std::move(hook); }

// ---- OwnedProcessTermination

OwnedProcessTermination::OwnedProcessTermination(process::Child child, std::optional<ResourceLease> lease,
                                                 std::optional<std::chrono::milliseconds> scope_stop_wait)
    : m_pid(child.pid()),
      m_scope_stop_wait(scope_stop_wait),
      m_held(Held{std::move(child)}),
      m_lease(std::move(lease)) {}

OwnedProcessTermination::~OwnedProcessTermination() {
    // Dropping the handle does not stop the process: whoever stops it does
    // so through terminate_and_confirm. A child not yet reaped is handed to
    // the reaper so that it leaves no zombie.
    m_held.with_locked_ignoring_poison([](Held& held) {
        if (!held.exit) held.child.detach();
    });
}

Result<std::shared_ptr<OwnedProcessTermination>> OwnedProcessTermination::new_with_resource_lease(
    process::Child child, std::optional<ResourceLease> lease,
    std::optional<std::chrono::milliseconds> scope_stop_wait) {
    const pid_t pid = child.pid();
    const pid_t group = ::getpgid(pid);
    if (group != pid) {
        // The group is not ours to signal: only the child itself is killed.
        (void)::kill(pid, SIGKILL);
        (void)child.wait();
        lease.reset();
        return fail("Velmarr could not prove ownership of process group " + std::to_string(group) + " for child " +
                    std::to_string(pid) + ".");
    }
    return std::shared_ptr<OwnedProcessTermination>(
        new OwnedProcessTermination(std::move(child), std::move(lease), scope_stop_wait));
}

Result<process::ExitStatus> OwnedProcessTermination::settle_exited(Held& held) {
    // The leader is exited but not reaped, so the group id still names our
    // group: stop every member it left behind before the id is given up.
    (void)held.child.signal_group(SIGKILL);
    auto status = held.child.wait();
    if (!status) return fail("Velmarr could not read runtime exit status: " + status.error());
    held.exit = *status;
    return *status;
}

Result<std::optional<process::ExitStatus>> OwnedProcessTermination::try_wait_for_exit() {
    auto locked = TRY(m_held.lock(OWNED_PROCESS_POISONED));
    Held& held = *locked;
    if (held.exit) return std::optional<process::ExitStatus>(*held.exit);
    auto exited = held.child.wait_until_exited(Clock::now());
    if (!exited) return fail("Velmarr could not read runtime exit status: " + exited.error());
    if (!*exited) return std::optional<process::ExitStatus>();
    return std::optional<process::ExitStatus>(TRY(settle_exited(held)));
}

Result<process::ExitStatus> OwnedProcessTermination::wait_for_exit() {
    for (;;) {
        auto look = TRY(try_wait_for_exit());
        if (look) return *look;
        std::this_thread::sleep_for(POLL_STEP);
    }
}

Result<void> OwnedProcessTermination::terminate_and_confirm(std::chrono::milliseconds timeout) {
    auto locked = TRY(m_held.lock(OWNED_PROCESS_POISONED));
    Held& held = *locked;
    if (held.exit) return {};
    auto exited = held.child.wait_until_exited(Clock::now());
    if (!exited) return fail("Velmarr could not inspect its runtime process: " + exited.error());
    if (*exited) {
        // The leader is gone but members of its group may remain: they are
        // stopped before the leader is reaped.
        auto settled = settle_exited(held);
        if (!settled) return fail("Velmarr could not inspect its runtime process: " + settled.error());
        return {};
    }
    if (auto sent = held.child.signal_group(SIGTERM); !sent) {
        return fail("Velmarr could not terminate its owned runtime process group: " + sent.error());
    }
    // A scope stops what is below it (moved away or not) once asked; killed
    // before it has done so, that would run on under init.
    const auto pause = m_scope_stop_wait ? *m_scope_stop_wait : std::min(timeout, TERMINATE_PAUSE);
    auto paused = held.child.wait_until_exited(Clock::now() + pause);
    if (!paused) return fail("Velmarr could not inspect its runtime process: " + paused.error());
    // A scope too slow to finish (a busy machine) is not killed before what
    // is below it.
    if (m_scope_stop_wait && !*paused) process::kill_everything_below(m_pid);
    if (auto sent = held.child.signal_group(SIGKILL); !sent) {
        auto look = held.child.wait_until_exited(Clock::now());
        if (!look) return fail("Velmarr could not inspect its runtime process: " + look.error());
        if (!*look) return fail("Velmarr could not force-stop its owned runtime process group: " + sent.error());
    }
    const auto deadline = Clock::now() + timeout;
    auto confirmed = held.child.wait_until_exited(deadline);
    if (!confirmed) return fail("Velmarr could not confirm its runtime process exited: " + confirmed.error());
    if (!*confirmed) return fail(std::string(EXIT_TIMEOUT));
    auto settled = settle_exited(held);
    if (!settled) return fail("Velmarr could not confirm its runtime process exited: " + settled.error());
    return {};
}

void OwnedProcessTermination::poison_for_test() {
    auto locked = m_held.lock_ignoring_poison();
    locked.poison();
}

// ---- LaunchControl

Result<LaunchState> LaunchControl::state() {
    auto guard = TRY(m_state_lock.lock(LAUNCH_STATE_POISONED));
    return m_state;
}

void LaunchControl::mark_exited() {
    std::shared_ptr<RunTermination> released;
    {
        auto guard = m_state_lock.lock(LAUNCH_STATE_POISONED);
        if (!guard) return;
        released = std::move(m_owned);
        m_state = LaunchState::Exited;
    }
    m_changed.notify_all();
}

Result<void> LaunchControl::request_cancellation(std::atomic<bool>& cancel) {
    auto gate = TRY(m_resume_gate.lock(RESUME_GATE_POISONED));
    cancel.store(true, std::memory_order_seq_cst);
    return {};
}

Result<std::shared_ptr<RunTermination>> LaunchControl::wait_for_owned_or_exited(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    GuardLockable lock(TRY(m_state_lock.lock(LAUNCH_STATE_POISONED)), m_state_lock);
    for (;;) {
        if (m_state == LaunchState::Owned) return m_owned;
        if (m_state == LaunchState::Exited) return std::shared_ptr<RunTermination>();
        if (Clock::now() >= deadline) return fail(std::string(LAUNCH_WAIT_TIMEOUT));
        m_changed.wait_until(lock, deadline);
        if (m_state_lock.is_poisoned()) return fail(std::string(LAUNCH_STATE_POISONED));
    }
}

Result<bool> LaunchControl::reserve_continuation(const std::function<bool()>& still_wanted) {
    auto gate = TRY(m_resume_gate.lock(RECOVERY_GATE_POISONED));
    if (!still_wanted()) {
        mark_exited();
        return false;
    }
    std::shared_ptr<RunTermination> released;
    {
        auto guard = TRY(m_state_lock.lock(RECOVERY_STATE_POISONED));
        if (m_state != LaunchState::Owned) return fail(std::string(RECOVERY_NOT_RESERVED));
        released = std::move(m_owned);
        m_state = LaunchState::Reserved;
    }
    m_changed.notify_all();
    return true;
}

void LaunchControl::poison_state_for_test() { m_state_lock.lock_ignoring_poison().poison(); }
void LaunchControl::poison_gate_for_test() { m_resume_gate.lock_ignoring_poison().poison(); }

// ---- launch_owned_process

LaunchOutcome launch_owned_process(ResourceGovernor& governor, process::Command command,
                                   const std::atomic<bool>& cancel, const GenerationCheck& generation_is_current,
                                   LaunchControl& control) {
    auto lease = governor.reserve(ResourceDemand::Run);
    if (!lease) return LaunchFailed{std::move(lease).error()};
    {
        auto guard = control.m_state_lock.lock(LAUNCH_STATE_POISONED);
        if (!guard) return LaunchFailed{std::string(LAUNCH_STATE_POISONED)};
        if (control.m_state != LaunchState::Reserved) return LaunchFailed{"Velmarr runtime launch was not reserved."};
        control.m_state = LaunchState::Launching;
    }
    control.m_changed.notify_all();
    auto still_wanted = [&] { return !cancel.load(std::memory_order_seq_cst) && generation_is_current(); };
    if (!still_wanted()) {
        control.mark_exited();
        return LaunchNotStarted{};
    }
    command.set_stdin(process::Stdio::pipe()).set_stdout(process::Stdio::pipe()).set_stderr(process::Stdio::pipe());
    // Through the scope, so that what the tool's commands move out of its
    // group (`nohup`, `setsid`, a double fork) ends with the run too.
    auto scoped = process::in_scope(command, TOOL_SCOPE_GRACE);
    if (!scoped) {
        control.mark_exited();
        return LaunchFailed{"Velmarr could not start its runtime process: " + scoped.error()};
    }
    auto child = scoped->command.spawn();
    if (!child) {
        control.mark_exited();
        return LaunchFailed{"Velmarr could not start its runtime process: " + child.error()};
    }
    LaunchedProcess launched;
    launched.stdin_fd = child->take_stdin();
    launched.stdout_fd = child->take_stdout();
    launched.stderr_fd = child->take_stderr();
    auto owned = OwnedProcessTermination::new_with_resource_lease(
        std::move(*child), std::move(*lease),
        scoped->scoped ? std::optional(process::scope_stop_wait(TOOL_SCOPE_GRACE)) : std::nullopt);
    if (!owned) {
        control.mark_exited();
        return LaunchFailed{std::move(owned).error()};
    }
    launched.process = std::move(*owned);
    if (after_spawn_hook()) after_spawn_hook()();

    // An owned process that cannot be published is stopped here, since no
    // canceller can reach it.
    auto unpublished = [&](std::string message) -> LaunchOutcome {
        (void)launched.process->terminate_and_confirm(STOP_CONFIRMATION);
        return LaunchExitStateUnknown{std::move(message)};
    };
    {
        auto guard = control.m_state_lock.lock(LAUNCH_STATE_POISONED);
        if (!guard) return unpublished("Velmarr launch-state lock was poisoned after process ownership.");
        if (control.m_state != LaunchState::Launching) {
            return unpublished("Velmarr launch state changed before process ownership was published.");
        }
        control.m_state = LaunchState::Owned;
        control.m_owned = launched.process;
    }
    control.m_changed.notify_all();
    bool wanted = false;
    {
        auto gate = control.m_resume_gate.lock(RESUME_GATE_POISONED);
        if (!gate) return LaunchExitStateUnknown{"Velmarr resume gate was poisoned after process ownership."};
        wanted = still_wanted();
    }
    if (wanted) return launched;
    if (auto stopped = launched.process->terminate_and_confirm(STOP_CONFIRMATION); !stopped) {
        return LaunchExitStateUnknown{std::move(stopped).error()};
    }
    control.mark_exited();
    return LaunchNotStarted{};
}

}  // namespace talix::velmarr
