// The running-turn registry, stop marks, group kills and the change signal.
#include "runtime_agents/runner.h"

#include <signal.h>

#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>

#include "base/thread.h"

namespace talix::runtime_agents::runner {

namespace {

constexpr std::string_view STOP_MARK_POISONED = "The turn's stop mark is unusable.";
constexpr std::string_view CHILD_POISONED = "The turn's process handle is unusable.";

struct ChangeSignal {
    PoisonableMutex lock;
    std::uint64_t generation = 0;  // guarded by lock
    std::condition_variable_any changed;
};

ChangeSignal& change_signal() {
    static ChangeSignal signal;
    return signal;
}

// Lets the condition variable release and retake a PoisonableMutex while it
// waits; the guard taken first has already checked for poisoning.
class GuardLock {
public:
    GuardLock(PoisonableMutex& mutex, PoisonableMutex::Guard guard) : m_mutex(mutex), m_guard(std::move(guard)) {}
    void lock() { m_guard.emplace(m_mutex.lock_ignoring_poison()); }
    void unlock() { m_guard.reset(); }

private:
    PoisonableMutex& m_mutex;
    std::optional<PoisonableMutex::Guard> m_guard;
};

// Starts a detached thread running fn(); false when it cannot start.
template <class F>
bool start_detached(std::string name, F fn) {
    try {
        std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
            set_current_thread_name(name);
            fn();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

RunningTurn RunningTurn::for_child(process::Child child) {
    RunningTurn turn;
    turn.process_group = child.group();
    turn.child = std::make_shared<Poisonable<process::Child>>(std::move(child));
    turn.stop_mark = std::make_shared<Poisonable<StopMark>>(StopMark::none);
    return turn;
}

StopMark mark_stop(const RunningTurn& turn, StopMark reason) {
    auto mark = turn.stop_mark->lock(STOP_MARK_POISONED);
    if (!mark) return StopMark::none;
    if (**mark == StopMark::none) **mark = reason;
    return **mark;
}

StopMark stop_mark(const RunningTurn& turn) {
    auto mark = turn.stop_mark->lock(STOP_MARK_POISONED);
    return mark ? **mark : StopMark::none;
}

std::size_t TurnKeyHash::operator()(const TurnKey& key) const noexcept {
    const std::size_t owner = std::hash<std::string>{}(key.owner_account_ref);
    return owner ^ (std::hash<std::string>{}(key.turn_id) + 0x9e3779b97f4a7c15ULL + (owner << 6) + (owner >> 2));
}

Poisonable<Registry>& registry() {
    static Poisonable<Registry> running;
    return running;
}

Result<void> register_turn(std::string_view owner_account_ref, std::string_view turn_id, const RunningTurn& turn) {
    return registry().with_locked(REGISTRY_POISONED, [&](Registry& entries) {
        entries.insert_or_assign(TurnKey{std::string(owner_account_ref), std::string(turn_id)}, turn);
    });
}

Result<void> unregister_turn(std::string_view owner_account_ref, std::string_view turn_id) {
    return registry().with_locked(REGISTRY_POISONED, [&](Registry& entries) {
        entries.erase(TurnKey{std::string(owner_account_ref), std::string(turn_id)});
    });
}

void kill_group(const std::shared_ptr<Poisonable<process::Child>>& child, pid_t process_group) {
    auto locked = child->lock(CHILD_POISONED);
    if (!locked) return;
    // Only a group id above 1 is ever signalled: kill(-1) would reach every
    // process this user may signal, and kill(0) our own group.
    if (process_group > 1) ::kill(-process_group, SIGTERM);
    std::this_thread::sleep_for(KILL_GRACE);
    if (process_group > 1) ::kill(-process_group, SIGKILL);
    process::Child& owned = **locked;
    auto polled = owned.try_wait();
    if (!polled || !*polled) (void)owned.wait();
}

void request_stop(const RunningTurn& turn) {
    (void)mark_stop(turn, StopMark::requested);
    (void)start_detached(std::string(STOP_THREAD_NAME),
                         [child = turn.child, group = turn.process_group] { kill_group(child, group); });
}

void stop_turns(std::string_view owner_account_ref, const std::vector<std::string>& turn_ids) {
    auto entries = registry().lock(REGISTRY_POISONED);
    if (!entries) return;
    for (const std::string& turn_id : turn_ids) {
        auto found = (*entries)->find(TurnKey{std::string(owner_account_ref), turn_id});
        if (found != (*entries)->end()) request_stop(found->second);
    }
}

void stop_registered_where(const std::function<bool(const TurnKey&, const RunningTurn&)>& select) {
    std::vector<RunningTurn> chosen;
    {
        auto entries = registry().lock(REGISTRY_POISONED);
        if (!entries) return;
        for (const auto& [key, turn] : **entries)
            if (select(key, turn)) chosen.push_back(turn);
    }
    std::vector<std::thread> stoppers;
    stoppers.reserve(chosen.size());
    for (const RunningTurn& turn : chosen) {
        (void)mark_stop(turn, StopMark::requested);
        try {
            stoppers.emplace_back([child = turn.child, group = turn.process_group] { kill_group(child, group); });
        } catch (const std::system_error&) {
            // No thread to spare: stop this group here, after the others
            // already started.
            kill_group(turn.child, turn.process_group);
        }
    }
    for (std::thread& stopper : stoppers) stopper.join();
}

void stop_all_for_exit(dispatcher::AppHandle&) {
    stop_registered_where([](const TurnKey&, const RunningTurn&) { return true; });
}

PoisonableMutex& generation_lock() { return change_signal().lock; }

std::uint64_t generation() {
    ChangeSignal& signal = change_signal();
    auto guard = signal.lock.lock(GENERATION_POISONED);
    return guard ? signal.generation : 0;
}

void notify_events() {
    ChangeSignal& signal = change_signal();
    if (auto guard = signal.lock.lock(GENERATION_POISONED)) ++signal.generation;
    signal.changed.notify_all();
}

void wait_for_change(std::uint64_t seen, std::chrono::nanoseconds timeout) {
    ChangeSignal& signal = change_signal();
    auto guard = signal.lock.lock(GENERATION_POISONED);
    if (!guard) return;
    GuardLock held(signal.lock, std::move(*guard));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    signal.changed.wait_until(held, deadline, [&] { return signal.generation != seen || signal.lock.is_poisoned(); });
}

}  // namespace talix::runtime_agents::runner
