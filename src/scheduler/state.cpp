#include "scheduler/state.h"

#include "accounts/account_session.h"
#include "scheduler/types.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::scheduler {

namespace {

constexpr std::string_view RUNTIME_POISONED = "Scheduler runtime status is unavailable.";

}  // namespace

void SchedulerState::set_runtime(std::string status, std::string detail) {
    auto guard = m_runtime_mutex.lock(RUNTIME_POISONED);
    if (!guard) return;
    m_runtime.status = std::move(status);
    m_runtime.detail = std::move(detail);
    m_runtime.updated_at = types::now_text();
}

std::optional<WorkerRuntime> SchedulerState::runtime() const {
    auto guard = m_runtime_mutex.lock(RUNTIME_POISONED);
    if (!guard) return std::nullopt;
    return m_runtime;
}

Result<ActiveAccountAuthority> active_authority(const std::filesystem::path& root) {
    auto transition = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(root));
    const auto current = TRY(accounts::authority::current(db));
    if (!current) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    TRY(accounts::validate_memory_account_session_during_transition(current->owner_account_ref));
    return *current;
}

bool authority_is_current(const std::filesystem::path& root, const ActiveAccountAuthority& captured) {
    auto transition = accounts::authority::transition();
    if (!transition) return false;
    auto db = workspace::open_database(root);
    if (!db) return false;
    if (!accounts::authority::assert_unchanged(*db, captured)) return false;
    return accounts::validate_memory_account_session_during_transition(captured.owner_account_ref)
        .has_value();
}

}  // namespace talix::scheduler
