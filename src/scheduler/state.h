// The scheduler's managed state: the workspace root, the installation's
// device text, the published worker status, the accounts whose interrupted
// runs were recovered and the worker's start flag; and the two account
// checks the worker, run execution and snapshot share. Any thread.
//
// Lock order: the account-authority transition lock is never held while the
// runtime or recovery lock is taken by these functions; the runtime lock is
// a leaf held only for copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "accounts/account_authority.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"

namespace talix::dispatcher {
class StateRegistry;
}

namespace talix::scheduler {

using accounts::authority::ActiveAccountAuthority;

inline constexpr std::string_view STARTING_DETAIL = "Scheduler worker is starting.";
inline constexpr std::string_view IDLE_DETAIL = "Schedules are idle until an authorized Corvantis account is active.";
inline constexpr std::string_view HIDDEN_DETAIL =
    "Schedules are hidden and idle until their owning account is authorized.";

struct WorkerRuntime {
    std::string status{"starting"};
    std::string detail{STARTING_DETAIL};
    std::optional<std::string> updated_at;
};

class SchedulerState {
public:
    // `registry`: the managed states this one is registered in, where the
    // commands and the worker find the Ruvek command state; it outlives the
    // scheduler state.
    SchedulerState(std::filesystem::path root, std::string installation_text,
                   const dispatcher::StateRegistry* registry = nullptr)
        : m_root(std::move(root)), m_installation_text(std::move(installation_text)), m_registry(registry) {}

    const std::filesystem::path& root() const { return m_root; }
    const dispatcher::StateRegistry* registry() const { return m_registry; }
    const std::string& installation_text() const { return m_installation_text; }

    // Replaces status and detail and stamps the time; nothing once the
    // runtime lock is poisoned.
    void set_runtime(std::string status, std::string detail);
    // A copy of the runtime, none when its lock is poisoned.
    [[nodiscard]] std::optional<WorkerRuntime> runtime() const;

    PoisonableMutex& recovery_mutex() { return m_recovery_mutex; }
    // Guarded by recovery_mutex().
    std::set<std::int64_t>& recovery_done_accounts() { return m_recovery_done; }

    std::atomic<bool>& worker_started() { return m_worker_started; }

    // For tests of the poisoned sentences.
    PoisonableMutex& runtime_mutex() { return m_runtime_mutex; }

private:
    std::filesystem::path m_root;
    std::string m_installation_text;
    const dispatcher::StateRegistry* m_registry = nullptr;
    mutable PoisonableMutex m_runtime_mutex;
    WorkerRuntime m_runtime;
    PoisonableMutex m_recovery_mutex;
    std::set<std::int64_t> m_recovery_done;
    std::atomic<bool> m_worker_started{false};
};

// The signed-in account with a valid stored session, under the transition
// lock taken and released here.
[[nodiscard]] Result<ActiveAccountAuthority> active_authority(const std::filesystem::path& root);
// Whether `captured` is still the signed-in account with a valid session.
[[nodiscard]] bool authority_is_current(const std::filesystem::path& root, const ActiveAccountAuthority& captured);

}  // namespace talix::scheduler
